#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velto {

// CLOCK_BOOTTIME: keeps counting while the machine sleeps.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// What timers read, so tests can drive time by hand. `C` is BootClock where time must count
// through sleep, std::chrono::steady_clock where it is uptime.
template <class C>
class ClockSource {
public:
    using time_point = typename C::time_point;
    using duration = typename C::duration;
    virtual ~ClockSource() = default;
    virtual time_point now() const = 0;
};

template <class C>
class SystemClockSource final : public ClockSource<C> {
public:
    typename C::time_point now() const override { return C::now(); }
};

// Time stands still until a test moves it.
template <class C>
class ManualClockSource final : public ClockSource<C> {
public:
    explicit ManualClockSource(typename C::time_point start = typename C::time_point{}) : ticks_(start.time_since_epoch().count()) {}
    typename C::time_point now() const override {
        return typename C::time_point(typename C::duration(ticks_.load()));
    }
    void advance(typename C::duration by) { ticks_ += by.count(); }
    void set(typename C::time_point to) { ticks_ = to.time_since_epoch().count(); }

private:
    std::atomic<typename C::rep> ticks_;
};

using BootClockSource = ClockSource<BootClock>;
using UptimeClockSource = ClockSource<std::chrono::steady_clock>;
using ManualBootClock = ManualClockSource<BootClock>;
using ManualUptimeClock = ManualClockSource<std::chrono::steady_clock>;

// The process-wide real boot clock.
BootClockSource& systemBootClock();

}  // namespace velto
