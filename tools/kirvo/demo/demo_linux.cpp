/*
 * Runs a scripted round trip against a private torbixd, on an ext4 image, a tmpfs or a plain
 * folder, whichever can be had first, and returns a Report with an object for each step that ran.
 * RunDemo loads the library and sets up the signal handling; RunRoundTrip then prepares the
 * volume, starts torbixd, runs the steps and tears down. The helpers record failures in one
 * Verdict passed along by reference. A signal or a lost narration ends the step loop early but not
 * the cleanup. The pid of torbixd is shared with the signal callback under a mutex, and must be
 * cleared once the process is gone.
 */
#include "demo.h"

#include "encrypted_volume.h"
#include "host/ending_signals.h"
#include "protocol/device_directory.h"
#include "protocol/status_codes.h"
#include "service.h"
#include "steps.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace kirvo_cli {

using namespace kirvo::status;

namespace {

// Set once the narration cannot be written (a pipe closed early): the demo stops.
std::atomic<bool> g_bNarrationGone{false};

// torbixd while it runs, for a signal to stop; -1 when none.
std::mutex g_torbixdMutex;
pid_t g_nTorbixd = -1;

// Handed to Service::Start as a callback; the other calls in this code only clear the pid with -1.
void SetTorbixd(pid_t nPid) {
    const std::lock_guard lock(g_torbixdMutex);
    g_nTorbixd = nPid;
}

// Whether the demo goes on: no signal to end it, and someone to tell.
bool GoesOn() {
    // Asked before torbixd is started and before each step, never in the middle of one, so a step
    // that has begun is also recorded.
    return EndingSignal() == 0 && !g_bNarrationGone;
}

} // namespace

void Narrate(const std::string& sLine) {
    std::fflush(stdout);
    // Both results count, because text may be accepted into a buffer and fail only when flushed.
    // RunDemo ignores SIGPIPE, so a closed pipe arrives here as an error instead of ending the
    // process. The flag is never cleared.
    if (std::fprintf(stderr, "kirvo demo: %s\n", sLine.c_str()) < 0 || std::fflush(stderr) != 0) {
        g_bNarrationGone = true;
    }
}

namespace {

namespace fs = std::filesystem;

// A fresh folder of our own under $TMPDIR (or /tmp), removed again at the end.
class ScratchDirectory {
public:
    // mkdtemp fills in the X's in place, hence the modifiable string. If it fails, the path stays
    // empty, and RunRoundTrip takes that as its first failure.
    ScratchDirectory() {
        const char* pszBase = std::getenv("TMPDIR");
        std::string sTemplate =
            std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
            "/kirvo-demo-XXXXXX";
        if (::mkdtemp(sTemplate.data()) != nullptr) {
            m_path = sTemplate;
        }
    }
    ~ScratchDirectory() {
        std::error_code error;
        if (!m_path.empty()) {
            // Errors are dropped, since this also runs while the demo is failing and a destructor
            // must not throw.
            fs::remove_all(m_path, error);
        }
    }
    // Two owners of one path would each remove it, so there can be no copies.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Whether every step so far gave what it should; else the first that did not, and why.
struct Verdict {
    // Starts as passed, with the words for success already in sWhy, so a run without failures
    // needs no further step to fill it.
    bool bPassed = true;
    std::string sWhy = "every step gave what it should";

