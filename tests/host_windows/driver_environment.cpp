/*
 * Starts one driver service before the first test and stops it after the last, while
 * DriverTest::SetUp clears the loaded keys before each of its tests and Torbix() lends out that
 * same service.
 */
#include "driver_environment.h"

#include "capture.h"
#include "kirvo_exports.h"

#include <optional>
#include <stdexcept>

namespace kirvo::test {
namespace {

std::optional<DriverService> g_service;

class DriverEnvironment : public testing::Environment {
public:
    void SetUp() override {
        g_service.emplace(L"torbix");
        g_service->Start();
    }
    void TearDown() override {
        // Stopped, so that no later program of the run finds a control device.
        g_service->Stop();
        g_service.reset();
    }
};

// Registered during static initialisation, ahead of RUN_ALL_TESTS; googletest owns the object and
// deletes it.
[[maybe_unused]] const auto* const g_pEnvironment =
    testing::AddGlobalTestEnvironment(new DriverEnvironment);

} // namespace

DriverService& Torbix() {
    if (!g_service) {
        throw std::logic_error("torbix is not installed");
    }
    return *g_service;
}

void DriverTest::SetUp() {
    ASSERT_TRUE(g_service.has_value());
    CaptureStdoutBytes([] { Kirvo().DeleteAllKeys(); });
}

} // namespace kirvo::test
