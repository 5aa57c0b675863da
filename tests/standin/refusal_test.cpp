#include "base/refusal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using torbixd::ErrnoRefusal;

// torbixd answers a failed system call with the shared map's code, except that a missing
// step of a folder's path is "no such folder", and that a code only a client gives (a wait
// cut short, a device that does not answer) is the driver's plain failure.
TEST(RefusalTest, ErrnoBecomesACodeTheDriverSends) {
    const struct {
        int nErrno;
        std::uint32_t nStatus;
    } cases[] = {
        {ENOENT, 3}, {EXDEV, 17},  {ENOSPC, 112}, {EMFILE, 4},
        {EIO, 1117}, {EAGAIN, 31}, {EINTR, 31},   {EBADMSG, 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrnoRefusal(c.nErrno, "x").nError, c.nStatus) << c.nErrno;
    }
    for (int nErrno = 1; nErrno < 134; ++nErrno) {
        EXPECT_TRUE(kirvo::status::FromDriver(ErrnoRefusal(nErrno, "x").nError)) << nErrno;
    }
    EXPECT_EQ(ErrnoRefusal(EACCES, "opening /a").sWhy,
              std::string("opening /a: ") + std::strerror(EACCES));
}

} // namespace
