// The requests torbixd understands, decoded from their tag messages and checked.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <variant>

namespace torbixd {

// ZYNTag_KeyHash names the key by its number; ZYNTag_KeyData holds the key itself.
struct KeyRequest {
    std::uint32_t nNumber;
    std::span<const std::uint8_t> key;
};

struct FolderRequest {
    std::string sFolder;                // canonical: "/" for the volume root, else "/a/b"
    std::uint32_t nKey = 0;             // cover only: the ZYNTag_NormalHash number
    std::span<const std::uint8_t> blob; // cover only: ZYNTag_UserBlob, may be empty
    // Who asks: the peer's uid. Root may change any folder, anyone else only its own.
    uid_t nClient = static_cast<uid_t>(-1);
};

// bNeedKey: the request must carry key bytes (adding), not only the number (deleting).
Result<KeyRequest> DecodeKeyRequest(std::span<const std::uint8_t> input, bool bNeedKey);

// bCover: the request must name a normal key in ZYNTag_NormalHash.
Result<FolderRequest> DecodeFolderRequest(std::span<const std::uint8_t> input, bool bCover);

// A folder path below the volume root in its canonical form, or a refusal: it is empty
// or begins with '/', and has no empty, "." or ".." component and no NUL.
Result<std::string> CanonicalFolder(std::string_view svPath);

} // namespace torbixd
