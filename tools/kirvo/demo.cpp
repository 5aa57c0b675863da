#include "demo.h"

#include "calls.h"
#include "library.h"
#include "service.h"
#include "trace_redirect.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/wait.h>

namespace kirvo_cli {
namespace {

namespace fs = std::filesystem;

void Narrate(const std::string& sLine) {
    std::fflush(stdout);
    std::fprintf(stderr, "kirvo demo: %s\n", sLine.c_str());
}

struct Step {
    std::string sWhat;
    std::function<Outcome()> call;
    std::int32_t nExpected;
};

// A fresh folder of our own under $TMPDIR (or /tmp), removed again at the end.
class ScratchDirectory {
public:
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
            fs::remove_all(m_path, error);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

std::string StatusText(int nStatus) {
    return WIFEXITED(nStatus) ? "exit status " + std::to_string(WEXITSTATUS(nStatus))
                              : "signal " + std::to_string(WTERMSIG(nStatus));
}

int RunRoundTrip(const Library& library, const std::string& sTorbixd, bool bJson) {
    JsonObject report;
    report.Add("call", std::string("demo"));
    std::string sSteps;
    bool bPassed = true;
    std::string sVerdict = "every step gave what it should";
    auto Fail = [&](const std::string& sWhy) {
        Narrate("FAILED: " + sWhy);
        if (bPassed) {
            sVerdict = sWhy;
        }
        bPassed = false;
    };

    ScratchDirectory scratch;
    std::error_code error;
    const fs::path devices = scratch.Path() / "devices";
    const fs::path state = scratch.Path() / "state";
    const fs::path folder = scratch.Path() / "work" / "reports";
    if (scratch.Path().empty() || !fs::create_directory(devices, error) ||
        !fs::create_directories(folder, error)) {
        Fail("cannot make a scratch folder under $TMPDIR or /tmp");
    }

    std::optional<Service> service;
    if (bPassed) {
        Narrate("working in " + scratch.Path().string() + ", made the folder " + folder.string());
        Narrate("step 1: start " + sTorbixd + " on the private device directory " +
                devices.string() + " and state directory " + state.string() +
                ", attached to the volume of " + folder.string());
        auto started = Service::Start(
            sTorbixd,
            {"--device-dir", devices, "--state-dir", state, "--volume", folder.parent_path()},
            scratch.Path() / "ready", std::nullopt);
        if (auto* pWhy = std::get_if<std::string>(&started)) {
            Fail(*pWhy);
        } else {
            service.emplace(std::move(std::get<Service>(started)));
            // The library finds the devices where the stand-in serves them.
            ::setenv("KIRVO_DEVICE_DIR", devices.c_str(), 1);
        }
    }

    const std::string sFolder = folder.string();
    const std::vector<Step> steps = {
        {"add a key", [&] { return CallAddKey(library, "kirvo demo key"); }, 1},
        {"cover the folder", [&] { return CallCover(library, sFolder, std::nullopt); }, 1},
        {"show its status", [&] { return CallStatus(library, sFolder); }, 0},
        {"delete the key", [&] { return CallDelKey(library); }, 1},
        {"show its status again", [&] { return CallStatus(library, sFolder); }, 1},
        {"take the cover off", [&] { return CallUncover(library, sFolder); }, 1},
        {"show its status once more", [&] { return CallStatus(library, sFolder); }, 2},
        {"delete all keys", [&] { return CallDeleteAllKeys(library); }, 1},
    };
    for (std::size_t n = 0; service && n < steps.size(); ++n) {
        const Step& step = steps[n];
        Narrate("step " + std::to_string(n + 2) + ": " + step.sWhat);
        Outcome outcome;
        {
            TraceToStderr redirect(bJson);
            outcome = step.call();
        }
        const bool bRight = outcome.nResult == step.nExpected;
        Narrate(OutcomeLine(outcome).substr(7) +
                (bRight ? ", as it should" : ", expected " + std::to_string(step.nExpected)));
        if (!bRight) {
            Fail("step " + std::to_string(n + 2) + " (" + step.sWhat + ") gave " +
                 std::to_string(outcome.nResult) + ", expected " + std::to_string(step.nExpected));
        }
        JsonObject json = OutcomeJson(outcome);
        json.Add("expected", step.nExpected);
        sSteps += (sSteps.empty() ? "" : ",") + json.Text();
    }

    if (service) {
        Narrate("step " + std::to_string(steps.size() + 2) + ": stop torbixd");
        const int nStatus = service->Stop();
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
            Fail("torbixd stopped with " + StatusText(nStatus));
        } else if (!fs::is_empty(devices, error)) {
            Fail("torbixd left sockets in " + devices.string());
        } else {
            Narrate("torbixd stopped and removed its sockets");
        }
    }
    Narrate(bPassed ? "passed: " + sVerdict : "failed: " + sVerdict);
    if (bJson) {
        report.Add("result", bPassed ? 1 : 0)
            .Add("meaning", sVerdict)
            .AddRaw("steps", "[" + sSteps + "]");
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
    "standard error. Exit status 1 if any step does not give what it should.\n";

int RunDemo(const std::optional<std::string>& library, const std::optional<std::string>& torbixd,
            bool bJson) {
    std::string sError;
    const auto loaded = LoadKirvo(library, sError);
    if (!loaded) {
        std::fprintf(stderr, "kirvo: %s\n", sError.c_str());
        return 1;
    }
    return RunRoundTrip(*loaded, torbixd.value_or(ProgramDirectory() + "/torbixd"), bJson);
}

} // namespace kirvo_cli
