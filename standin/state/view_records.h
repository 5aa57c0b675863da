// The mounts torbixd made on a gocryptfs volume's folders, kept in the state directory as
// "<Volume{GUID}>.views", replaced whole (state_file.h) before a mount is attached and
// after one is taken away. Text:
//   torbixd views 1
//   boot <the kernel's boot id>
//   view|hidden|placeholder <mount id> <device> <cipher folder> <folder, %XX-escaped>
// "view": the plaintext view over a covered folder; "hidden": a conversion's view on its
// hidden sibling; "placeholder": the cipher folder bound read-only over a locked folder.
// The mount id is the one statx gives; the device is the mount's filesystem's device
// number as the kernel writes it, which names a FUSE connection in
// /sys/fs/fuse/connections. The folder is below the volume root, "/a/b".
#pragma once

#include "base/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace torbixd {

enum class MountKind { View, Hidden, Placeholder };

struct MountIdentity {
    std::uint64_t nMount = 0;
    std::uint32_t nDevice = 0;
    bool operator==(const MountIdentity&) const = default;
};

struct ViewRecord {
    MountKind kind = MountKind::View;
    MountIdentity mount;
    std::string sCipher;
    std::string sFolder;
};

using ViewRecordMap = std::map<std::string, ViewRecord>; // by folder

std::string ViewRecordsName(const std::string& sDevice);
struct ViewRecordsFile {
    std::string sBoot; // the boot whose mounts the records name
    ViewRecordMap records;
};
std::string FormatViewRecords(const ViewRecordsFile& file);
// The records, or why the text is not a records file, with its line number.
MessageResult<ViewRecordsFile> ParseViewRecords(std::string_view svText);

} // namespace torbixd
