// The eight exports of the shipped library, loaded at run time as a host loads them.
#pragma once

#include "kirvo.h"

namespace kirvo::test {

struct KirvoExports {
    decltype(&::AddEncryptionKey) AddEncryptionKey;
    decltype(&::DelKey) DelKey;
    decltype(&::DeleteAllKeys) DeleteAllKeys;
    decltype(&::CoverFolder) CoverFolder;
    decltype(&::CoverFolderWithTags) CoverFolderWithTags;
    decltype(&::DelFilter) DelFilter;
    decltype(&::UnCoverFolder) UnCoverFolder;
    decltype(&::AccessTest) AccessTest;
};

// Loads the library once and resolves every export; a missing one fails the test run.
const KirvoExports& Kirvo();

// The eight exports through the platform's symbol lookup, which answers null for a name
// the library lacks; a missing export throws.
KirvoExports ResolveExports(void* (*pLookup)(void* pLibrary, const char* pszName), void* pLibrary);

} // namespace kirvo::test
