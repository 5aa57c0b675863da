/*
 * Runs a scripted series of key and cover calls against a torbixd process that it starts itself,
 * and judges each step by the call's result or by what the files then hold. RunDemo loads the
 * library and hands it to RunRoundTrip, which makes a scratch folder, tries to make an encrypted
 * volume, starts the service, walks a list of steps and tears down again. Whether a volume was
 * made decides both the back end and the list. The first failure becomes the verdict, but the
 * remaining steps still run and are reported. At the end the service must stop before the volume
 * goes, and the volume before the scratch folder.
 */
#include "demo.h"

#include "calls.h"
#include "encrypted_volume.h"
#include "library.h"
#include "protocol/device_directory.h"
#include "service.h"
#include "trace_redirect.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace kirvo_cli {
namespace {

namespace fs = std::filesystem;

// Standard output is flushed first, so that text already buffered there comes out ahead of this
// line when both streams share a terminal or a file.
void Narrate(const std::string& sLine) {
    std::fflush(stdout);
    std::fprintf(stderr, "kirvo demo: %s\n", sLine.c_str());
}

// A step either calls the library, whose result must be nExpected, or looks at the files,
// where an empty answer means it saw what it should.
struct Step {
    std::string sWhat;
    std::function<Outcome()> call;
    // Compared only for steps that make a call. The 0 given to the checking steps in the lists
    // below has no effect.
    std::int32_t nExpected = 1;
    std::function<std::string()> check;
};

// A fresh folder of our own under $TMPDIR (or /tmp), removed again at the end.
class ScratchDirectory {
public:
    // A TMPDIR that is unset and one that is empty both fall back to /tmp. mkdtemp replaces the
    // six X's in the string itself, so with TMPDIR=/var/tmp the path becomes /var/tmp/kirvo-demo-
    // and six characters. When it fails, m_path stays empty, which is how RunRoundTrip learns of
    // it.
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
            // The overload with an error code is used because a destructor must not throw; a
            // folder that cannot be removed is left behind silently.
            fs::remove_all(m_path, error);
        }
    }
    // A copy would remove the same folder a second time, perhaps while the first object still uses
    // it.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Takes a wait status as waitpid gives it, not an exit code: on Linux 256 reads as "exit status 1"
// and 15 as "signal 15".
std::string StatusText(int nStatus) {
    return WIFEXITED(nStatus) ? "exit status " + std::to_string(WEXITSTATUS(nStatus))
                              : "signal " + std::to_string(WTERMSIG(nStatus));
}

// The encrypted volume in the scratch folder, or why there is none.
std::variant<EncryptedVolume, std::string> MakeVolume(const fs::path& scratch) {
    // Asked before the namespace is entered, since entering it changes the whole process and is of
    // no use where no volume can be made.
    if (std::string sWhy = EncryptedVolumeProblem(); !sWhy.empty()) {
        return sWhy;
    }
    // Comes before Make, so that the mount is made inside the private namespace.
    if (std::string sWhy = EnterPrivateMountNamespace(); !sWhy.empty()) {
        return sWhy;
    }
    std::error_code error;
    const fs::path mountPoint = scratch / "volume";
    // Also false when the directory already exists, so a mount point that was there before is
    // refused.
    if (!fs::create_directory(mountPoint, error)) {
        return "cannot make " + mountPoint.string();
    }
    return EncryptedVolume::Make(scratch / "image.ext4", mountPoint);
}

// Gives an empty string on success, as a Step's check does, so the lambdas can return its answer
// directly.
std::string WriteText(const fs::path& file, const std::string& sText) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << sText;
    // Closed before the stream is tested, because buffered text may fail to reach the file only at
    // this point.
    out.close();
    return out ? "" : "cannot write " + file.string();
}

