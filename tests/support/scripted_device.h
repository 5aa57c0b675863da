// A device that a test scripts: it records each request and answers with the replies
// (or failures) the test queued. On Linux it is a socket in the device directory; other
// platforms provide their own under the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kirvo::test {

struct DeviceAnswer {
    std::uint32_t nStatus = 0; // 0 success, else the error the call fails with
    std::vector<std::uint8_t> reply;
    // The reply bytes are the whole raw frame, sent as they are; then the device hangs up.
    bool bRawFrame = false;
    // Keep-alive frames sent before the answer, one a second, as a device working long.
    int nKeepAlives = 0;
    // The request is read and never answered; the connection stays open.
    bool bSilent = false;
};

struct RecordedRequest {
    std::uint32_t nCode;
    std::vector<std::uint8_t> input;
    std::uint32_t nCapacity;
};

class ScriptedDevice {
public:
    // Serves the device \\.\NAME until destroyed.
    explicit ScriptedDevice(const std::string& name);
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // Queues the answer to the next request; with none queued a request fails with 1.
    void Answer(DeviceAnswer answer);
    std::vector<RecordedRequest> Requests() const;
    // Connections accepted so far, and those of them the client has not closed.
    int Opened() const;
    int OpenNow() const;

    struct State;

private:
    std::unique_ptr<State> m_pState;
};

} // namespace kirvo::test
