// A client's folder as torbixd names it: below the volume root, "/" for the root, "/a",
// "/a/b", never with a trailing slash. Every back end reads names this one way.
#pragma once

#include <string>

namespace torbixd {

// "/a/b" as a path relative to the volume root, "a/b"; "" for the root.
std::string Relative(const std::string& sFolder);
// The folder "/a/b" is in, "/a"; "/" for "/a". Not for "/" itself.
std::string ParentOf(const std::string& sFolder);
// Whether sFolder is sAround or below it: "/a/b" is within "/a", "/ab" is not.
bool Within(const std::string& sFolder, const std::string& sAround);

} // namespace torbixd