// The steps that show what encryption does to the files, around the library calls.
std::vector<Step> EncryptedSteps(const Library& library, const EncryptedVolume& volume,
                                 const fs::path& folder) {
    const fs::path note = folder / "note.txt";
    const fs::path earlier = folder / "earlier.txt";
    // The three texts differ, so that finding one of them in the image says which file it came
    // from.
    const std::string sEarlier = "kirvo demo: the words of a file written before the cover\n";
    const std::string sText = "kirvo demo: the words of a covered file\n";
    const std::string sPlain = "kirvo demo: the words of a plain file\n";
    const std::string sFolder = folder.string();
    // The lambdas run after this function has returned, so they copy the paths and texts, which
    // are its locals, and refer only to the library and the volume, which the caller keeps alive.
    // The order is part of the script: each step builds on the state left by the ones before it.
    // CallStatus is expected to give 0 while covered with the key present, 1 once the key is
    // deleted, and 2 after the uncover.
    return {
        {"add a key", [&library] { return CallAddKey(library, "kirvo demo key"); }, 1, {}},
        {"write " + earlier.string() + " before the folder is covered",
         {},
         0,
         [earlier, sEarlier] { return WriteText(earlier, sEarlier); }},
        {"cover the folder, which holds a file: it is converted in place",
         [&library, sFolder] { return CallCover(library, sFolder, std::nullopt); },
         1,
         {}},
        {"show its status", [&library, sFolder] { return CallStatus(library, sFolder); }, 0, {}},
        {"write " + note.string() + " into the covered folder",
         {},
         0,
         [note, sText] {
             if (std::string sWhy = WriteText(note, sText); !sWhy.empty()) {
                 return sWhy;
             }
             int nError = 0;
             return ReadText(note, nError) == sText ? std::string() : "the file does not read back";
         }},
        {"look for its words in the raw image " + volume.Image(),
         {},
         0,
         [&volume, sText, sEarlier] {
             // Without the flush the words could still be in memory only, and the search would
             // find nothing whether or not the folder is encrypted.
             if (!volume.Flush()) {
                 return std::string("cannot write the volume out to its image");
             }
             if (volume.ImageHolds(sText)) {
                 return std::string("the file's words are on the image in plain text");
             }
             // This file was on the volume in plain text before the cover, so the search also
             // catches old blocks that the conversion left behind.
             if (volume.ImageHolds(sEarlier)) {
                 return std::string("the earlier file's words are still on the image in plain "
                                    "text");
             }
             Narrate("neither file's words are on the image: only their ciphertext is");
             return std::string();
         }},
        {"delete the key", [&library] { return CallDelKey(library); }, 1, {}},
        {"show its status again",
         [&library, sFolder] { return CallStatus(library, sFolder); },
         1,
         {}},
        {"list the locked folder and read the file",
         {},
         0,
         [folder] {
             std::vector<fs::path> entries;
             std::error_code error;
             // A folder that cannot be opened gives an empty listing rather than an exception, and
             // the count below then reports 0 names, not 2.
             for (const auto& entry : fs::directory_iterator(folder, error)) {
                 entries.push_back(entry.path());
             }
             // note.txt and earlier.txt must both still be listed while locked, though under other
             // names, which the loop below checks.
             if (entries.size() != 2) {
                 return "the locked folder lists " + std::to_string(entries.size()) +
                        " names, not 2";
             }
             for (const fs::path& entry : entries) {
                 const std::string sShown = entry.filename().string();
                 if (sShown == "note.txt" || sShown == "earlier.txt") {
                     return "the locked folder still shows the name " + sShown;
                 }
             }
             // Either entry will do, as both files are locked and a directory listing has no set
             // order.
             const std::string sName = entries[0].filename().string();
             int nError = 0;
             ReadText(entries[0], nError);
             // ENOKEY is the error Linux gives for opening an encrypted file whose key is absent.
             // Any other error fails the step too, since it would not show that the missing key is
             // the reason.
             if (nError != ENOKEY) {
                 return "reading the locked file gave " +
                        std::string(nError == 0 ? "its bytes" : std::strerror(nError)) +
                        ", not \"" + std::strerror(ENOKEY) + "\"";
             }
             Narrate("the folder shows only the name " + sName + ", and reading it gives \"" +
                     std::strerror(nError) + "\"");
             return std::string();
         }},
        {"add the key again", [&library] { return CallAddKey(library, "kirvo demo key"); }, 1, {}},
        {"read the files again",
         {},
         0,
         [note, sText, earlier, sEarlier] {
             int nError = 0;
             // The second file is read only when the first one matches, so after a mismatch in
             // note.txt the error reported is that file's own.
             if (ReadText(note, nError) != sText || ReadText(earlier, nError) != sEarlier) {
                 return "the files do not read as written: " +
                        std::string(nError == 0 ? "other bytes" : std::strerror(nError));
             }
             Narrate("note.txt and earlier.txt read as written");
             return std::string();
         }},
        {"take the cover off: the folder's files are converted back in place",
         [&library, sFolder] { return CallUncover(library, sFolder); },
         1,
         {}},
        {"show its status once more",
         [&library, sFolder] { return CallStatus(library, sFolder); },
         2,
         {}},
        {"read the files in the plain folder, write one more and look for its words in the "
         "image",
         {},
         0,
         [&volume, note, sText, folder, sPlain] {
             int nError = 0;
             if (ReadText(note, nError) != sText) {
                 return std::string("note.txt does not read as written after the uncover");
             }
             if (std::string sWhy = WriteText(folder / "plain.txt", sPlain); !sWhy.empty()) {
                 return sWhy;
             }
             // The reverse of the earlier search: here the words must be found. It also shows that
             // ImageHolds can find text that is there, which gives the earlier absence its
             // meaning.
             if (!volume.Flush() || !volume.ImageHolds(sPlain)) {
                 return std::string(
                     "the uncovered folder's file is not on the image in plain text");
             }
             Narrate("the words are on the image in plain text: the folder is plain again");
             return std::string();
         }},
        {"delete all keys", [&library] { return CallDeleteAllKeys(library); }, 1, {}},
    };
}

