#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "VeltoCore/Power/DisplaySleepToken.h"
#include "VeltoCore/Power/PowerAssertionBackend.h"

namespace velto {

// Keeps the display awake while at least one session streams: one token per streaming
// session, one display assertion for all of them, and a user-activity nudge (which wakes the
// display) at every acquire. Callable from any thread.
//
// The token bookkeeping is decided under the guard's lock; the backend calls it implies run
// afterwards, in the order decided, on the guard's own serial worker thread. No lock is held
// across a backend call, and the worker alone knows the held assertion, so there are never two
// assertions and never a double release.
class DisplaySleepGuard {
public:
    DisplaySleepGuard(std::shared_ptr<PowerAssertionBackend> backend, std::string reason);
    // Runs what is queued, gives back a still-held assertion and stops the worker.
    ~DisplaySleepGuard();
    DisplaySleepGuard(const DisplaySleepGuard&) = delete;
    DisplaySleepGuard& operator=(const DisplaySleepGuard&) = delete;

    // Token ids start at 1 and are never reused. The token is given even when the system
    // refuses the assertion; the next acquire asks again.
    DisplaySleepToken acquire();
    // A token that is not live (given back already, or dropped by releaseAll) changes nothing.
    void release(DisplaySleepToken token);
    // Forgets every token and gives the assertion back; used when the host service stops.
    void releaseAll();
    int activeSessions() const;

    const std::string& reason() const { return reason_; }
    // The display assertion the worker holds at this moment.
    std::optional<std::uint32_t> assertion() const;

    // Runs `done` on the worker once every backend call queued before it has run.
    void afterPendingCalls(std::function<void()> done);
    // Blocks until every backend call queued so far has run; false when `deadline` passed first.
    bool waitIdle(std::chrono::milliseconds deadline);

private:
    enum class Step { acquire, release };

    void enqueueLocked(Step step);
    void enqueueLocked(std::function<void()> job);
    void runWorker();
    void performAcquire();
    void performRelease();

    std::shared_ptr<PowerAssertionBackend> backend_;
    std::string reason_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t nextID_ = 0;
    std::set<std::uint64_t> live_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Written by the worker only, after each backend call returns.
    std::optional<std::uint32_t> held_;
    std::thread worker_;
};

}  // namespace velto
