/*
 * Turns each command into one call of a library export and packs the export's name, its result and
 * the arguments worth reporting into an Outcome. Paths are converted to UTF-16 for the call, while
 * the Outcome keeps the UTF-8 text.
 */
#include "calls.h"

#include "utf16.h"

namespace kirvo_cli {

// The empty argument list keeps the key out of the Outcome.
Outcome CallAddKey(const Library& library, const char* pszKey) {
    return BooleanOutcome("AddEncryptionKey", {}, library.AddEncryptionKey(pszKey));
}

Outcome CallDelKey(const Library& library) {
    return BooleanOutcome("DelKey", {}, library.DelKey());
}

Outcome CallDeleteAllKeys(const Library& library) {
    return BooleanOutcome("DeleteAllKeys", {}, library.DeleteAllKeys());
}

Outcome CallCover(const Library& library, const std::string& sPath,
                  const std::optional<Tags>& tags) {
    const KirvoString path = ToUtf16(sPath).value();
    // Absent tags and empty tags differ: a Tags with no bytes still goes to CoverFolderWithTags,
    // with size 0.
    if (!tags) {
        return BooleanOutcome("CoverFolder", {{"path", sPath}}, library.CoverFolder(path.c_str()));
    }
    return BooleanOutcome(
        "CoverFolderWithTags", {{"path", sPath}, {"tags_file", tags->sFile}},
        library.CoverFolderWithTags(path.c_str(), tags->bytes.data(),
                                    static_cast<std::uint32_t>(tags->bytes.size())));
}

Outcome CallUncover(const Library& library, const std::string& sPath) {
    const KirvoString path = ToUtf16(sPath).value();
    return BooleanOutcome("UnCoverFolder", {{"path", sPath}}, library.UnCoverFolder(path.c_str()));
}

Outcome CallStatus(const Library& library, const std::string& sPath) {
    const KirvoString path = ToUtf16(sPath).value();
    return AccessTestOutcome(sPath, library.AccessTest(path.c_str()));
}

} // namespace kirvo_cli
