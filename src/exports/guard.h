// Nothing is thrown across the C boundary: each export runs its body through here.
#pragma once

#include "trace.h"

#include <new>

namespace kirvo {

// Its trace is flushed before it returns.
template <class Result, class Body>
Result Guarded(const char* pszFunction, Result failure, Body body) noexcept {
    Result result = failure;
    try {
        result = body();
    } catch (const std::bad_alloc&) {
        Trace("%s: out of memory, call abandoned\n", pszFunction);
    } catch (...) {
        Trace("%s: internal failure, call abandoned\n", pszFunction);
    }
    TraceFlush();
    return result;
}

} // namespace kirvo
