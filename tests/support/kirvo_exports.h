// The eight exports of the shipped library, loaded at run time as a host loads them.
#pragma once

#include "kirvo_loader.h"

namespace kirvo::test {

using KirvoExports = kirvo_loader::Exports;

// Loads the library once and resolves every export; a library that does not load or
// lacks an export fails the test run.
const KirvoExports& Kirvo();

} // namespace kirvo::test
