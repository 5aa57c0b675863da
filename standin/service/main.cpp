// torbixd: the driver stand-in service. Attaches to volumes, loads their covers, serves
// the devices until SIGTERM or SIGINT, then removes its sockets.
#include "base/log.h"
#include "base/secure_bytes.h"
#include "driver/dispatch.h"
#include "protocol/device_directory.h"
#include "loop/server.h"
#include "service/backend_choice.h"
#include "service/options.h"
#include "service/readiness.h"
#include "service/volume_discovery.h"
#include "state/state_directory.h"

#include <csignal>
#include <cstdio>
#include <grp.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace torbixd;

int Usage(const std::string& sWhy) {
    std::fprintf(stderr, "torbixd: %s\nTry 'torbixd --help'.\n", sWhy.c_str());
    NotifyFailed();
    return 2;
}

int Refuse(const std::string& sWhy) {
    LogError(sWhy);
    NotifyFailed();
    return 1;
}

int Serve(const Options& options) {
    SocketAccess access{{::geteuid(), std::nullopt}, std::nullopt};
    if (options.group) {
        const group* pGroup = ::getgrnam(options.group->c_str());
        if (pGroup == nullptr) {
            return Refuse("no group named " + *options.group);
        }
        access.peers.group = pGroup->gr_gid;
        access.group = pGroup->gr_gid;
    }

    auto state = StateDirectory::Open(options.sStateDirectory);
    if (!state) {
        return Refuse(state.error());
    }
    StateDirectory& stateDirectory = *state;

    auto found = FindVolumes(options.volumes);
    if (!found) {
        return Refuse(found.error());
    }
    std::vector<Volume> volumes;
    std::vector<std::string> attachedLines;
    for (auto& attached : *found) {
        auto chosen = ChooseBackend(attached, options.backend, stateDirectory);
        if (!chosen) {
            return Refuse(chosen.error());
        }
        auto& backend = *chosen;
        std::string sLine = "attached " + attached.sMountPoint + " as " + attached.sDevice +
                            " with the " + backend.backend->Name() + " back end (" + backend.sWhy +
                            "; " + backend.backend->Summary() + ")";
        if (!backend.backend->Encrypts()) {
            sLine += ": torbixd encrypts nothing there";
        }
        attachedLines.push_back(std::move(sLine));
        volumes.push_back(Volume{std::move(attached.sDevice), std::move(attached.sMountPoint),
                                 std::move(backend.backend)});
    }
    Driver driver(std::move(volumes));

    auto started = Server::Start(options.sDeviceDirectory, access, driver);
    if (!started) {
        return Refuse(started.error());
    }
    for (const std::string& sLine : attachedLines) {
        Log(sLine);
    }
    const std::size_t nVolumes = driver.Volumes().size();
    Log("serving ", nVolumes, nVolumes == 1 ? " volume in " : " volumes in ",
        options.sDeviceDirectory, ", state in ", stateDirectory.Path());
    NotifyReady();
    const bool bClean = (*started)->Run();
    started->reset();
    // Every folder locks while torbixd does not run.
    driver.ForgetKeys();
    Log("stopped, sockets removed");
    return bClean ? 0 : 1;
}

} // namespace

int main(int nArgs, char** ppArgs) {
    auto parsed = ParseOptions(nArgs, ppArgs, kirvo::platform::DeviceDirectory());
    if (!parsed) {
        return Usage(parsed.error());
    }
    if (std::holds_alternative<ShowHelp>(*parsed)) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(*parsed)) {
        std::fputs("torbixd " KIRVO_VERSION "\n", stdout);
        return 0;
    }
    OpenLog();
    // Keys live in this process's memory alone: no core file may carry them to disk, and
    // no other process of the same user may read them through /proc or ptrace.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return Refuse("cannot make this process undumpable");
    }
    if (sodium_init() < 0) {
        return Refuse("libsodium cannot start");
    }
    if (const std::string sWhy = LockAllMemory(); !sWhy.empty()) {
        LogAt(Priority::Warning,
              "only the key strings and keys are locked in memory; the key "
              "derivation's work area may be swapped out (",
              sWhy, ")");
    }
    // Stop signals arrive through the event loop, so shutdown happens between requests.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A conversion takes a read lease on each file for a moment to see whether it is open
    // for writing; a writer opening the file just then breaks the lease, and the kernel
    // tells this process with SIGIO, whose default action would end it. Nothing here
    // waits for that notice: the lease is given back at once anyway.
    std::signal(SIGIO, SIG_IGN);
    return Serve(std::get<Options>(*parsed));
}
