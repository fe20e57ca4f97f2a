/*
 * Replaces the platform's displays, picture streams and sound streams with objects that a test
 * steers from outside. A backend hands each stream to the code under test and keeps its own record
 * of it, so the test can find it later, push samples or stop codes through the handlers it was
 * made with, and make starts and stops fail. Listings and sound starts first pass a gate: the test
 * holds it, waits until a caller has arrived, acts, then releases it. Mutexes and atomics guard
 * what the test and the code under test share, and handlers are called with no lock held.
 */
#pragma once
// Stand-ins for the platform under capture: displays and picture streams that the test drives.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoCore/Capture/CaptureStopCode.h"
#include "support/EngineLoop.h"
#include "support/HeldGate.h"
#include "VeltoHost/Capture/BlockingWork.h"
#include "VeltoHost/Capture/DisplayAudioStream.h"
#include "VeltoHost/Capture/ScreenCaptureBackend.h"

namespace velto::host::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An upper bound and not a delay: a wait that succeeds ends early, so only a failing test spends
// the whole time.
inline constexpr auto deadline = std::chrono::seconds(20);

// Polls `done` until it holds or the deadline passes.
template <class Predicate>
bool eventually(Predicate done) {
    auto until = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that comes true during the last sleep still
    // counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The desktop rectangle has the same size as the pixels, so the scale is 1. With x = 1920 and the
// default width the display spans 1920 to 3840, right beside one placed at 0.
inline CaptureDisplay testDisplay(std::uint32_t id, bool isMain, double x, std::int64_t width = 1920,
                                  std::int64_t height = 1080) {
    return CaptureDisplay{id, width, height, isMain,
                          DesktopRect{x, 0, static_cast<double>(width), static_cast<double>(height)}};
}

// Displays and streams the test controls.
class FakeScreenBackend final : public ScreenCaptureBackend {
public:
    class Stream final : public ScreenStream {
    public:
        // Keeps a plain reference to the backend, which therefore has to outlive its streams.
        Stream(FakeScreenBackend& owner, CaptureDisplay display, SampleHandler onSample, StopHandler onStop)
            : display(std::move(display)), owner_(owner), onSample_(std::move(onSample)), onStop_(std::move(onStop)) {}
        void start() override {
            // Asks the backend before taking the stream's own mutex, so the two locks are not
            // nested. A refused start leaves `running` as it was.
            auto code = owner_.startFailure(display.id);
            if (code) throw CaptureStreamError(*code, "start refused");
            std::lock_guard guard(mutex_);
            running = true;
        }
        void stop() override {
            std::lock_guard guard(mutex_);
            running = false;
            // Both flags change before the throw, so a refused stop still counts as a stop and
            // later samples are dropped.
            stoppedOnce = true;
            if (owner_.failStops) throw CaptureStreamError(CaptureStopCode::fatal, "stop refused");
        }
        void emit(CaptureSample sample) {
            // isRunning has let go of the mutex by the time the handler runs, so the handler may
            // stop this stream without deadlocking.
            if (isRunning() && onSample_) onSample_(std::move(sample));
        }
        // Silences the stream for good towards its stop handler, and stops samples by clearing
        // `running`.
        void detach() {
            std::lock_guard guard(mutex_);
            running = false;
            detached_ = true;
        }
        void emitFrame(bool complete = true) {
            CaptureSample sample;
            sample.imageBuffer = transport::PixelBuffer::allocate(transport::PixelBuffer::Format::i420, 2, 2);
            sample.complete = complete;
            emit(std::move(sample));
        }
        void stopWith(std::int64_t code) {
            {
                // The lock ends with this block, before the handler is called. `running` is
                // neither checked nor changed: a stop code may arrive at a moment when the stream
                // has not started.
                std::lock_guard guard(mutex_);
                if (detached_) return;
            }
            if (onStop_) onStop_(code);
        }
        bool isRunning() {
            std::lock_guard guard(mutex_);
            return running;
        }

        const CaptureDisplay display;
        bool running = false;
        bool stoppedOnce = false;

    private:
        FakeScreenBackend& owner_;
        SampleHandler onSample_;
        StopHandler onStop_;
        std::mutex mutex_;
        bool detached_ = false;
    };

    // What the capturer owns; the stream itself stays with the backend.
    class Handle final : public ScreenStream {
    public:
        explicit Handle(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
        // The backend's list keeps the stream alive, so the test's pointers stay valid, but the
        // handlers may refer to an owner that is going away and must not be called after this.
        ~Handle() override { stream_->detach(); }
        void start() override { stream_->start(); }
        void stop() override { stream_->stop(); }

    private:
        std::shared_ptr<Stream> stream_;
    };

    // Until this is called the list is nullopt, which is not the same as an empty list; either is
    // passed on as it stands.
    void setDisplays(std::optional<std::vector<CaptureDisplay>> displays) {
        std::lock_guard guard(mutex_);
        displays_ = std::move(displays);
    }
    // With a code, each later start of that display throws it until a call with nullopt clears it.
    // Streams already running are not touched.
    void failStart(std::uint32_t id, std::optional<std::int64_t> code) {
        std::lock_guard guard(mutex_);
        if (code) startFailures_[id] = *code;
        else startFailures_.erase(id);
    }
    // Holds every display listing until released; lets a test act while a start waits.
    void holdListings() { listings_.hold(); }
    void releaseListings() { listings_.release(); }
    // Returns once a listing has reached the gate, so the test knows the start is under way before
    // it acts.
    bool waitForHeldListing() { return listings_.waitUntilWaiting(deadline); }

    // The list without waiting for a release: what the supervisor's provider sees.
    std::optional<std::vector<CaptureDisplay>> currentDisplays() {
        std::lock_guard guard(mutex_);
        return displays_;
    }

    // Capturer starts list through here, and wait while listings are held.
    std::optional<std::vector<CaptureDisplay>> shareableDisplays() override {
        // The gate comes before the mutex: waiting with the mutex held would block setDisplays.
        // The list is read after the release, so a change made during the hold is what the caller
        // gets.
        listings_.pass();
        std::lock_guard guard(mutex_);
        return displays_;
    }
    std::unique_ptr<ScreenStream> makeStream(const CaptureDisplay& display, const ScreenStreamConfiguration& configuration,
                                             ScreenStream::SampleHandler onSample,
                                             ScreenStream::StopHandler onStop) override {
        auto stream = std::make_shared<Stream>(*this, display, std::move(onSample), std::move(onStop));
        std::lock_guard guard(mutex_);
        // Stream and configuration are added under one lock and never removed, so the same index
        // in both lists belongs to the same call.
        streams_.push_back(stream);
        configurations_.push_back(configuration);
        return std::make_unique<Handle>(stream);
    }
    // A ratio of one to one, so converting by it leaves the numbers unchanged.
    std::pair<std::uint32_t, std::uint32_t> timebase() const override { return {1, 1}; }

    std::optional<std::int64_t> startFailure(std::uint32_t id) {
        std::lock_guard guard(mutex_);
        auto found = startFailures_.find(id);
        if (found == startFailures_.end()) return std::nullopt;
        return found->second;
    }
    // Every stream made so far; the backend keeps them for the test.
    std::vector<Stream*> streams() {
        std::lock_guard guard(mutex_);
        std::vector<Stream*> result;
        for (const auto& s : streams_) result.push_back(s.get());
        return result;
    }
    Stream* lastStream() {
        std::lock_guard guard(mutex_);
        return streams_.empty() ? nullptr : streams_.back().get();
    }
    std::size_t streamCount() {
        std::lock_guard guard(mutex_);
        return streams_.size();
    }
    std::vector<ScreenStreamConfiguration> configurations() {
        std::lock_guard guard(mutex_);
        return configurations_;
    }

    std::atomic<bool> failStops = false;

private:
    std::mutex mutex_;
    std::optional<std::vector<CaptureDisplay>> displays_;
    std::map<std::uint32_t, std::int64_t> startFailures_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::vector<ScreenStreamConfiguration> configurations_;
    HeldGate listings_;
};

// The samples are not zero, so they can be told from silence.
inline std::shared_ptr<CapturedAudioBuffer> soundBuffer() {
    auto buffer = std::make_shared<CapturedAudioBuffer>();
    buffer->samples.assign(960, 7);
    return buffer;
}

// Sound streams the test controls: starts can fail or wait, stops can fail.
class FakeAudioBackend final : public DisplayAudioBackend {
public:
    struct Record {
        std::shared_ptr<DisplayAudioOutput> output;
        bool started = false;
        bool stopped = false;
    };

    class Stream final : public DisplayAudioStream {
    public:
        // Holds an index and not a reference to its record, since the vector may move its records
        // when another stream is added.
        Stream(FakeAudioBackend& owner, std::size_t index) : owner_(owner), index_(index) {}
        asio::awaitable<void> start() override {
            // The gate blocks its thread, so the wait goes through runBlocking and is awaited here
            // instead of being made inside the coroutine.
            auto blocking = runBlocking([this] { owner_.waitWhileHeld(); });
            co_await std::move(blocking);
            // A countdown: with 2, the next two starts throw and the third succeeds. A failed
            // start leaves `started` false in its record.
            if (owner_.failStarts > 0) {
                --owner_.failStarts;
                throw std::runtime_error("no sound server");
            }
            owner_.update([&](Record& r) { r.started = true; }, index_);
        }
        asio::awaitable<void> stop() override {
            // Recorded before the possible throw, so a test sees the attempt even when the stop is
            // refused.
            owner_.update([&](Record& r) { r.stopped = true; }, index_);
            if (owner_.failStops) throw std::runtime_error("stop refused");
            co_return;
        }

    private:
        FakeAudioBackend& owner_;
        std::size_t index_;
    };

    asio::awaitable<std::unique_ptr<DisplayAudioStream>> makeStream(std::shared_ptr<DisplayAudioOutput> output) override {
        // Nothing is awaited while the lock is held. The index is taken after the push, so the
        // first stream gets 0.
        std::lock_guard guard(mutex_);
        records_.push_back({std::move(output)});
        co_return std::make_unique<Stream>(*this, records_.size() - 1);
    }
    std::unique_ptr<DisplayAudioApplicationsObservation> observeApplications(std::function<void()> onChange) override {
        std::lock_guard guard(mutex_);
        onChange_ = std::move(onChange);
        return std::make_unique<DisplayAudioApplicationsObservation>();
    }

    void update(const std::function<void(Record&)>& change, std::size_t index) {
        // The change runs under the mutex, so it must not call back into a method that locks this
        // backend.
        std::lock_guard guard(mutex_);
        change(records_.at(index));
    }
    std::vector<Record> records() {
        std::lock_guard guard(mutex_);
        return records_;
    }
    void changeApplications() {
        std::function<void()> onChange;
        {
            std::lock_guard guard(mutex_);
            // Copied out and called after the lock is released, so the handler may make streams or
            // read the records. Without an observer nothing happens.
            onChange = onChange_;
        }
        if (onChange) onChange();
    }
    void hold() { starts_.hold(); }
    void release() { starts_.release(); }
    bool waitForHeldStart() { return starts_.waitUntilWaiting(deadline); }
    void waitWhileHeld() { starts_.pass(); }

    std::atomic<int> failStarts = 0;
    std::atomic<bool> failStops = false;

private:
    std::mutex mutex_;
    std::vector<Record> records_;
    std::function<void()> onChange_;
    HeldGate starts_;
};

}  // namespace velto::host::testing
