// The driver's model: answers one request on one device. Keys in guarded memory; each
// volume's covers are its back end's (backend.h).
#pragma once

#include "driver/key_store.h"
#include "driver/volume_backend.h"
#include "driver/worker_jobs.h"
#include "protocol/key_check.h"
#include "protocol/status_codes.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace torbixd {

struct Reply {
    std::uint32_t nStatus = kirvo::status::ERROR_SUCCESS;
    std::vector<std::uint8_t> output;
    // Not answered yet: the job whose end answers it (TakeFinished), else 0.
    std::uint64_t nPending = 0;
};

// Who sent a request, as the kernel tells of its connection.
// Who asks, as the kernel recorded it when the peer connected; unknown by default, so that
// nobody passes for root by accident.
struct Peer {
    uid_t nUid = static_cast<uid_t>(-1);
    pid_t nPid = 0;
};

struct Volume {
    std::string sDevice;     // "Volume{GUID}", the socket name
    std::string sMountPoint; // for the log
    std::unique_ptr<VolumeBackend> backend;
};

// The control device when nVolume is kControlDevice, else that volume.
constexpr std::size_t kControlDevice = static_cast<std::size_t>(-1);

class Driver {
public:
    explicit Driver(std::vector<Volume> volumes);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() { ForgetKeys(); }

    // Forgets every key, taking each out of every keyring torbixd put it in; a key that a
    // keyring keeps stays (logged).
    void ForgetKeys();

    // A refusal is kept for the peer's process, for IOCTL_EXPLAIN to tell it, whatever the
    // log shows. sView: asked on the device of a view mounted over that folder of the
    // volume ("/a/b"), whose folders are named below the view's root.
    Reply Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                 std::uint32_t nCapacity, const Peer& peer, const std::string& sView = {});

    // Readable when requests answered later are ready: TakeFinished names them, and
    // Finish gives each one's reply.
    int CompletionFd() const { return m_jobs.Fd(); }
    std::vector<std::uint64_t> TakeFinished();
    Reply Finish(std::uint64_t nJob);
    // The client of a request answered later has gone: a conversion not yet swapped in
    // is cancelled. Its reply is still made, and dropped.
    void Abandon(std::uint64_t nJob);

    // Once a second: a key check's derivation that no add-key took in time is wiped.
    void Sweep();

    const std::vector<Volume>& Volumes() const { return m_volumes; }
    const std::string& DeviceName(std::size_t nDevice) const;

private:
    struct KeyAddition;
    // One of the requests torbixd serves: a row of dispatch.cpp's table.
    struct RequestKind;
    // A request as it came: the device asked, its input, the output room offered, who
    // asked, and the view it was asked through.
    struct Call {
        std::size_t nDevice;
        std::span<const std::uint8_t> input;
        std::uint32_t nCapacity;
        const Peer& peer;
        const std::string& sView;
    };

    // Null for a code torbixd does not know.
    static const RequestKind* FindRequest(std::uint32_t nCode);
    Reply Dispatch(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                   std::uint32_t nCapacity, const Peer& peer, const std::string& sView);
    Reply HandleKey(const RequestKind& kind, const Call& call);
    Reply ConversionProgress(const RequestKind& kind, const Call& call);
    Reply Explain(const RequestKind& kind, const Call& call);
    Reply CheckKey(const RequestKind& kind, const Call& call);
    // Starts deriving the addition's key for every volume that takes keys, and finding
    // what it opens there (bAll: every cover, for a check), on a worker: the job, or 0
    // when no volume takes keys. sBegun says it for the log.
    std::uint64_t Derive(const std::shared_ptr<KeyAddition>& pAddition, bool bAll,
                         std::string& sBegun);
    // What the derived key of the addition would do, and whether it is the one held.
    kirvo::KeyCheck Judge(const KeyAddition& addition) const;
    // The key held under the number without its string (taken back at start) is the
    // derived one on every volume that holds it.
    bool SameAsTakenBack(const KeyAddition& addition) const;
    // Logs the refusal and keeps its sentence for the peer of the request being answered.
    Reply Refuse(const std::string& sWhere, const std::string& sFolder, const char* pszWhat,
                 const Refusal& refusal);
    void Remember(const Peer& peer, const Reply& reply);
    // Whether the number is loaded: its key string kept, or its key in a keyring.
    bool Known(std::uint32_t nNumber) const;
    std::vector<std::uint32_t> KnownNumbers() const;
    std::string BusyFiles(uid_t nClient) const;
    Reply AddKey(std::uint32_t nNumber, std::span<const std::uint8_t> key, const char* pszWhat,
                 const Peer& peer);
    Finished PutKey(KeyAddition& addition);
    Reply HandleFolder(const RequestKind& kind, const Call& call);
    VolumeBackend::Removal RemoveKeyEverywhere(std::uint32_t nNumber);
    // The numbers whose removal is not complete, by how it ended.
    struct Kept {
        std::vector<std::uint32_t> busy, kept;
    };
    Kept DeleteKeys(const std::vector<std::uint32_t>& numbers);
    Reply Conclude(const std::string& sWhere, const std::string& sFolder, const char* pszWhat,
                   const Finished& outcome);

    struct Pending {
        std::string sWhere;
        std::string sFolder; // absolute, for the refusal kept for the peer
        const char* pszWhat;
        Peer peer;
        // On the event loop once the work has returned: what the request is answered.
        std::function<Finished(const Finished&)> finish;
        std::optional<Finished> outcome; // once the work has returned
        std::function<void()> abandoned;
    };

    std::vector<Volume> m_volumes;
    KeyStore m_keys;
    // Numbers whose key some keyring may lack, since a keyring kept an old key or would not
    // give one up: adding the same key again puts it in anew.
    std::set<std::uint32_t> m_partialKeys;
    std::map<std::uint64_t, Pending> m_pending;
    // The last refusal of each process that was refused, a bounded number of them.
    struct LastRefusal {
        uid_t nUid;
        std::uint64_t nOrder;
        std::uint32_t nCode;
        std::string sWhy, sFolder;
    };
    std::map<pid_t, LastRefusal> m_refusals;
    std::uint64_t m_nRefusals = 0;
    // What the request being answered was refused for, once Refuse said it.
    std::optional<std::pair<std::string, std::string>> m_said;
    // The key addition whose derivations run, else 0. Key commands are refused meanwhile.
    std::uint64_t m_nKeyJob = 0;
    // The last key check's derivation, for an add-key of the same key by the same process
    // within kCheckKept: taken then, and wiped at any other key command or once the time
    // is over.
    struct Checked {
        Peer peer;
        std::shared_ptr<KeyAddition> pAddition;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<Checked> m_checked;
    // Last, so that it goes first: running work uses the volumes.
    Jobs m_jobs;
};

} // namespace torbixd
