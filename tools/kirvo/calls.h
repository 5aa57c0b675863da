// The library's exports as the host calls them: text arguments in, an Outcome out.
#pragma once

#include "library.h"
#include "outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kirvo_cli {

struct Tags {
    std::string sFile;
    std::vector<std::uint8_t> bytes;
};

// Paths are UTF-8 here and checked before: the exports take them as UTF-16.
Outcome CallAddKey(const Library& library, const char* pszKey);
Outcome CallDelKey(const Library& library);
Outcome CallDeleteAllKeys(const Library& library);
Outcome CallCover(const Library& library, const std::string& sPath,
                  const std::optional<Tags>& tags);
Outcome CallUncover(const Library& library, const std::string& sPath);
Outcome CallStatus(const Library& library, const std::string& sPath);

} // namespace kirvo_cli
