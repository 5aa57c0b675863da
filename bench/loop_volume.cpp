/*
 * Sets up throwaway filesystems for timing runs: formats a sparse image, loop-mounts it, opens an
 * encrypting back end on it and moves bulk data through its files. Setup failures come back as
 * text, so a caller can give the reason and go on. Bulk writes repeat one shared random buffer,
 * which keeps the cost of making data out of all but the first write.
 */
#include "loop_volume.h"

#include "fscrypt/fscrypt_backend.h"
#include "gocryptfs/gocryptfs_backend.h"
#include "gocryptfs/program.h"
#include "mount_sandbox.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kirvo::bench {

bool Quiet(const std::string& sCommand) {
    // A command the shell cannot find exits with 127, so a missing tool counts as failure too.
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

std::string GocryptfsVolumesProblem() {
    if (!test::IsMountSandboxReady()) {
        return "no private mount namespace: " + test::MountSandboxProblem();
    }
    if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "needs root and loop devices";
    }
    return torbixd::GocryptfsMissing();
}

const std::vector<char>& Chunk() {
    static const std::vector<char> chunk = [] {
        std::vector<char> made(kChunkBytes);
        randombytes_buf(made.data(), made.size());
        return made;
    }();
    return chunk;
}

bool WriteFile(const std::string& sPath, std::size_t nBytes, bool bSync) {
    const torbixd::UniqueFd file(
        ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Short writes are carried on from nDone: 2.5 MiB goes out as 1, 1 and 0.5 MiB when each write
    // is taken whole. A file that did not open skips the loop and fails below.
    for (std::size_t nDone = 0; file.Valid() && nDone < nBytes;) {
        const std::size_t nEach = std::min(kChunkBytes, nBytes - nDone);
        const ssize_t nWritten = ::write(file.Get(), Chunk().data(), nEach);
        if (nWritten <= 0) {
            return false;
        }
        nDone += std::size_t(nWritten);
    }
    return file.Valid() && (!bSync || ::fsync(file.Get()) == 0);
}

std::size_t ReadFile(const std::string& sPath) {
    // One buffer serves every call, so calls must not overlap between threads.
    static std::vector<char> buffer(kChunkBytes);
    const torbixd::UniqueFd file(::open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
    for (std::size_t nDone = 0; file.Valid();) {
        const ssize_t nRead = ::read(file.Get(), buffer.data(), buffer.size());
        if (nRead <= 0) {
            return nRead == 0 ? nDone : 0;
        }
        nDone += std::size_t(nRead);
    }
    return 0;
}

LoopVolume::LoopVolume(const std::string& sType, const std::string& sImage,
                       const std::string& sMount, int nMiB)
    : m_sMount(sMount) {
    const std::string sMake =
        sType == "ext4" ? "mkfs.ext4 -q -F -O encrypt " : "mkfs." + sType + " -q -f ";
    std::filesystem::create_directories(sMount);
    // The paths enter the shell unquoted, so they must hold no spaces or shell characters.
    if (!Quiet("truncate -s " + std::to_string(nMiB) + "M " + sImage) || !Quiet(sMake + sImage)) {
        m_sProblem = "mkfs." + sType + " failed (is it installed?)";
    } else if (!Quiet("mount -t " + sType + " -o loop " + sImage + " " + sMount)) {
        m_sProblem = "no loop device to mount the " + sType + " image";
    } else {
        m_root = torbixd::UniqueFd(::open(sMount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ::unlink(sImage.c_str());
}

LoopVolume::~LoopVolume() {
    if (m_root.Valid()) {
        // Closed before the unmount, as an open descriptor would keep the detached filesystem
        // alive.
        m_root = {};
        ::umount2(m_sMount.c_str(), MNT_DETACH);
    }
}

// The sync comes first because the kernel drops only clean pages; the 3 also drops cached
// directory entries and inodes, for the whole machine.
void DropCaches(int nRoot) {
    ::syncfs(nRoot);
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

torbixd::MessageResult<std::unique_ptr<torbixd::VolumeBackend>>
OpenBackend(const std::string& sBackend, const std::string& sDevice, const std::string& sMount,
            int nState) {
    if (sBackend == "gocryptfs") {
        auto opened = torbixd::GocryptfsBackend::Open(sDevice, sMount, nState);
        if (!opened) {
            return torbixd::Unexpected(opened.error());
        }
        return std::unique_ptr<torbixd::VolumeBackend>(std::move(*opened));
    }
    // Any name other than "gocryptfs" ends up here.
    auto opened = torbixd::FscryptBackend::Open(sDevice, sMount, nState);
    if (!opened) {
        return torbixd::Unexpected(opened.error());
    }
    return std::unique_ptr<torbixd::VolumeBackend>(std::move(*opened));
}

void TakeAwayViews() {
    std::ifstream table("/proc/self/mountinfo");
    // Collected first and unmounted afterwards, since unmounting changes the table being read.
    std::vector<std::string> views;
    for (std::string sLine; std::getline(table, sLine);) {
        std::istringstream fields(sLine);
        std::string sPoint;
        // The fifth field is the mount point: "61 30 0:52 / /tmp/view rw" leaves /tmp/view in
        // sPoint.
        for (int n = 0; n < 5 && fields >> sPoint; ++n) {
        }
        if (sLine.find(" fuse.gocryptfs ") != std::string::npos) {
            views.push_back(sPoint);
        }
    }
    for (const std::string& sView : views) {
        ::umount2(sView.c_str(), 0);
    }
}

} // namespace kirvo::bench
