#pragma once

#include <cstdint>

namespace velto {

// Why a capture stream could not start or stopped by itself. The first two can be retried
// (capture looks at the displays again); the others end capture.
namespace CaptureStopCode {
// The display is no longer there, or no longer where it was.
inline constexpr std::int64_t displayGone = -3815;
// The monitor list could not be read.
inline constexpr std::int64_t monitorListUnavailable = -3814;
// The connection to the X server is lost.
inline constexpr std::int64_t connectionLost = -3820;
// Any other failure of the stream (out of memory, a missing extension, ...).
inline constexpr std::int64_t fatal = -3821;
}  // namespace CaptureStopCode

}  // namespace velto