    void Fail(const std::string& sFailure) {
        Narrate("FAILED: " + sFailure);
        // Only the first failure is kept. With a failed cover followed by a wrong status, for
        // example, both are narrated but the verdict names the cover.
        if (bPassed) {
            sWhy = sFailure;
        }
        bPassed = false;
    }
};

// Expects the status of a process that has ended, in waitpid's form: on Linux 512 gives "exit
// status 2" and 9 gives "signal 9".
std::string StatusText(int nStatus) {
    return WIFEXITED(nStatus) ? "exit status " + std::to_string(WEXITSTATUS(nStatus))
                              : "signal " + std::to_string(WTERMSIG(nStatus));
}

// The volume the folder is made on: an ext4 image that the kernel encrypts, else a tmpfs
// that gocryptfs encrypts, else none, and the folder is a plain one in the scratch folder.
struct Volumes {
    std::optional<EncryptedVolume> ext4;
    std::optional<TmpfsVolume> tmpfs;
    // MakeVolume fills at most one of the two. Once they are reset this answers "records", so the
    // name has to be taken before the teardown.
    const char* Backend() const { return ext4 ? "fscrypt" : tmpfs ? "gocryptfs" : "records"; }
};

// Either volume in the scratch folder, in a mount namespace of this process's own; or why
// there is none.
std::string MakeVolume(const fs::path& scratch, Volumes& volumes) {
    // An empty answer means that kind of volume can be tried. Both are asked first, so that the
    // process enters a new namespace only if at least one is possible.
    std::string sExt4 = EncryptedVolumeProblem();
    std::string sGocryptfs = GocryptfsProblem();
    if (!sExt4.empty() && !sGocryptfs.empty()) {
        return sExt4 + ", and " + sGocryptfs;
    }
    if (std::string sWhy = EnterPrivateMountNamespace(); !sWhy.empty()) {
        return sWhy;
    }
    std::error_code error;
    const fs::path mountPoint = scratch / "volume";
    if (!fs::create_directory(mountPoint, error)) {
        return "cannot make " + mountPoint.string();
    }
    // The ext4 image is preferred. If making it fails after all, the reason replaces the empty
    // string, so that it can be told along with the fallback or returned with the other reason.
    if (sExt4.empty()) {
        auto made = EncryptedVolume::Make(scratch / "image.ext4", mountPoint);
        if (auto* pVolume = std::get_if<EncryptedVolume>(&made)) {
            volumes.ext4.emplace(std::move(*pVolume));
            return {};
        }
        sExt4 = std::get<std::string>(made);
    }
    if (sGocryptfs.empty()) {
        auto made = TmpfsVolume::Make(mountPoint);
        if (auto* pVolume = std::get_if<TmpfsVolume>(&made)) {
            Narrate("no ext4 image with the encryption feature (" + sExt4 +
                    "): gocryptfs will encrypt instead");
            volumes.tmpfs.emplace(std::move(*pVolume));
            return {};
        }
        sGocryptfs = std::get<std::string>(made);
    }
    return sExt4 + (sGocryptfs.empty() ? "" : ", and " + sGocryptfs);
}

// Where the folder is made, on the volume made for it.
void PrepareVolume(const fs::path& scratch, Volumes& volumes, fs::path& folder, Verdict& verdict) {
    Narrate("working in " + scratch.string());
    folder = scratch / "work" / "reports";
    const std::string sWhy = MakeVolume(scratch, volumes);
    if (volumes.ext4) {
        folder = fs::path(volumes.ext4->MountPoint()) / "reports";
        Narrate("made the ext4 image " + volumes.ext4->Image() +
                " with the encryption feature and mounted it on " + volumes.ext4->MountPoint() +
                " in a private mount namespace: the folder will be encrypted by the kernel");
    } else if (volumes.tmpfs) {
        folder = fs::path(volumes.tmpfs->MountPoint()) / "reports";
        Narrate("mounted a tmpfs on " + volumes.tmpfs->MountPoint() +
                " in a private mount namespace: the folder will be encrypted by gocryptfs");
    } else {
        Narrate("running on the records back end, which encrypts nothing (a cover there is "
                "a name in torbixd's state file): " +
                sWhy);
    }
    std::error_code error;
    // False also when the whole path already exists, so success means that the folder is new and
    // empty.
    if (!fs::create_directories(folder, error)) {
        verdict.Fail("cannot make the folder " + folder.string());
    }
}

// On failure the reason is already in the verdict when nullopt comes back, so the caller has
// nothing to add.
std::optional<Service> StartTorbixd(const std::string& sTorbixd, const fs::path& scratch,
                                    const fs::path& folder, const char* pszBackend,
                                    Verdict& verdict) {
    const fs::path devices = scratch / "devices";
    const fs::path state = scratch / "state";
    Narrate("made the folder " + folder.string());
    Narrate("step 1: start " + sTorbixd + " on the private device directory " + devices.string() +
            " and state directory " + state.string() + ", attached to the volume of " +
            folder.string() + " with the " + pszBackend + " back end");
    // The volume argument is the folder's parent: for /tmp/x/volume/reports it is the mount point
    // /tmp/x/volume, and on the records back end it is the work folder. The folder must therefore
    // lie directly below the volume's top.
    auto started = Service::Start(sTorbixd,
                                  {"--device-dir", devices, "--state-dir", state, "--volume",
                                   folder.parent_path(), "--backend", pszBackend},
                                  scratch / "ready", std::nullopt, SetTorbixd);
    if (auto* pWhy = std::get_if<std::string>(&started)) {
        verdict.Fail(*pWhy);
        return std::nullopt;
    }
    // The library finds the devices where the stand-in serves them.
    ::setenv(kirvo::platform::kDeviceDirectoryVariable, devices.c_str(), 1);
    // std::get gives a reference into the variant, so without the move this would ask for a copy
    // of the Service.
    return std::move(std::get<Service>(started));
}

// "CoverFolder path=/srv/data: 1 (covered)"
std::string CallLine(const Report& report) {
    std::string sLine = report.call.value_or("");
    if (report.path) {
        sLine += " path=" + *report.path;
    }
    if (report.tagsFile) {
        sLine += " tags_file=" + *report.tagsFile;
    }
    // A failure's message takes the place of the answer, and a report without a result shows 0.
    const std::string sWords =
        report.failure ? report.failure->sMessage : report.answer.value_or("");
    return sLine + ": " + std::to_string(report.result.value_or(0)) + " (" + sWords + ")";
}

// A step's object: its number and words, what it gave and what it should have.
nlohmann::ordered_json StepJson(std::size_t nStep, const Step& step, const Report& report) {
    nlohmann::ordered_json object = {{"step", nStep}, {"what", step.sWhat}};
    // Kept in a named local because items() only refers to the object; a temporary would be gone
    // before the loop body ran.
    const nlohmann::ordered_json fields = ReportJson(report);
    for (const auto& [sKey, value] : fields.items()) {
        // These two fields are left out of the step's object; the others follow the number and
        // words in the order ReportJson gives them.
        if (sKey != "command" && sKey != "exit") {
            object[sKey] = value;
        }
    }
    // Left out for a checking step, whose nExpected is not compared with anything.
    if (step.call) {
        object["expected"] = step.nExpected;
    }
    return object;
}

// A checking step gets a report made up here, with result 1 or 0, so that StepJson can treat both
// kinds alike. Failures go to the shared verdict and do not stop the run.
Report RunStep(const Step& step, const std::string& sNumber, Verdict& verdict) {
    Report report;
    if (step.check) {
        const std::string sWhy = step.check();
        report.result = sWhy.empty() ? 1 : 0;
        if (sWhy.empty()) {
            report.answer = "as it should";
        } else {
            verdict.Fail(sNumber + " (" + step.sWhat + "): " + sWhy);
            // This is the free function, which marks the step's own report; the call above it
            // marks the whole run.
            Fail(report, {std::nullopt, sWhy}, kExitFailed);
        }
        return report;
    }
    report = step.call();
    // An empty result equals no number, so a call that gave none is wrong even where 0 is
    // expected, although the message then prints 0.
    const bool bRight = report.result == step.nExpected;
    Narrate(CallLine(report) +
            (bRight ? ", as it should" : ", expected " + std::to_string(step.nExpected)));
    if (!bRight) {
        verdict.Fail(sNumber + " (" + step.sWhat + ") gave " +
                     std::to_string(report.result.value_or(0)) + ", expected " +
                     std::to_string(step.nExpected));
    }
    return report;
}

// Steps 2 on; the steps' objects.
nlohmann::ordered_json RunSteps(const std::vector<Step>& steps, Verdict& verdict) {
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();
    // Steps that are not reached have no object, so after an early end the array is shorter than
    // the list. A failed step alone does not end the loop.
    for (std::size_t n = 0; n < steps.size() && GoesOn(); ++n) {
        const std::string sNumber = "step " + std::to_string(n + 2);
        Narrate(sNumber + ": " + steps[n].sWhat);
        objects.push_back(StepJson(n + 2, steps[n], RunStep(steps[n], sNumber, verdict)));
    }
    return objects;
}

void StopTorbixd(Service& service, std::size_t nStep, const fs::path& devices, Verdict& verdict) {
    Narrate("step " + std::to_string(nStep) + ": stop torbixd");
    const int nStatus = service.Stop();
    // Cleared only after Stop has returned, so that a signal can still reach torbixd during the
    // stop. Afterwards the number may come to belong to another process.
    SetTorbixd(-1);
    std::error_code error;
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        verdict.Fail("torbixd stopped with " + StatusText(nStatus));
    } else if (!fs::is_empty(devices, error)) {
        verdict.Fail("torbixd left sockets in " + devices.string());
    } else {
        Narrate("torbixd stopped and removed its sockets");
    }
}

Report RunRoundTrip(const Calls& calls, const std::string& sTorbixd) {
    Verdict verdict;
    // Destroyed after the volumes and the service, which keep their files and mount point inside
    // it.
    ScratchDirectory scratch;
    std::error_code error;
    const fs::path devices = scratch.Path() / "devices";
    // With an empty path, "devices" would be relative to the current directory, so that case is
    // caught before anything is made.
    if (scratch.Path().empty() || !fs::create_directory(devices, error)) {
        verdict.Fail("cannot make a scratch folder under $TMPDIR or /tmp");
    }
    // Declared before the service, so that torbixd stops before the volume goes.
    Volumes volumes;
    fs::path folder;
    if (verdict.bPassed) {
        PrepareVolume(scratch.Path(), volumes, folder, verdict);
    }
    // Read while the volumes still exist, and used both to start torbixd and in the report.
    const char* pszBackend = volumes.Backend();
    std::optional<Service> service;
    if (verdict.bPassed && GoesOn()) {
        if (auto started = StartTorbixd(sTorbixd, scratch.Path(), folder, pszBackend, verdict)) {
            service.emplace(std::move(*started));
        }
    }
    Report report;
    report.extra["backend"] = pszBackend;
    if (service) {
        // The chosen list matches the back end's name, as both look at ext4 first and then at
        // tmpfs. Its steps are given the volume itself, so it is reset only after they have run.
        const std::vector<Step> steps = volumes.ext4 ? EncryptedSteps(calls, *volumes.ext4, folder)
                                        : volumes.tmpfs
                                            ? GocryptfsSteps(calls, *volumes.tmpfs, folder)
                                            : RecordsSteps(calls, folder);
        report.extra["steps"] = RunSteps(steps, verdict);
        // The number comes from the full list: with ten steps this is step 12, even if the loop
        // ended early.
        StopTorbixd(*service, steps.size() + 2, devices, verdict);
    }
    // The service goes first, because torbixd is attached to the volume. Clearing the pid again
    // covers a start that failed, where StopTorbixd is not reached.
    service.reset();
    SetTorbixd(-1);
    volumes.ext4.reset();
    volumes.tmpfs.reset();
    // Tested after the teardown, so that an output closed during it counts as well. An earlier
    // failure remains the one that is told.
    if (g_bNarrationGone) {
        verdict.Fail("the narration's output was closed");
    }
    if (!verdict.bPassed) {
        // The report keeps the back end and the steps gathered so far, so a failed run still shows
        // how far it came.
        return Fail(report, {std::nullopt, "demo failed: " + verdict.sWhy}, kExitFailed);
    }
    Narrate("passed: " + verdict.sWhy);
    report.answer = "passed";
    return report;
}

} // namespace

