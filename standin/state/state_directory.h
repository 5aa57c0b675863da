// The state directory: per volume a snapshot of its covers, "<Volume{GUID}>.covers",
// replaced whole and atomically, and a change log of what changed since,
// "<Volume{GUID}>.journal", appended one flushed record per change; while a long change
// log is folded into the snapshot, its records lie aside in "<Volume{GUID}>.journal.old"
// and the change log holds those that came after. And a lock so that two services never
// share the directory. Every file is opened relative to the directory without following
// links.
#pragma once

#include "base/result.h"
#include "state/covers.h"

#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

namespace torbixd {

class StateDirectory {
public:
    // Makes the directory when missing (mode 0700), refuses one that another user owns
    // or others may write, and takes its lock.
    static MessageResult<StateDirectory> Open(const std::string& sPath);
    StateDirectory(StateDirectory&& other) noexcept;
    StateDirectory& operator=(StateDirectory&&) = delete;
    ~StateDirectory();

    // The snapshot with the change log replayed over it; no files yet is no cover yet. Any
    // damage is an error, never an empty map. Nothing is written.
    MessageResult<CoverMap> Load(const std::string& sVolume) const;
    // Makes the change in the change log, flushed, then in the covers. On failure both
    // hold what they held before, and the text says why. A change log grown long is set
    // aside and folded into the snapshot by a thread of its own, from the files: the
    // caller waits for none of it, nor for a copy of the covers.
    MessageResult<void> Record(const std::string& sVolume, CoverChange change, CoverMap& covers);

    // Folds the change log, records set aside included, into the snapshot, as a clean
    // stop does, once a fold that runs has ended; covers as Load gave them with every
    // Record since.
    MessageResult<void> Fold(const std::string& sVolume, const CoverMap& covers);

    const std::string& Path() const { return m_sPath; }
    // The directory, open: conversion journals are written there.
    int Descriptor() const { return m_nDirectory; }

private:
    struct ChangeLog {
        int nFile = -1;
        off_t nBytes = 0;
        std::size_t nRecords = 0;
        // A change was refused and taking its record back failed: the next change first
        // writes the snapshot from memory, so that the disk agrees again.
        bool bOutOfStep = false;
        bool bAside = false;                      // older records wait in <volume>.journal.old
        std::future<MessageResult<void>> folding; // setting aside and folding, while valid
        // Held while a record is appended, and while the fold switches to a fresh file;
        // guards the fields above while folding is valid.
        std::unique_ptr<std::mutex> pSwitch = std::make_unique<std::mutex>();
    };

    StateDirectory(std::string sPath, int nDirectory, int nLock);
    MessageResult<void> Compact(const std::string& sVolume, ChangeLog& changeLog,
                                const CoverMap& covers) const;
    void FoldAside(const std::string& sVolume, ChangeLog& changeLog) const;
    static MessageResult<void> SetAside(int nDirectory, const std::string& sVolume,
                                        ChangeLog& changeLog);
    MessageResult<ChangeLog*> OpenChangeLog(const std::string& sVolume);

    std::string m_sPath;
    int m_nDirectory;
    int m_nLock;
    std::map<std::string, ChangeLog> m_changeLogs;
};

} // namespace torbixd