// The same calls with the same expected results as in EncryptedSteps, without the steps that
// write, read or search files, because this back end leaves contents as they are. There are eight,
// numbered 2 to 9 in the narration, so stopping torbixd is step 10.
std::vector<Step> RecordsSteps(const Library& library, const fs::path& folder) {
    const std::string sFolder = folder.string();
    return {
        {"add a key", [&library] { return CallAddKey(library, "kirvo demo key"); }, 1, {}},
        {"cover the folder",
         [&library, sFolder] { return CallCover(library, sFolder, std::nullopt); },
         1,
         {}},
        {"show its status", [&library, sFolder] { return CallStatus(library, sFolder); }, 0, {}},
        {"delete the key", [&library] { return CallDelKey(library); }, 1, {}},
        {"show its status again",
         [&library, sFolder] { return CallStatus(library, sFolder); },
         1,
         {}},
        {"take the cover off",
         [&library, sFolder] { return CallUncover(library, sFolder); },
         1,
         {}},
        {"show its status once more",
         [&library, sFolder] { return CallStatus(library, sFolder); },
         2,
         {}},
        {"delete all keys", [&library] { return CallDeleteAllKeys(library); }, 1, {}},
    };
}

int RunRoundTrip(const Library& library, const std::string& sTorbixd, bool bJson) {
    JsonObject report;
    report.Add("call", std::string("demo"));
    std::string sSteps;
    bool bPassed = true;
    std::string sVerdict = "every step gave what it should";
    // Each failure is narrated, but only the first is kept as the verdict, since later ones are
    // often its consequences.
    auto Fail = [&](const std::string& sWhy) {
        Narrate("FAILED: " + sWhy);
        if (bPassed) {
            sVerdict = sWhy;
        }
        bPassed = false;
    };

    // Declared ahead of the volume and the service, and so destroyed after them: the folder holds
    // the image, the mount point and the service's directories.
    ScratchDirectory scratch;
    std::error_code error;
    const fs::path devices = scratch.Path() / "devices";
    const fs::path state = scratch.Path() / "state";
    // The empty path is tested first; otherwise "devices" would be a relative path and be made in
    // the current directory.
    if (scratch.Path().empty() || !fs::create_directory(devices, error)) {
        Fail("cannot make a scratch folder under $TMPDIR or /tmp");
    }
    // Declared before the service, so that torbixd stops before the volume goes.
    std::optional<EncryptedVolume> volume;
    // Two levels deep, because the parent is what torbixd is given as its volume. Without a
    // mounted volume that is "work"; with one, the folder moves to the mount point and the parent
    // is the mount point itself.
    fs::path folder = scratch.Path() / "work" / "reports";
    if (bPassed) {
        Narrate("working in " + scratch.Path().string());
        auto made = MakeVolume(scratch.Path());
        if (auto* pVolume = std::get_if<EncryptedVolume>(&made)) {
            volume.emplace(std::move(*pVolume));
            folder = fs::path(volume->MountPoint()) / "reports";
            Narrate("made the ext4 image " + volume->Image() +
                    " with the encryption feature and mounted it on " + volume->MountPoint() +
                    " in a private mount namespace: the folder will be encrypted by the kernel");
        } else {
            Narrate("running on the records back end, which encrypts nothing (a cover there is "
                    "a name in torbixd's state file): " +
                    std::get<std::string>(made));
        }
        if (!fs::create_directories(folder, error)) {
            Fail("cannot make the folder " + folder.string());
        }
    }
    // Chosen once and used both for torbixd's argument and for the report, so the two agree even
    // after the volume is reset.
    const char* pszBackend = volume ? "fscrypt" : "records";

    std::optional<Service> service;
    if (bPassed) {
        Narrate("made the folder " + folder.string());
        Narrate("step 1: start " + sTorbixd + " on the private device directory " +
                devices.string() + " and state directory " + state.string() +
                ", attached to the volume of " + folder.string() + " with the " + pszBackend +
                " back end");
        auto started = Service::Start(sTorbixd,
                                      {"--device-dir", devices, "--state-dir", state, "--volume",
                                       folder.parent_path(), "--backend", pszBackend},
                                      scratch.Path() / "ready", std::nullopt);
        if (auto* pWhy = std::get_if<std::string>(&started)) {
            Fail(*pWhy);
        } else {
            service.emplace(std::move(std::get<Service>(started)));
            // The library finds the devices where the stand-in serves them.
            ::setenv(kirvo::platform::kDeviceDirectoryVariable, devices.c_str(), 1);
        }
    }

    // Built even when the service did not start; the loop's own test then skips the whole list.
    // The encrypted steps refer to *volume, so it must not be reset until the loop is done.
    const std::vector<Step> steps =
        volume ? EncryptedSteps(library, *volume, folder) : RecordsSteps(library, folder);
    for (std::size_t n = 0; service && n < steps.size(); ++n) {
        const Step& step = steps[n];
        // Starting torbixd was step 1, so index 0 is step 2.
        const std::string sNumber = "step " + std::to_string(n + 2);
        Narrate(sNumber + ": " + step.sWhat);
        if (step.check) {
            // Run outside the trace redirect, as a check may narrate its own finding. An empty
            // answer becomes result 1 in the JSON, any other becomes result 0 with the answer as
            // its meaning.
            const std::string sWhy = step.check();
            if (!sWhy.empty()) {
                Fail(sNumber + " (" + step.sWhat + "): " + sWhy);
            }
            JsonObject json;
            json.Add("call", std::string("check"))
                .Add("what", step.sWhat)
                .Add("result", sWhy.empty() ? 1 : 0)
                .Add("meaning", sWhy.empty() ? std::string("as it should") : sWhy);
            sSteps += (sSteps.empty() ? "" : ",") + json.Text();
            continue;
        }
        Outcome outcome;
        {
            // The inner braces end the redirect as soon as the call returns, before its outcome is
            // narrated.
            TraceToStderr redirect(bJson);
            outcome = step.call();
        }
        const bool bRight = outcome.nResult == step.nExpected;
        // The first seven characters of the line are dropped. OutcomeLine must give at least that
        // many, or substr throws.
        Narrate(OutcomeLine(outcome).substr(7) +
                (bRight ? ", as it should" : ", expected " + std::to_string(step.nExpected)));
        if (!bRight) {
            Fail(sNumber + " (" + step.sWhat + ") gave " + std::to_string(outcome.nResult) +
                 ", expected " + std::to_string(step.nExpected));
        }
        JsonObject json = OutcomeJson(outcome);
        json.Add("expected", step.nExpected);
        // The objects are joined by hand: a comma goes before each one but the first, and the
        // brackets are added when the report is put together.
        sSteps += (sSteps.empty() ? "" : ",") + json.Text();
    }

    if (service) {
        Narrate("step " + std::to_string(steps.size() + 2) + ": stop torbixd");
        // Stop is reached after failed steps as well, so a service that was started is also
        // stopped here. A clean end needs exit status 0 and then an empty device directory.
        const int nStatus = service->Stop();
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
            Fail("torbixd stopped with " + StatusText(nStatus));
        } else if (!fs::is_empty(devices, error)) {
            Fail("torbixd left sockets in " + devices.string());
        } else {
            Narrate("torbixd stopped and removed its sockets");
        }
    }
    // Ended here rather than at the return, after torbixd has stopped using it and before the
    // verdict is told.
    volume.reset();
    Narrate(bPassed ? "passed: " + sVerdict : "failed: " + sVerdict);
    if (bJson) {
        report.Add("backend", std::string(pszBackend))
            .Add("result", bPassed ? 1 : 0)
            .Add("meaning", sVerdict)
            .AddRaw("steps", "[" + sSteps + "]");
        // Printed after the teardown, so that the result also covers how torbixd stopped. The
        // narration goes to standard error and does not mix with it.
        std::printf("%s\n", report.Text().c_str());
    }
    return bPassed ? 0 : 1;
}

} // namespace

