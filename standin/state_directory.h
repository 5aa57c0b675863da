// The state directory: one file of covers per volume, "<Volume{GUID}>.covers", replaced
// whole and atomically, and a lock so that two services never share the directory.
#pragma once

#include "covers.h"

#include <optional>
#include <string>
#include <variant>

namespace torbixd {

class StateDirectory {
public:
    // Creates the directory when missing (mode 0700) and takes its lock.
    static std::variant<StateDirectory, std::string> Open(const std::string& sPath);
    StateDirectory(StateDirectory&& other) noexcept;
    StateDirectory& operator=(StateDirectory&&) = delete;
    ~StateDirectory();

    // No file yet is no cover yet; a file that does not parse is an error, never empty.
    std::variant<CoverMap, std::string> Load(const std::string& sVolume) const;
    // Written to a temporary file, flushed to disk, renamed over the old one and the
    // directory flushed: after a crash the file is the old one or the new one, whole.
    // An error text when any step fails.
    std::optional<std::string> Save(const std::string& sVolume, const CoverMap& covers) const;

    const std::string& Path() const { return m_sPath; }
    // The directory, open: conversion journals are written there.
    int Descriptor() const { return m_nDirectory; }

private:
    StateDirectory(std::string sPath, int nDirectory, int nLock);
    std::string m_sPath;
    int m_nDirectory;
    int m_nLock;
};

} // namespace torbixd
