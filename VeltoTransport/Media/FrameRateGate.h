#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace velto::transport {

// Thins screen frames to the rate the encoder wants without losing those that come at about
// that rate. Capture already paces at the policy's rate on its own clock, so a strict limit at
// that same rate drops a frame whenever that clock runs a little fast or catches up after a
// stall. The gate is a bucket of frames filled at `slack` times the wanted rate that holds up to
// `burst` of it: only a capture faster than the wanted rate (an encoder that degrades) is held
// to it.
class FrameRateGate {
  public:
    static constexpr double slack = 1.1;
    static constexpr std::chrono::milliseconds burst{250};

    // Frames per second; std::nullopt lets every frame through, 0 none.
    void setWantedRate(std::optional<double> framesPerSecond);
    // Whether the frame stamped `stampNs` (on one clock, not decreasing) may pass.
    bool admit(std::int64_t stampNs);

  private:
    std::optional<double> wanted_;
    double frames_ = std::numeric_limits<double>::infinity();
    std::optional<std::int64_t> last_;
};

}  // namespace velto::transport