const char* const kDemoSummary =
    "  demo [--torbixd FILE]          the whole round trip against a private torbixd\n";

const char* const kDemoUsage =
    "usage: kirvo demo [--torbixd FILE]\n"
    "Starts torbixd (FILE, else the torbixd beside this program) on a private device\n"
    "directory and state directory in a scratch folder, then adds a key, covers a\n"
    "folder, shows its status, deletes the key, shows the status again, takes the cover\n"
    "off, deletes all keys, stops torbixd and cleans up, narrating each step on\n"
    "standard error. Exit status 1 if any step does not give what it should.\n"
    "As root with loop devices, the folder is on a small ext4 image with the encryption\n"
    "feature, mounted in a private mount namespace, and torbixd encrypts it with the\n"
    "kernel: the demo also shows the file's words absent from the raw image, the locked\n"
    "folder after the key is deleted, and the plain folder after the cover comes off.\n"
    "Otherwise it runs on the records back end, which encrypts nothing, and says why.\n";

int RunDemo(const std::optional<std::string>& library, const std::optional<std::string>& torbixd,
            bool bJson) {
    std::string sError;
    const auto loaded = LoadKirvo(library, sError);
    if (!loaded) {
        std::fprintf(stderr, "kirvo: %s\n", sError.c_str());
        return 1;
    }
    // The loaded library stays in this function's local until the round trip is over, which the
    // steps need because they hold references to it.
    return RunRoundTrip(*loaded, torbixd.value_or(ProgramDirectory() + "/torbixd"), bJson);
}

} // namespace kirvo_cli
