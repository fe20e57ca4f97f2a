#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// How the display sleep guard talks to the system's power management. Calls may block for a
// short, bounded time (a bus round trip); the guard makes them one at a time on its own serial
// worker, never under a lock.
class PowerAssertionBackend {
public:
    virtual ~PowerAssertionBackend() = default;

    // Keeps the display from sleeping while the user is idle; none when the system refused.
    virtual std::optional<std::uint32_t> createAssertion(std::string_view reason) = 0;
    virtual void releaseAssertion(std::uint32_t assertion) = 0;
    // Wakes the display and restarts its idle timer; none when the system refused.
    virtual std::optional<std::uint32_t> declareUserActivity(std::string_view reason) = 0;
    virtual void releaseUserActivity(std::uint32_t activity) = 0;
};

}  // namespace velto
