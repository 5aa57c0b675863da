// When storage cannot be had, operations report false and leave what they hold as it
// was, and exports return 0 after one line. Allocation failure is injected by replacing
// the C allocator of this test program, so the library's own objects are linked in.
#include "capture.h"
#include "kirvo.h"
#include "scripted_device.h"
#include "tag_blob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t nBytes);
void* __libc_calloc(std::size_t nCount, std::size_t nBytes);
void* __libc_realloc(void* pBlock, std::size_t nBytes);
void __libc_free(void* pBlock);
}

namespace {
// The size of the next allocation to refuse; 0 refuses none.
std::atomic<std::size_t> g_nRefuseSize{0};
} // namespace

extern "C" void* malloc(std::size_t nBytes) {
    std::size_t nRefuse = nBytes;
    if (nBytes != 0 && g_nRefuseSize.compare_exchange_strong(nRefuse, 0)) {
        return nullptr;
    }
    return __libc_malloc(nBytes);
}
extern "C" void* calloc(std::size_t nCount, std::size_t nBytes) {
    return __libc_calloc(nCount, nBytes);
}
extern "C" void* realloc(void* pBlock, std::size_t nBytes) {
    return __libc_realloc(pBlock, nBytes);
}
extern "C" void free(void* pBlock) {
    __libc_free(pBlock);
}
#endif

namespace kirvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

class AllocationFailureTest : public testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer owns the allocator here";
#endif
    }
    static void RefuseNextAllocationOf(std::size_t nBytes) {
#if !defined(__SANITIZE_ADDRESS__)
        g_nRefuseSize = nBytes;
#else
        (void)nBytes;
#endif
    }
    static Bytes Contents(const TagBlob& blob) {
        return Bytes(blob.Data(), blob.Data() + blob.Length());
    }
};

TEST_F(AllocationFailureTest, BlobOperationsReportFalseAndChangeNothing) {
    TagBlob blob;
    ASSERT_TRUE(blob.Put(0x19, "ab", 2));
    const std::uint8_t* pBefore = blob.Data();

    RefuseNextAllocationOf(5 + 4);
    EXPECT_FALSE(blob.Put(0x15, "x", 1));
    EXPECT_EQ(Contents(blob), (Bytes{0x02, 0x00, 0x19, 'a', 'b'}));
    EXPECT_EQ(blob.Data(), pBefore);

    // Replacing by another length removes the old element only once the room is had.
    RefuseNextAllocationOf(6);
    EXPECT_FALSE(blob.Put(0x19, "abc", 3));
    EXPECT_EQ(Contents(blob), (Bytes{0x02, 0x00, 0x19, 'a', 'b'}));

    RefuseNextAllocationOf(40);
    EXPECT_FALSE(blob.Reserve(40));
    EXPECT_EQ(blob.Capacity(), 5);

    const std::uint8_t reply[] = {0x00, 0x00, 0x13};
    RefuseNextAllocationOf(3);
    EXPECT_FALSE(blob.AdoptReply(reply, 3));
    EXPECT_EQ(Contents(blob), (Bytes{0x02, 0x00, 0x19, 'a', 'b'}));

    RefuseNextAllocationOf(39);
    const std::uint8_t record[36] = {};
    const TagBlob single(0x10, record, 36);
    EXPECT_EQ(single.Length(), 0);
    EXPECT_EQ(single.Data(), nullptr);
}

TEST_F(AllocationFailureTest, ExportsReturnZeroAfterOneLineAndSendNothing) {
    test::ScriptedDevice device("TORBIX");
    RefuseNextAllocationOf(39); // the key request's first element
    kirvo_bool bResult = 1;
    EXPECT_EQ(test::CaptureStdout([&] { bResult = AddEncryptionKey("k"); }),
              "AddEncryptionKey: out of memory, nothing sent\n");
    EXPECT_EQ(bResult, 0);

    RefuseNextAllocationOf(39 + 3); // DelKey's key data element
    EXPECT_EQ(test::CaptureStdout([&] { bResult = DelKey(); }),
              "DelKey: out of memory, nothing sent\n");
    EXPECT_EQ(bResult, 0);
    EXPECT_EQ(device.Opened(), 0);
}

} // namespace
} // namespace kirvo
