// A private torbixd for one test: its own device, state and work folders in a scratch
// folder, and the kirvo host run against it as a child process.
#pragma once

#include "raw_client.h"
#include "service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin_test {

struct KirvoRun {
    int nExit; // -1 when it did not exit normally
    std::string sOut;
    std::string sErr;
    int nSignal = 0; // the signal that ended it, if one did
};

// The records back end by name: covers on the scratch folder's volume, whatever its
// filesystem, that encrypt nothing.
inline const std::vector<std::string> kRecords = {"--backend", "records"};

class StandinFixture {
public:
    StandinFixture();
    ~StandinFixture();

    // Starts torbixd attached to the work folder's volume; empty on success, else why not.
    // With a prefix, torbixd runs through it (prlimit and its options, say).
    std::string Start(const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& prefix = {});
    // Standard error of the next start goes to this path instead of the log file.
    void LogTo(const std::string& sPath) { m_sLogPath = sPath; }
    int Stop(); // the wait status
    void Kill();
    pid_t Pid() const { return m_service->Pid(); }

    // kirvo with the arguments, stdin given, optionally through a prefix such as setpriv.
    KirvoRun Kirvo(const std::vector<std::string>& arguments, const std::string& sStdin = "",
                   const std::vector<std::string>& prefix = {}) const;
    // The same started, not waited for: its pid, -1 when it did not start. Its standard
    // output and error go to files unless nOutput names a descriptor for both.
    pid_t StartKirvo(const std::vector<std::string>& arguments, const std::string& sStdin = "",
                     int nOutput = -1) const;
    // Waits at most nSeconds for that kirvo, then kills it (nExit -1, and
    // nSignal SIGKILL).
    KirvoRun WaitKirvo(pid_t nPid, int nSeconds = 300) const;

    const std::string& Root() const { return m_sRoot; }
    const std::string& Devices() const { return m_sDevices; }
    const std::string& State() const { return m_sState; }
    const std::string& Work() const { return m_sWork; }
    std::string Log() const;
    // The one volume socket's name, "Volume{...}".
    std::string VolumeDevice() const;

private:
    pid_t Spawn(const std::vector<std::string>& arguments, const std::string& sStdin,
                const std::vector<std::string>& prefix, int nOutput) const;
    std::string m_sRoot, m_sDevices, m_sState, m_sWork, m_sLogPath;
    std::optional<kirvo_cli::Service> m_service;
};

// How many times the bytes occur in the readable memory of the process (/proc/PID/mem).
std::size_t CountInMemory(pid_t nPid, const std::string& sBytes);

// A running conversion as the progress query reports it.
struct Figures {
    std::uint64_t nEntriesDone, nEntriesTotal, nBytesDone, nBytesTotal;
    std::string sPath;
    int nPhase; // 1 copying, 4 removing the old tree, ...
};

// One progress query on its own connection: the first conversion it reports.
std::optional<Figures> AskProgress(const StandinFixture& standin);

// IOCTL_ADD_KEY of key 1 with the key string, as the library frames it.
std::vector<std::uint8_t> AddKeyFrame(const std::string& sKey);

// The folder requests' codes, for FolderFrame.
inline constexpr const char* kCover = "04C00083";
inline constexpr const char* kUncover = "08C00083";
inline constexpr const char* kAccessTest = "2CC00083";

// A folder request frame as the library builds it, the folder given in ASCII.
std::vector<std::uint8_t> FolderFrame(const char* pszCode, const std::string& sFolder);

// What a test of torbixd asks through kirvo: its own torbixd, paths in its work folder,
// kirvo runs that must succeed, and a folder's AccessTest code. Fixtures derive from it.
class KirvoSession {
protected:
    std::string Path(const std::string& sBelow) const { return standin.Work() + "/" + sBelow; }
    KirvoRun Kirvo(const std::vector<std::string>& arguments,
                   const std::string& sStdin = "") const {
        return standin.Kirvo(arguments, sStdin);
    }
    // A failure of the test when kirvo does not exit 0.
    void Run(const std::vector<std::string>& arguments, const std::string& sStdin = "") const;
    // 0 covered and open, 1 locked, 2 not covered; -1 when kirvo gives no answer.
    int Status(const std::string& sBelow) const;

    StandinFixture standin;
};

} // namespace standin_test
