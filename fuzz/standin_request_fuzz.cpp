// The driver stand-in's reading of a request: any bytes as the input of a key or folder
// command, parsed and decoded as torbixd does before its driver acts on them.
#include "check.h"
#include "driver/requests.h"
#include "protocol/tag_codec.h"

#include <string_view>
#include <variant>

using kirvo::fuzz::Expect;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kirvo::fuzz::SilenceTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    const std::span<const std::uint8_t> input(pData, nSize);
    Expect(kirvo::ParseMessage(input).has_value() == kirvo::fuzz::WalksToTheEnd(pData, nSize),
           "the stand-in's parse agrees with the well-formed walk");
    for (const bool bStrict : {false, true}) {
        (void)torbixd::DecodeKeyRequest(input, bStrict);
        const auto folder = torbixd::DecodeFolderRequest(input, bStrict);
        if (folder) {
            // A canonical folder stays as it is when made canonical again.
            const auto again = torbixd::CanonicalFolder(folder->sFolder);
            Expect(again && *again == folder->sFolder, "canonical is a fixed point");
        }
    }
    (void)torbixd::CanonicalFolder(std::string_view(reinterpret_cast<const char*>(pData), nSize));
    return 0;
}
