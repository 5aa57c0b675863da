// Standard output of a piece of code, as the bytes a file receives.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kirvo::test {

// Runs body with standard output sent to a temporary file, in text mode as a host's
// redirected output is, and returns the bytes that arrived there: on Windows each "\n"
// arrives as CR LF.
std::string CaptureStdoutBytes(const std::function<void()>& body);

// The same with each CR LF turned back into "\n", so that expectations read alike on
// every platform.
std::string CaptureStdout(const std::function<void()>& body);

// The text split into lines without their "\n"; a last line without "\n" is kept too.
std::vector<std::string> SplitLines(const std::string& text);

// Replaces the 16 hex digits of each "Checking handle status: " line by "<handle>".
std::string MaskHandles(const std::string& text);

} // namespace kirvo::test
