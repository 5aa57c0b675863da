// A tree written out entry by entry, for comparing a copy with what was there before:
// kind, mode, owner, times, extended attributes (ACLs among them), link targets, device
// numbers, hard link groups, and for files their size, data ranges and a BLAKE2b digest
// of their bytes. Change times and inode numbers are left out: a copy has its own.
#pragma once

#include <string>

namespace kirvo::test {

// One line per entry, in path order; the top itself is ".". An "error" line when an
// entry cannot be read.
std::string TreeManifest(const std::string& sTop);

} // namespace kirvo::test