const char* const kDemoSynopsis = "demo [--torbixd FILE]";
const char* const kDemoSummary = "the whole round trip against a private torbixd";

const char* const kDemoUsage =
    "usage: kirvo demo [--torbixd FILE]\n"
    "Starts torbixd (FILE, else the torbixd beside this program, or the one in ../sbin\n"
    "from it, as installed) on a private device directory and state directory in a\n"
    "scratch folder, then adds a key, covers a folder, shows its status, deletes the\n"
    "key, shows the status again, takes the cover off, deletes all keys, stops torbixd\n"
    "and cleans up, narrating each step on standard error (with --trace the library's\n"
    "trace, indented under each call). It cleans up however it ends: a failed step, its\n"
    "output closed, a signal.\n"
    "Answers \"passed\"; exit status 1 if any step does not give what it should.\n"
    "As root with loop devices, the folder is on a small ext4 image with the encryption\n"
    "feature, mounted in a private mount namespace, and torbixd encrypts it with the\n"
    "kernel: the demo also shows the file's words absent from the raw image, the locked\n"
    "folder after the key is deleted, and the plain folder after the cover comes off.\n"
    "Without those, as root with the gocryptfs program and /dev/fuse, the folder is on a\n"
    "tmpfs there, which torbixd encrypts with gocryptfs: the demo shows the file's words\n"
    "absent from what the volume stores, and the empty folder after the key is deleted.\n"
    "Otherwise it runs on the records back end, which encrypts nothing, and says why.\n";

