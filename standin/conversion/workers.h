// Workers side by side for a conversion's walks, copy and removal: with a cold cache the
// next folder's entries are read while another's are worked on, and a disk with a queue
// serves several at once.
#pragma once

#include "base/result.h"

#include <functional>
#include <string>
#include <vector>

namespace torbixd {

// As many as the CPUs this process may run on, at least two (one waits on the disk while
// another works) and at most eight, past which a disk's queue gains little. Memory does
// not bound them further: each holds a folder open and at most a 1 MiB buffer; what waits
// is a path for each folder not yet reached, with its parent held open once for all of
// them.
unsigned ConversionWorkers();

// What a visit leaves for the workers: the names of the subfolders to go to next, and work
// on the folder's entries, each given the folder open.
struct Below {
    std::vector<std::string> folders;
    std::vector<std::function<Result<void>(int nDir)>> work;
};

// Given each folder open (sPath "" for the top), says what is below it to do.
using FolderVisit = std::function<Result<void>(int nDir, const std::string& sPath, Below& below)>;

// Visits the folder nTop and every folder below it that a visit names, on
// ConversionWorkers() threads. Each folder is opened by its name in its parent (no link
// followed, no mount left), which stays open while any of its subfolders or work waits: a
// path of any length is walked. The first failure stops the others at their next folder and
// is what is returned.
Result<void> VisitFolders(int nTop, const FolderVisit& visit);

} // namespace torbixd
