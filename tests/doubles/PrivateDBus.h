#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace velto::testing {

// A dbus-daemon of the test's own, so parallel tests never share names on one bus. Stopped by
// its process id when dropped.
class PrivateDBus {
public:
    // None when no dbus-daemon can be started; `whyNot` then says why (for GTEST_SKIP).
    static std::unique_ptr<PrivateDBus> start(std::string* whyNot);
    ~PrivateDBus();
    PrivateDBus(const PrivateDBus&) = delete;
    PrivateDBus& operator=(const PrivateDBus&) = delete;

    const std::string& address() const { return address_; }

private:
    PrivateDBus(pid_t pid, std::string folder, std::string address)
        : pid_(pid), folder_(std::move(folder)), address_(std::move(address)) {}
    pid_t pid_;
    std::string folder_;
    std::string address_;
};

}  // namespace velto::testing
