/*
 * Refuses both steps with ERROR_DIR_NOT_EMPTY whatever the arguments, which stay unnamed because
 * nothing reads them; no descriptor is used and no file touched.
 */
#include "populated_folder.h"

#include "errors.h"

namespace torbixd {

FolderOutcome CoverPopulatedFolder(const PopulatedFolder&, const KeyIdentifier&,
                                   std::span<const std::uint8_t>) {
    return Refusal{ERROR_DIR_NOT_EMPTY, "the folder holds files; only an empty folder is covered"};
}

FolderOutcome UncoverPopulatedFolder(const PopulatedFolder&) {
    return Refusal{ERROR_DIR_NOT_EMPTY,
                   "the folder holds files; only an empty covered folder is uncovered"};
}

} // namespace torbixd
