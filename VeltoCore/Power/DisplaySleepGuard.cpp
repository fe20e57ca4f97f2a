/*
 * Turns changes in the set of live tokens into jobs that one worker thread runs in order. A token
 * change and the job it implies happen under the same lock, so the queue order matches the order
 * of the changes. The mutex also guards the held assertion, which the worker sets and other
 * threads may read.
 */
#include "VeltoCore/Power/DisplaySleepGuard.h"

#include <future>

namespace velto {

// The worker member is declared last, so the mutex, queue and flags it uses exist before the
// thread starts.
DisplaySleepGuard::DisplaySleepGuard(std::shared_ptr<PowerAssertionBackend> backend, std::string reason)
    : backend_(std::move(backend)), reason_(std::move(reason)), worker_([this] { runWorker(); }) {}

DisplaySleepGuard::~DisplaySleepGuard() {
    {
        std::lock_guard lock(mutex_);
        live_.clear();
        // Queued in the same locked step that sets stopping_; the worker exits only on an empty
        // queue, so this release still runs before the join returns.
        enqueueLocked(Step::release);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

DisplaySleepToken DisplaySleepGuard::acquire() {
    std::lock_guard lock(mutex_);
    enqueueLocked(Step::acquire);
    auto id = ++nextID_;
    live_.insert(id);
    return DisplaySleepToken{id};
}

void DisplaySleepGuard::release(DisplaySleepToken token) {
    std::lock_guard lock(mutex_);
    // With tokens 1 and 2 live, releasing 1 queues nothing and releasing 2 queues the release.
    // Releasing 2 again erases nothing, so no second job follows.
    if (live_.erase(token.id) == 1 && live_.empty()) enqueueLocked(Step::release);
}

void DisplaySleepGuard::releaseAll() {
    std::lock_guard lock(mutex_);
    live_.clear();
    // Queued even when no token was live; performRelease does nothing if no assertion is held.
    enqueueLocked(Step::release);
}

int DisplaySleepGuard::activeSessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(live_.size());
}

std::optional<std::uint32_t> DisplaySleepGuard::assertion() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void DisplaySleepGuard::afterPendingCalls(std::function<void()> done) {
    std::lock_guard lock(mutex_);
    enqueueLocked(std::move(done));
}

bool DisplaySleepGuard::waitIdle(std::chrono::milliseconds deadline) {
    // Shared with the queued job, because after a timeout the job still runs and sets the promise
    // when this call has already returned. Called from a job on the worker, this can only time
    // out, since the worker cannot reach its own marker.
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    afterPendingCalls([reached] { reached->set_value(); });
    return future.wait_for(deadline) == std::future_status::ready;
}

void DisplaySleepGuard::enqueueLocked(Step step) {
    enqueueLocked([this, step] { step == Step::acquire ? performAcquire() : performRelease(); });
}

void DisplaySleepGuard::enqueueLocked(std::function<void()> job) {
    queue_.push_back(std::move(job));
    wake_.notify_one();
}

void DisplaySleepGuard::runWorker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // Checked instead of stopping_, so jobs left in the queue are finished before the thread
        // ends.
        if (queue_.empty()) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // Jobs take the mutex themselves and it is not recursive, so running one with the lock
        // held would deadlock.
        lock.unlock();
        job();
        lock.lock();
    }
}

// Worker thread only.
void DisplaySleepGuard::performAcquire() {
    auto activity = backend_->declareUserActivity(reason_);
    bool holds;
    {
        std::lock_guard lock(mutex_);
        holds = held_.has_value();
    }
    if (!holds) {
        auto created = backend_->createAssertion(reason_);
        std::lock_guard lock(mutex_);
        // A refused request stores an empty value, which is what makes the next acquire try again.
        held_ = created;
    }
    // The declaration is a one-time nudge, not held.
    if (activity) backend_->releaseUserActivity(*activity);
}

// Worker thread only. A failed release is logged by the backend; the assertion is forgotten
// all the same.
void DisplaySleepGuard::performRelease() {
    std::optional<std::uint32_t> held;
    {
        std::lock_guard lock(mutex_);
        held = held_;
    }
    if (!held) return;
    // held_ is cleared only after the backend returns, so assertion() still reports the old
    // identifier during the call.
    backend_->releaseAssertion(*held);
    std::lock_guard lock(mutex_);
    held_.reset();
}

}  // namespace velto
