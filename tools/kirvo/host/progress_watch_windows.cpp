/*
 * Watches nothing: the path given is ignored and Finish reports no totals.
 */
#include "progress_watch.h"

namespace kirvo_cli {

struct ProgressWatch::State {};

ProgressWatch::ProgressWatch(const std::string&) {}
ProgressWatch::~ProgressWatch() = default;

std::optional<ConversionTotals> ProgressWatch::Finish(bool) {
    return std::nullopt;
}

} // namespace kirvo_cli
