/*
 * Names the library under test by the path in KIRVO_LIBRARY_PATH.
 */
#include <filesystem>

namespace kirvo::test {

std::filesystem::path LibraryPath() {
    return KIRVO_LIBRARY_PATH;
}

} // namespace kirvo::test
