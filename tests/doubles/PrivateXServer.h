#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace velto::testing {

// An Xvfb of the test's own, for tests that change server-wide state (screen saver, DPMS)
// that would disturb other tests on the shared display. Stopped by its process id when dropped.
class PrivateXServer {
public:
    // None when Xvfb cannot be started; `whyNot` then says why (for GTEST_SKIP). `screen` is
    // Xvfb's WIDTHxHEIGHTxDEPTH.
    static std::unique_ptr<PrivateXServer> start(std::string* whyNot, const std::string& screen = "640x480x24");
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }
    // Its process id (a test may stop and continue it to freeze the display).
    pid_t pid() const { return pid_; }

private:
    PrivateXServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

}  // namespace velto::testing
