#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velto::host {

// Keeps the computer from suspending by itself while the user is idle, without standing in the
// way of a suspend the user asks for. Main thread.
class ReachabilityPowerBackend {
public:
    virtual ~ReachabilityPowerBackend() = default;
    // The held assertion's identifier; none when the system refused.
    virtual std::optional<std::uint32_t> createAssertion() = 0;
    // Whether the release went through; a failed one is tried again later.
    virtual bool releaseAssertion(std::uint32_t id) = 0;
};

// Reports changes of the power source while it lives; dropping it stops the reports. The
// callback may run on any thread.
class PowerSourceNotification {
public:
    virtual ~PowerSourceNotification() = default;
};

// Starts reports of power-source changes to `changed`; none when changes cannot be observed.
using MakePowerSourceNotification =
    std::function<std::unique_ptr<PowerSourceNotification>(std::function<void()> changed)>;

}  // namespace velto::host
