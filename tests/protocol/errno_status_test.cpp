#include "protocol/errno_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kirvo::test {
namespace {

// The one errno map, read by the library's stand-in, its device link and torbixd: each
// case as a Windows caller would hear it.
TEST(ErrnoStatusTest, MapsEachErrnoToItsNearestCode) {
    const struct {
        int nErrno;
        std::uint32_t nStatus;
    } cases[] = {
        {ENOENT, 2},         {ECONNREFUSED, 2}, {ENOTDIR, 3},  {ELOOP, 3},     {EACCES, 5},
        {EPERM, 5},          {EMFILE, 4},       {ENFILE, 4},   {ENOMEM, 8},    {EXDEV, 17},
        {EINVAL, 87},        {ENOSPC, 112},     {EDQUOT, 112}, {EAGAIN, 121},  {EEXIST, 183},
        {ENAMETOOLONG, 206}, {EINTR, 995},      {EIO, 1117},   {ENOKEY, 1168}, {EBADMSG, 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusFromErrno(c.nErrno), c.nStatus) << c.nErrno;
    }
}

} // namespace
} // namespace kirvo::test
