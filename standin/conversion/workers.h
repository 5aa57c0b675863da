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
// not bound them further: each holds two folders open and at most a 1 MiB buffer; what
// waits is a path for each folder not yet reached.
unsigned ConversionWorkers();

// Given each folder open (sPath "" for the top), appends
// the names of the subfolders to go to next.
using FolderVisit = std::function<Result<void>(int nDir, const std::string& sPath,
                                               std::vector<std::string>& below)>;

// Visits the folder nTop and every folder below it that a visit names, each opened by its
// path below nTop (no link followed, no mount left), on ConversionWorkers() threads. The
// first failure stops the others at their next folder and is what is returned.
Result<void> VisitFolders(int nTop, const FolderVisit& visit);

// work(0) to work(nCount - 1) on ConversionWorkers() threads; the first failure stops the
// others at their next item and is what is returned.
Result<void> ForEachSideBySide(std::size_t nCount,
                               const std::function<Result<void>(std::size_t)>& work);

} // namespace torbixd
