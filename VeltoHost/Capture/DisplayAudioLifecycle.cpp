/*
 * Runs sound streams one after another. refresh() raises the gate's revision and joins or starts
 * one apply run, which stops the old stream, then makes and starts a new one and has it accepted
 * if its revision is still the newest; otherwise it goes round again. The gate's fields show the
 * result to other threads, with an unset count while a stream is being opened or closed. stop()
 * sets ended_, which the run checks again after its waits.
 */
#include "VeltoHost/Capture/DisplayAudioLifecycle.h"
#include "VeltoCore/Support/StrandCall.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

namespace asio = boost::asio;

std::shared_ptr<DisplayAudioLifecycle> DisplayAudioLifecycle::make(asio::any_io_executor executor,
                                                                   std::shared_ptr<DisplayAudioGate> gate,
                                                                   MakeStream makeStream) {
    return std::shared_ptr<DisplayAudioLifecycle>(
        new DisplayAudioLifecycle(std::move(executor), std::move(gate), std::move(makeStream)));
}

DisplayAudioLifecycle::DisplayAudioLifecycle(asio::any_io_executor executor, std::shared_ptr<DisplayAudioGate> gate,
                                             MakeStream makeStream)
    : strand_(asio::make_strand(executor)), gate_(std::move(gate)), makeStream_(std::move(makeStream)) {}

asio::awaitable<void> DisplayAudioLifecycle::refresh() {
    return callOn(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            // Raising the number first refuses the old stream's buffers at once and tells a run
            // already under way that its stream is outdated.
            self->gate_->raiseRevision();
            if (self->ended_) co_return;
            co_await self->awaitPendingOrStart();
        });
}

asio::awaitable<void> DisplayAudioLifecycle::awaitPendingOrStart() {
    if (!pending_) {
        auto completion = std::make_shared<TaskCompletion>(strand_);
        pending_ = completion;
        asio::co_spawn(strand_, applyLatestRevision(),
                       [self = shared_from_this(), completion](std::exception_ptr error) {
                           // Cleared before the waiters are released, so that a waiter asking
                           // again starts a new run instead of joining a finished one.
                           if (self->pending_ == completion) self->pending_.reset();
                           completion->complete(error);
                       });
    }
    auto pending = pending_;
    co_await pending->wait();
}

asio::awaitable<void> DisplayAudioLifecycle::stopCurrentStream() {
    if (!stream_) co_return;
    gate_->update([](DisplayAudioGate::Fields& f) { f.count.reset(); });
    try {
        co_await stream_->stop();
    } catch (...) {
        // The zero count means nothing by itself here: readers look at stopFailed first.
        gate_->update([](DisplayAudioGate::Fields& f) {
            f.count = 0;
            f.stopFailed = true;
            f.accepted.reset();
        });
        throw;
    }
    stream_.reset();
    gate_->update([](DisplayAudioGate::Fields& f) {
        f.count = 0;
        f.accepted.reset();
    });
}

asio::awaitable<void> DisplayAudioLifecycle::applyLatestRevision() {
    for (;;) {
        if (ended_) {
            co_await stopCurrentStream();
            co_return;
        }
        // Read before the waits, so that a change during them is noticed below. If the run began
        // with 3 and a refresh raises the number to 4 meanwhile, the check finds 4 instead of 3,
        // and the next round replaces stream 3.
        std::int64_t revision = gate_->fields().revision;
        co_await stopCurrentStream();
        if (ended_) co_return;

        // Kept for later because co_await is not allowed inside a catch block.
        std::exception_ptr failure;
        try {
            gate_->update([](DisplayAudioGate::Fields& f) { f.count.reset(); });
            stream_ = co_await makeStream_(revision);
            if (ended_) {
                co_await stopCurrentStream();
                co_return;
            }
            co_await stream_->start();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            gate_->raiseRevision();
            if (stream_) {
                co_await stopCurrentStream();  // its own failure replaces the start's
                std::rethrow_exception(failure);
            }
            gate_->update([](DisplayAudioGate::Fields& f) {
                f.count = 0;
                f.accepted.reset();
            });
            std::rethrow_exception(failure);
        }
        // Comparing and accepting under one lock leaves no gap in which another thread could raise
        // the revision unnoticed.
        bool accepted = gate_->update([&](DisplayAudioGate::Fields& f) {
            if (ended_ || f.revision != revision) return false;
            f.count = 1;
            f.accepted = revision;
            return true;
        });
        if (accepted) co_return;
        // Started for an outdated revision (or ended meanwhile): round again.
    }
}

asio::awaitable<void> DisplayAudioLifecycle::stop() {
    return callOn(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            self->ended_ = true;
            self->gate_->raiseRevision();
            // Held in a local because the run clears pending_ when it ends.
            if (auto pending = self->pending_) co_await pending->waitIgnoringError();
            try {
                co_await self->stopCurrentStream();
            } catch (...) {
                // Stays visible as stopFailed.
            }
        });
}

}  // namespace velto::host
