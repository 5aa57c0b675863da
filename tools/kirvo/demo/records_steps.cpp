/*
 * Lists a round trip made of calls alone: key added, folder covered, key deleted, cover taken off,
 * with the same Status call after the last three changes. No step writes or reads a file. The
 * lambdas refer to calls, which must outlive them; the folder name is copied.
 */
#include "steps.h"

namespace kirvo_cli {

std::vector<Step> RecordsSteps(const Calls& calls, const std::filesystem::path& folder) {
    const std::string sFolder = folder.string();
    return {
        {"add a key", [&calls] { return calls.AddKey("kirvo demo key"); }, 1, {}},
        {"cover the folder",
         [&calls, sFolder] { return calls.Cover(sFolder, std::nullopt); },
         1,
         {}},
        {"show its status", [&calls, sFolder] { return calls.Status(sFolder); }, 0, {}},
        {"delete the key", [&calls] { return calls.DelKey(); }, 1, {}},
        {"show its status again", [&calls, sFolder] { return calls.Status(sFolder); }, 1, {}},
        {"take the cover off", [&calls, sFolder] { return calls.Uncover(sFolder); }, 1, {}},
        {"show its status once more", [&calls, sFolder] { return calls.Status(sFolder); }, 2, {}},
        {"delete all keys", [&calls] { return calls.DeleteAllKeys(); }, 1, {}},
    };
}

} // namespace kirvo_cli
