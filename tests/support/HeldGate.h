#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velto {

// A point that work passes through, which a test can close to keep the work waiting there
// while it acts, and open again.
class HeldGate {
public:
    void hold() {
        std::lock_guard guard(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Whether some work waits at the gate before `within` passes.
    bool waitUntilWaiting(std::chrono::nanoseconds within) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, within, [&] { return waiting_ > 0; });
    }
    // Returns once the gate is open.
    void pass() {
        std::unique_lock guard(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !held_; });
        --waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace velto