namespace {

// The torbixd beside kirvo, as built; else where an installation puts it, ../sbin.
std::string BesideKirvo() {
    const std::string sDirectory = ProgramDirectory();
    const std::string sBeside = sDirectory + "/torbixd";
    const std::string sInstalled = sDirectory + "/../sbin/torbixd";
    // The installed path is taken only if it is executable and the one beside is not. With
    // neither, the path beside is returned, and that is the one the start is attempted with. For
    // /usr/bin/kirvo the two are /usr/bin/torbixd and /usr/bin/../sbin/torbixd.
    return ::access(sBeside.c_str(), X_OK) != 0 && ::access(sInstalled.c_str(), X_OK) == 0
               ? sInstalled
               : sBeside;
}

} // namespace

Report RunDemo(const Invocation& invocation) {
    std::string sError;
    const auto library = LoadKirvo(invocation.library, sError);
    if (!library) {
        Report report;
        // Returned before any signal handling or scratch folder exists, so there is nothing to
        // undo.
        return Fail(report, {ERROR_MOD_NOT_FOUND, sError}, kExitFailed);
    }
    // The library's trace only with --trace, indented under the step it belongs to, on
    // standard error with the narration: the lines come in the order they happened.
    const Calls calls(*library, invocation.bTrace ? stderr : nullptr, "    ");
    // A closed pipe is a failed write, and the demo cleans up after it.
    ::signal(SIGPIPE, SIG_IGN);
    // A signal stops torbixd, which ends the step in flight; the steps stop, and all
    // is cleaned up before kirvo ends by the signal.
    const OnEndingSignal onSignal([](int) {
        // Held across both the test and the kill, so that StopTorbixd cannot clear the pid between
        // them.
        const std::lock_guard lock(g_torbixdMutex);
        // The test matters: kill with -1 would signal every process this user may signal, and with
        // 0 the whole process group.
        if (g_nTorbixd > 0) {
            ::kill(g_nTorbixd, SIGTERM);
        }
        return false;
    });
    Report report = RunRoundTrip(calls, invocation.torbixd.value_or(BesideKirvo()));
    // By now RunRoundTrip has returned and its destructors have removed the scratch folder. Ending
    // by the signal any earlier would skip them.
    if (const int nSignal = EndingSignal(); nSignal != 0) {
        Narrate(std::string("stopped by ") + SignalName(nSignal) +
                "; torbixd, the volume and the scratch folder are cleaned up");
        EndBySignal(nSignal);
    }
    return report;
}

} // namespace kirvo_cli
