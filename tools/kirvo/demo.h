// kirvo demo: the whole round trip against a private torbixd, narrated step by step.
#pragma once

#include "library.h"

#include <optional>
#include <string>

namespace kirvo_cli {

// Exit status 0 when every step gave what it should, else 1.
int RunDemo(const Library& library, const std::string& sTorbixd, bool bJson);

} // namespace kirvo_cli
