/*
 * Runs a sampling loop on its own strand: sleep, read the encoder sample and the capture size,
 * judge them, hand the verdict to the main thread, and log it if it changed. The loop's state
 * lives in a shared object that the running task also holds, so it does not depend on the
 * monitor's lifetime. Stopping sets a flag, cuts the sleep short and waits for the task's
 * completion handler to signal the end.
 */
#include "VeltoHost/Diagnostics/VideoPathMonitor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/StrandCall.h"
#include "VeltoHost/Diagnostics/HostDiagnostics.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

const Log videoLog(logsubsystem::host, "video");

}  // namespace

struct VideoPathMonitor::Loop : std::enable_shared_from_this<Loop> {
    Loop(const UUID& id, Sources s, HostDiagnostics& d, asio::any_io_executor main, asio::any_io_executor executor,
         Options o)
        : sessionID(id),
          sources(std::move(s)),
          diagnostics(d),
          mainExecutor(std::move(main)),
          strand(asio::make_strand(executor)),
          options(std::move(o)),
          finished(BoundedStream<bool>::make(StreamBuffering::keepOldest(1))) {
        if (!options.sleeper) options.sleeper = &SystemTaskSleeper::shared();
    }

    UUID sessionID;
    Sources sources;
    HostDiagnostics& diagnostics;
    asio::any_io_executor mainExecutor;
    asio::strand<asio::any_io_executor> strand;
    Options options;
    std::shared_ptr<CancellableTask> task;
    std::atomic<bool> cancelled{false};
    // The lasting record of the end. The stream below only wakes a waiter, and its one value is
    // gone once read.
    std::atomic<bool> ended{false};
    std::pair<BoundedStream<bool>, BoundedStream<bool>::Continuation> finished;

    // Coroutine parameters, not lambda captures, carry the values across the hop.
    static Awaitable<void> store(HostDiagnostics& diagnostics, VideoPathVerdict verdict, UUID sessionID) {
        diagnostics.setVideoPath(verdict, sessionID);
        co_return;
    }

    Awaitable<void> publish(VideoPathVerdict verdict) {
        // The verdict and identifier are captured by value; the diagnostics object is captured by
        // reference and has to outlive the hop.
        auto storing = callOn(mainExecutor, [&diagnostics = diagnostics, verdict = std::move(verdict), id = sessionID] {
            return store(diagnostics, verdict, id);
        });
        co_await std::move(storing);
    }

    Awaitable<void> run() {
        // Cancellation reaches only the sleep: the hops to the peer, the capture and the main
        // thread run to their end (a cancellation crossing executors would race their
        // completion), and the flag is checked around them.
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await publish(VideoPathVerdict::pending());
        // Matches what was just published, so a first result that is still pending is not logged.
        auto last = VideoPathVerdict::pending();
        std::optional<OutputSize> lastSize;
        for (;;) {
            if (cancelled.load()) co_return;
            // Cancellation is let in for the sleep alone and shut out again before the next hop.
            co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
            try {
                co_await options.sleeper->sleep(options.interval);
            } catch (const boost::system::system_error&) {
                // A sleep cut short by the stop is no error; the flag says what to do.
            }
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            // Tells a sleep that ran its course from one ended by a stop, since both arrive here.
            if (cancelled.load()) co_return;

            auto sample = co_await sources.sampleVideoPath();
            auto size = co_await sources.outputSize();
            auto width = static_cast<std::int64_t>(size.width);
            auto height = static_cast<std::int64_t>(size.height);
            // A verdict needs the same size twice in a row, except on the first round. Going from
            // 1920x1080 to 1280x720 gives one pending round, and the next round at 1280x720 is
            // evaluated. A start from 0x0 also costs one pending round after the size appears.
            bool steady = !lastSize || *lastSize == size;
            auto verdict = size.width > 0 && size.height > 0 && steady
                               ? VideoPathCheck::evaluate(sample, width, height, options.sizePolicy,
                                                          options.hardwareEncoderName)
                               : VideoPathVerdict::pending();

            // A stop during the two reads discards this round's verdict. Once publishing has begun
            // it runs to its end, and stop waits for it.
            if (cancelled.load()) co_return;
            co_await publish(verdict);
            // Publishing happens every round, logging only on a change, so a steady state does not
            // fill the log.
            if (verdict != last) {
                auto line = logLine(sample, width, height, verdict);
                verdict.asFaulted() ? videoLog.fault(line) : videoLog.info(line);
            }
            last = std::move(verdict);
            // Stored even when the round was pending; otherwise a new size would never count as
            // steady.
            lastSize = size;
        }
    }
};

VideoPathMonitor::VideoPathMonitor(const UUID& sessionID, Sources sources, HostDiagnostics& diagnostics,
                                   asio::any_io_executor mainExecutor, asio::any_io_executor executor, Options options)
    : loop_(std::make_shared<Loop>(sessionID, std::move(sources), diagnostics, std::move(mainExecutor),
                                   std::move(executor), std::move(options))) {
    // The lambdas hold this copy rather than the monitor, which may be destroyed while the loop
    // still runs.
    auto loop = loop_;
    loop->task = CancellableTask::spawn(
        loop->strand, [loop] { return loop->run(); },
        [loop](std::exception_ptr failure) {
            if (failure) videoLog.error("video path monitor ended by an error");
            // Set before the stream is signalled, so a waiter that wakes finds it true. A failed
            // loop passes here as well, which keeps stop from waiting forever.
            loop->ended = true;
            loop->finished.second.yield(true);
            loop->finished.second.finish();
        });
}

VideoPathMonitor::~VideoPathMonitor() = default;

VideoPathMonitor::Awaitable<void> VideoPathMonitor::stop() {
    // Keeps the loop's state alive across the wait even if the monitor goes away meanwhile.
    auto loop = loop_;
    // Set before the cancel, so a loop woken from its sleep already sees it and leaves.
    loop->cancelled = true;
    loop->task->cancel(asio::cancellation_type::all);
    // Waited for in a call of its own: a caller that is being cancelled (a session's teardown)
    // still waits for the loop's end.
    auto waiting = callOn(loop->strand, [loop]() -> Awaitable<void> {
        // Checking the flag first lets a repeated stop return at once. An empty result means the
        // stream is finished, so there is nothing more to wait for.
        while (!loop->ended.load()) {
            if (!co_await loop->finished.first.next()) break;
        }
    });
    co_await std::move(waiting);
}

bool VideoPathMonitor::isFinished() const { return loop_->ended.load(); }

std::string VideoPathMonitor::logLine(const std::optional<VideoPathSample>& sample, std::int64_t captureWidth,
                                      std::int64_t captureHeight, const VideoPathVerdict& verdict) {
    // Without a sample the line still has every field: impl=- mime=- encoded=0x0
    // capture=1920x1080, then the status text.
    std::string line = "video path impl=";
    line += sample ? sample->encoderImplementation : "-";
    line += " mime=";
    line += sample ? sample->codecMime : "-";
    line += " encoded=" + std::to_string(sample ? sample->frameWidth : 0) + "x" +
            std::to_string(sample ? sample->frameHeight : 0);
    line += " capture=" + std::to_string(captureWidth) + "x" + std::to_string(captureHeight) + " ";
    line += verdict.statusLine();
    return line;
}

}  // namespace velto::host
