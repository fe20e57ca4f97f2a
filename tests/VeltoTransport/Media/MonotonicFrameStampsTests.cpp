// Capture's presentation times as the stamps the engine accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "VeltoTransport/Media/MonotonicFrameStamps.h"

namespace velto::transport {
namespace {

// Feeds MonotonicFrameStamps pairs of a capture time and the current monotonic time, in
// nanoseconds, and checks the stamp that comes back. Stamps depend on those before them, so each
// case starts with a new object and makes its pushes in order. The second test mixes in repeats,
// which take only the current time.
constexpr std::int64_t ms = 1'000'000;

// `given` may be on a clock of its own; `now` and `expected` are on the monotonic one.
struct Push {
    std::int64_t given;
    std::int64_t now;
    std::int64_t expected;
};

TEST(MonotonicFrameStampsTest, StampsStayOnTheMonotonicClockAndAdvanceByAMillisecond) {
    struct Case {
        const char* name;
        std::vector<Push> pushes;
    };
    const std::int64_t t = 5'000 * ms;
    // A moved stamp also sets the offset for later pushes. After the late frame becomes t + 2000
    // ms, the next is given 16 ms later and so expects t + 2016 ms, not its `now` of t + 2017 ms.
    const Case cases[] = {
        {"capture's own times pass unchanged", {{t, t + 2 * ms, t}, {t + 16 * ms, t + 18 * ms, t + 16 * ms}}},
        {"a stamp that does not advance is moved just past the one before",
         {{t, t, t}, {t, t + 1 * ms, t + 1 * ms}, {t + ms / 2, t + 2 * ms, t + 2 * ms}, {t - 5 * ms, t + 3 * ms, t + 3 * ms}}},
        {"a capture that starts over at zero keeps its spacing from now on",
         {{t, t, t}, {0, t + 16 * ms, t + 16 * ms}, {16 * ms, t + 33 * ms, t + 32 * ms}, {32 * ms, t + 49 * ms, t + 48 * ms}}},
        {"stamps of a clock ahead of the monotonic one are moved onto it",
         {{t + 3'600'000 * ms, t, t}, {t + 3'600'016 * ms, t + 17 * ms, t + 16 * ms}}},
        {"a frame that waited longer than the allowed lag is stamped now",
         {{t, t, t}, {t + 16 * ms, t + 2'000 * ms, t + 2'000 * ms}, {t + 32 * ms, t + 2'017 * ms, t + 2'016 * ms}}},
        {"extreme values do not overflow",
         {{std::numeric_limits<std::int64_t>::max(), t, t}, {std::numeric_limits<std::int64_t>::min(), t + ms / 2, t + ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonotonicFrameStamps stamps;
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            EXPECT_EQ(stamps.stamp(c.pushes[i].given, c.pushes[i].now), c.pushes[i].expected) << "push " << i;
        }
    }
}

TEST(MonotonicFrameStampsTest, ARepeatIsStampedNowAndLeavesCaptureTimesAlone) {
    const std::int64_t t = 9'000 * ms;
    MonotonicFrameStamps stamps;
    EXPECT_EQ(stamps.stamp(100 * ms, t), t);  // capture on its own clock, 100 ms at t
    EXPECT_EQ(stamps.repeat(t), t + ms);      // never the same stamp twice
    EXPECT_EQ(stamps.repeat(t + 250 * ms), t + 250 * ms);
    // The first push's offset still holds: 400 ms is 300 ms after 100 ms, hence t + 300 ms despite
    // the repeats.
    EXPECT_EQ(stamps.stamp(400 * ms, t + 301 * ms), t + 300 * ms);
}

}  // namespace
}  // namespace velto::transport
