// HexDump of any bytes, also running into memory that cannot be read, and the dump of
// any one element: the first input byte is its tag, the rest its value.
#include "check.h"
#include "tag_blob.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using kirvo::fuzz::Expect;

namespace {

// Two pages, the second unreadable: bytes placed at the end of the first run into it.
struct GuardedPages {
    std::uint8_t* pBase = nullptr;
    std::size_t nPage = 0;
};
GuardedPages g_pages;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kirvo::fuzz::SilenceTrace();
    g_pages.nPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* pMap = ::mmap(nullptr, 2 * g_pages.nPage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Expect(pMap != MAP_FAILED, "guarded pages mapped");
    g_pages.pBase = static_cast<std::uint8_t*>(pMap);
    Expect(::mprotect(g_pages.pBase + g_pages.nPage, g_pages.nPage, PROT_NONE) == 0, "guard page");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize > 0x100000) {
        return 0;
    }
    // An exact copy on the heap: a read past its end is the address sanitizer's to see.
    const std::vector<std::uint8_t> bytes(pData, pData + nSize);
    kirvo::HexDump(bytes.data(), static_cast<std::uint32_t>(bytes.size()));

    // The tail of the input ends where the guard page begins; the dump is asked for up to
    // 100 bytes more, which fault.
    if (nSize > 0) {
        const std::size_t nTail = std::min(nSize - 1, g_pages.nPage);
        std::uint8_t* pStart = g_pages.pBase + g_pages.nPage - nTail;
        std::memcpy(pStart, pData + 1, nTail);
        kirvo::HexDump(pStart, static_cast<std::uint32_t>(nTail + pData[0] % 101));
    }

    if (nSize >= 1 && nSize - 1 <= 0xFFFF) {
        kirvo::TagBlob blob;
        Expect(blob.Put(pData[0], bytes.data() + 1, static_cast<std::int32_t>(nSize - 1)),
               "element put");
        blob.Dump();
    }
    return 0;
}
