/*
 * Turns the tag messages of key and folder requests into checked values, or into a Refusal at the
 * first check that fails. Both decoders parse the whole message, then look up the tags they need;
 * other tags pass unreported. Key numbers go through DecodeKeyNumber in either case, and folder
 * names are converted from UTF-16 to UTF-8 before CanonicalFolder judges them. Nothing is kept
 * between calls.
 */
#include "driver/requests.h"

#include "protocol/little_endian.h"
#include "protocol/tag_codec.h"
#include "protocol/wire.h"
#include "unicode.h"

#include <optional>

namespace torbixd {
namespace {

using kirvo::Element;
using kirvo::FindFirst;
using kirvo::ParseMessage;

// The number of the normal key a KeyHashRecord names.
Result<std::uint32_t> DecodeKeyNumber(const std::vector<Element>& elements, std::uint8_t nTag,
                                      const char* pszName) {
    const Element* pElement = FindFirst(elements, nTag);
    if (pElement == nullptr) {
        return Refusal{kirvo::status::ERROR_INVALID_PARAMETER, std::string("no ") + pszName};
    }
    if (pElement->value.size() != kirvo::kKeyHashRecordBytes) {
        return Refusal{kirvo::status::ERROR_INVALID_PARAMETER,
                       std::string(pszName) + " of " + std::to_string(pElement->value.size()) +
                           " bytes, not " + std::to_string(kirvo::kKeyHashRecordBytes)};
    }
    // The length test above has to come first, since the result of GetRecord is dereferenced here
    // without a test.
    const kirvo::KeyHashRecord record = *kirvo::GetRecord(pElement->value);
    if (record.nKind != kirvo::KeyKindNormal) {
        return Refusal{kirvo::status::ERROR_NOT_SUPPORTED,
                       std::string(pszName) + " names a key of kind " +
                           std::to_string(record.nKind) + ", only normal keys (254) are kept"};
    }
    return record.nNumber;
}

} // namespace

Result<KeyRequest> DecodeKeyRequest(std::span<const std::uint8_t> input, bool bNeedKey) {
    const auto elements = ParseMessage(input);
    if (!elements) {
        return Refusal{kirvo::status::ERROR_INVALID_DATA,
                       "request is not a well-formed tag message"};
    }
    auto hash = DecodeKeyNumber(*elements, kirvo::ZYNTag_KeyHash, "ZYNTag_KeyHash");
    if (!hash) {
        return Unexpected(std::move(hash.error()));
    }
    KeyRequest request{*hash, {}};
    // Without bNeedKey the request's key stays empty, and one sent anyway is ignored.
    if (bNeedKey) {
        const Element* pKey = FindFirst(*elements, kirvo::ZYNTag_KeyData);
        if (pKey == nullptr) {
            return Refusal{kirvo::status::ERROR_INVALID_PARAMETER, "no ZYNTag_KeyData"};
        }
        if (pKey->value.empty()) {
            return Refusal{kirvo::status::ERROR_INVALID_PARAMETER, "empty ZYNTag_KeyData"};
        }
        request.key = pKey->value;
    }
    return request;
}

Result<std::string> CanonicalFolder(std::string_view svPath) {
    const Refusal bad{kirvo::status::ERROR_BAD_PATHNAME,
                      "folder name is not a clean path below the root"};
    // The root is answered before the trailing slash is cut: "/" would become an empty string,
    // which the loop below lets through.
    if (svPath.empty() || svPath == "/") {
        return std::string("/");
    }
    // A zero byte inside the name would end it early for any C call given the path.
    if (svPath.front() != '/' || svPath.find('\0') != std::string_view::npos) {
        return bad;
    }
    if (svPath.back() == '/') {
        svPath.remove_suffix(1);
    }
    // Takes one step of the path per round. For "/a/b" the parts start at 1 and 3, and nStart = 5
    // ends the loop. The bound is <= so that an empty last part is seen: "/a//" has become "/a/",
    // where nStart = 3 equals the size, and is refused. ".." is refused, not resolved.
    for (std::size_t nStart = 1; nStart <= svPath.size();) {
        std::size_t nEnd = svPath.find('/', nStart);
        if (nEnd == std::string_view::npos) {
            nEnd = svPath.size();
        }
        const std::string_view svPart = svPath.substr(nStart, nEnd - nStart);
        if (svPart.empty() || svPart == "." || svPart == "..") {
            return bad;
        }
        nStart = nEnd + 1;
    }
    return std::string(svPath);
}

Result<FolderRequest> DecodeFolderRequest(std::span<const std::uint8_t> input, bool bCover) {
    const auto elements = ParseMessage(input);
    if (!elements) {
        return Refusal{kirvo::status::ERROR_INVALID_DATA,
                       "request is not a well-formed tag message"};
    }
    const Element* pName = FindFirst(*elements, kirvo::ZYNTag_FolderName);
    if (pName == nullptr) {
        return Refusal{kirvo::status::ERROR_INVALID_PARAMETER, "no ZYNTag_FolderName"};
    }
    if (pName->value.size() % 2 != 0) {
        return Refusal{kirvo::status::ERROR_INVALID_PARAMETER,
                       "ZYNTag_FolderName of an odd byte count"};
    }
    // Two bytes make one unit, low byte first: 2F 00 61 00 reads as "/a". The even length checked
    // above keeps the last read inside the value.
    std::u16string units(pName->value.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = kirvo::ReadLittle<std::uint16_t>(pName->value.data() + 2 * i);
    }
    const auto utf8 = kirvo::text::Utf16ToUtf8(units);
    if (!utf8) {
        return Refusal{kirvo::status::ERROR_NO_UNICODE_TRANSLATION,
                       "ZYNTag_FolderName is not valid UTF-16"};
    }
    auto folder = CanonicalFolder(*utf8);
    if (!folder) {
        return Unexpected(std::move(folder.error()));
    }
    // When uncovering, the key number stays 0 and the blob empty, and their tags are not looked
    // at.
    FolderRequest request{std::move(*folder), 0, {}};
    if (bCover) {
        auto hash = DecodeKeyNumber(*elements, kirvo::ZYNTag_NormalHash, "ZYNTag_NormalHash");
        if (!hash) {
            return Unexpected(std::move(hash.error()));
        }
        request.nKey = *hash;
        // The blob is optional: a missing one is no error and leaves the field empty, just as an
        // empty one does.
        if (const Element* pBlob = FindFirst(*elements, kirvo::ZYNTag_UserBlob)) {
            request.blob = pBlob->value;
        }
    }
    return request;
}

} // namespace torbixd
