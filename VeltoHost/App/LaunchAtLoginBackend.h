#pragma once

#include <stdexcept>
#include <string>

namespace velto::host {

// Where the host's start at login is registered.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// The desktop's list of programs started at login. Main thread; calls are synchronous.
class LaunchAtLoginBackend {
public:
    // A change the desktop refused; the text is for the log only.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~LaunchAtLoginBackend() = default;
    virtual LoginItemStatus status() = 0;
    // Both throw Failure.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace velto::host
