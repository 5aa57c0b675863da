// The one door to the operating system: the real Windows API on Windows, our own
// stand-in for the same calls elsewhere, so that the library reads the same on both.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "linux/win_api.h"
#endif

// A UTF-16 string literal of the platform's WCHAR type.
#if defined(_WIN32)
#define KIRVO_WIDE(text) L##text
#else
#define KIRVO_WIDE(text) u##text
#endif
