// Reading the process's own memory without faulting, in the process that asks.
#include "platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ReadProcessMemoryTest, ReadsWhatIsThereAndReportsWhatIsNot) {
    const char source[] = "kirvo";
    char copy[6] = {};
    SIZE_T nRead = 0;
    EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), source, copy, sizeof source, &nRead));
    EXPECT_EQ(nRead, sizeof source);
    EXPECT_STREQ(copy, "kirvo");

    // A page that cannot be read: a failure, not a fault.
    void* pPage = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pPage, MAP_FAILED);
    EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), pPage, copy, 1, &nRead));
    EXPECT_EQ(nRead, 0u);
    ::munmap(pPage, 4096);
}

// After a fork the child reads its own memory, not its parent's.
TEST(ReadProcessMemoryTest, ForkedChildReadsItself) {
    char value[2] = "P";
    char copy[2] = {};
    SIZE_T nRead = 0;
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), value, copy, 2, &nRead));
    const pid_t nChild = ::fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
        value[0] = 'C';
        const bool bOk = ReadProcessMemory(GetCurrentProcess(), value, copy, 2, &nRead) != FALSE;
        ::_exit(bOk && copy[0] == 'C' ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(nChild, &nStatus, 0), nChild);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}

} // namespace
