// What the benchmarks of torbixd's encrypting back ends share: a filesystem on a sparse
// loop image of its own, mounted in the process's private namespace, and a back end
// opened on it.
#pragma once

#include "base/unique_fd.h"
#include "driver/dispatch.h"

#include <memory>
#include <string>
#include <vector>

namespace kirvo::bench {

// Whether the shell command ran and succeeded, its output discarded.
bool Quiet(const std::string& sCommand);

// Why loop volumes with gocryptfs views cannot be had here (no private namespace, not
// root, no loop devices, no gocryptfs or FUSE mount by descriptor); empty when they can.
std::string GocryptfsVolumesProblem();

// A sparse image of nMiB made with the filesystem (ext4 with the encrypt feature, or xfs)
// and loop-mounted on sMount until the volume goes; the image's name is removed at once,
// as the loop device keeps it while mounted.
class LoopVolume {
public:
    LoopVolume(const std::string& sType, const std::string& sImage, const std::string& sMount,
               int nMiB);
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    // Why the volume is not there; empty when it is.
    const std::string& Problem() const { return m_sProblem; }
    const std::string& Mount() const { return m_sMount; }
    int Root() const { return m_root.Get(); }

private:
    std::string m_sMount;
    std::string m_sProblem;
    torbixd::UniqueFd m_root;
};

// What the benchmarks write: kChunkBytes of random bytes, the same through the run.
constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
const std::vector<char>& Chunk();

// sPath made anew with nBytes of the chunk over and over, flushed with bSync; false when
// it could not be.
bool WriteFile(const std::string& sPath, std::size_t nBytes, bool bSync = false);

// The bytes read to the end; 0 when reading failed.
std::size_t ReadFile(const std::string& sPath);

// Flushed, then out of the page cache, so that the next read comes from the disk.
void DropCaches(int nRoot);

// torbixd's back end of that name ("gocryptfs" or "fscrypt") on the volume.
torbixd::MessageResult<std::unique_ptr<torbixd::VolumeBackend>>
OpenBackend(const std::string& sBackend, const std::string& sDevice, const std::string& sMount,
            int nState);

// Unmounts each gocryptfs view still mounted in this namespace, once the drivers are gone:
// its process would otherwise outlive the run.
void TakeAwayViews();

} // namespace kirvo::bench
