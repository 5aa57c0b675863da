// Standard output on Windows is in text mode: each "\n" of the trace reaches a redirected
// output as CR LF, as for any console program.
#include "capture.h"
#include "kirvo_exports.h"

#include <gtest/gtest.h>

#include <string>

namespace kirvo::test {
namespace {

TEST(TextModeTest, OneLineArrivesWithCrLf) {
    EXPECT_EQ(CaptureStdoutBytes([] { Kirvo().AddEncryptionKey(nullptr); }),
              "AddEncryptionKey: no key given (null pointer), nothing sent\r\n");
}

TEST(TextModeTest, EveryLineOfATraceEndsInCrLf) {
    const std::string bytes = CaptureStdoutBytes([] { Kirvo().AccessTest(L"C:\\"); });
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.substr(0, 19), "FullPathName: C:\\\r\n");
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    for (std::size_t n = bytes.find('\n'); n != std::string::npos; n = bytes.find('\n', n + 1)) {
        ASSERT_EQ(bytes[n - 1], '\r') << "a bare line feed at byte " << n;
    }
}

} // namespace
} // namespace kirvo::test
