#include "base/refusal.h"
#include "driver/folder_access.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using torbixd::ErrnoRefusal;
using torbixd::OpenRefusal;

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

// Every back end refuses a folder it cannot open alike: the shared map's code, but the
// folder itself missing is "no such file", and a step that is no folder or a link torbixd
// will not follow each has a code of its own.
TEST(RefusalTest, OpeningAFolderFailsWithOneCodePerErrno) {
    const struct {
        int nErrno;
        std::uint32_t nStatus;
    } cases[] = {
        {ENOENT, 2}, {ENOTDIR, 267},      {ELOOP, 1921}, {EXDEV, 17}, {EACCES, 5},
        {EPERM, 5},  {ENAMETOOLONG, 206}, {EMFILE, 4},   {ENOMEM, 8}, {EIO, 1117},
        {EINTR, 31}, {EAGAIN, 31},        {EBADMSG, 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenRefusal(c.nErrno).nError, c.nStatus) << c.nErrno;
    }
    for (int nErrno = 1; nErrno < 134; ++nErrno) {
        EXPECT_TRUE(kirvo::status::FromDriver(OpenRefusal(nErrno).nError)) << nErrno;
    }
    EXPECT_EQ(OpenRefusal(EACCES).sWhy,
              std::string("the folder cannot be opened: ") + std::strerror(EACCES));
}

} // namespace
