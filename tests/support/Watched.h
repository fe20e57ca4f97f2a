#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velto {

// A value that threads change and tests wait on, each wait bounded by `within`.
template <class State>
class Watched {
public:
    template <class Change>
    void update(Change change) {
        {
            std::lock_guard guard(mutex_);
            change(state_);
        }
        changed_.notify_all();
    }
    bool waitFor(const std::function<bool(const State&)>& done, std::chrono::nanoseconds within) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, within, [&] { return done(state_); });
    }
    State snapshot() {
        std::lock_guard guard(mutex_);
        return state_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
};

}  // namespace velto
