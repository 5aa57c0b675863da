#pragma once

#include "platform.h"
#include "tag_blob.h"

#include <cstdint>

namespace kirvo {

// Fills blob with the three key records, the user blob and the folder name from
// g_pszPathInVolume. A negative record argument is a kind of its own with count 1; a
// record's number is its count only for the normal kind (-2).
bool BuildFolderRequest(std::int32_t nDefaultKind, std::int32_t nLegacy, std::int32_t nNormal,
                        std::int32_t nAccess, const std::uint8_t* pBlob, std::int32_t nBlobLength,
                        std::int32_t nNameBytes, TagBlob& blob);

// Dumps the request and sends it to the open volume. When the device answered with bytes,
// blob holds the reply on return; otherwise it still holds the request.
bool SendFolderCommand(DWORD nCode, TagBlob& blob);

// Covers the folder with the normal key, pBlob going along as the user blob. Blob bytes
// that cannot be a tag value are refused where the request is built, after the path.
bool CoverFolderCore(const WCHAR* pszPath, const std::uint8_t* pBlob, std::uint32_t nBlobLength);

} // namespace kirvo
