#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Support/StrandCall.h"

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Strand = asio::strand<asio::thread_pool::executor_type>;

// Two threads, so that a call and its caller really run at once.
class StrandCallTest : public ::testing::Test {
protected:
    // Runs `caller` on the caller's strand under `signal` and waits for its end.
    void runCaller(asio::awaitable<void> caller, const std::shared_ptr<asio::cancellation_signal>& signal) {
        std::promise<void> ended;
        asio::co_spawn(callerStrand, std::move(caller),
                       asio::bind_cancellation_slot(signal->slot(), [&ended, signal](std::exception_ptr) { ended.set_value(); }));
        ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
    }

    asio::thread_pool pool{2};
    Strand callerStrand = asio::make_strand(pool.get_executor());
    Strand workStrand = asio::make_strand(pool.get_executor());
};

TEST_F(StrandCallTest, ResultsAndFailuresComeBackToTheCallersStrand) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    int result = 0;
    std::string failure;
    bool backOnCallerStrand = false;
    runCaller(
        [&]() -> asio::awaitable<void> {
            auto adding = callOn(workStrand, [this]() -> asio::awaitable<int> {
                EXPECT_TRUE(workStrand.running_in_this_thread());
                co_return 41 + 1;
            });
            result = co_await std::move(adding);
            backOnCallerStrand = callerStrand.running_in_this_thread();
            try {
                auto failing = callOn(workStrand, []() -> asio::awaitable<void> {
                    throw std::runtime_error("no room");
                    co_return;
                });
                co_await std::move(failing);
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        }(),
        signal);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(backOnCallerStrand);
    EXPECT_EQ(failure, "no room");
}

TEST_F(StrandCallTest, AKeptCallRunsToItsEndAndAForwardedOneHearsTheCaller) {
    struct Case {
        std::string name;
        CallCancellation cancellation;
        bool workCutShort;
    };
    const Case cases[] = {
        {"kept", CallCancellation::kept, false},
        {"forwarded", CallCancellation::forwarded, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto signal = std::make_shared<asio::cancellation_signal>();
        std::atomic<bool> waiting{false};
        std::atomic<bool> released{false};
        bool workCutShort = false;
        bool callerSawCancellation = false;
        auto timer = std::make_shared<asio::steady_timer>(workStrand);
        // The work waits on a timer that only the caller's cancellation or the test ends. A kept
        // call is let go only once the cancellation has been through the caller's strand, so a
        // cancellation handed on anyway would reach the timer first.
        std::thread canceller([&] {
            while (!waiting.load()) std::this_thread::sleep_for(1ms);
            std::promise<void> emitted;
            asio::post(callerStrand, [signal, &emitted] {
                signal->emit(asio::cancellation_type::terminal);
                emitted.set_value();
            });
            emitted.get_future().wait();
            if (!k.workCutShort) {
                asio::post(workStrand, [timer, &released] {
                    released = true;
                    timer->cancel();
                });
            }
        });
        runCaller(
            [&]() -> asio::awaitable<void> {
                co_await asio::this_coro::throw_if_cancelled(false);
                auto waitingCall = callOn(
                    workStrand,
                    [&, timer]() -> asio::awaitable<void> {
                        timer->expires_after(1h);
                        waiting = true;
                        boost::system::error_code error;
                        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
                        workCutShort = !released.load();
                    },
                    k.cancellation);
                co_await std::move(waitingCall);
                auto state = co_await asio::this_coro::cancellation_state;
                callerSawCancellation = state.cancelled() != asio::cancellation_type::none;
            }(),
            signal);
        canceller.join();
        EXPECT_EQ(workCutShort, k.workCutShort);
        EXPECT_TRUE(callerSawCancellation);
    }
}

// A caller that took its cancellation before the call (and awaits on regardless) hands it on
// to a forwarded call, which hears it at its first wait: a session task cancelled before it
// began still ends its session.
TEST_F(StrandCallTest, AForwardedCallHearsACancellationTheCallerTookBeforeIt) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    bool workCutShort = false;
    runCaller(
        [&]() -> asio::awaitable<void> {
            co_await asio::this_coro::throw_if_cancelled(false);
            asio::steady_timer pause(callerStrand, 1h);
            asio::post(callerStrand, [signal] { signal->emit(asio::cancellation_type::terminal); });
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            auto waitingCall = callOn(
                workStrand,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer timer(workStrand, 1h);
                    boost::system::error_code error;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
                    workCutShort = error == asio::error::operation_aborted;
                },
                CallCancellation::forwarded);
            co_await std::move(waitingCall);
        }(),
        signal);
    EXPECT_TRUE(workCutShort);
}

// The caller is cancelled just as the call ends on the other strand, thousands of times. With
// co_spawn and use_awaitable this Boost hands the cancellation on through a pointer into the
// caller's slot, freed when the caller resumes; the process then dies with a corrupted heap.
TEST_F(StrandCallTest, CancellingACallerJustAsItsCallEndsIsSafe) {
    for (auto cancellation : {CallCancellation::kept, CallCancellation::forwarded}) {
        for (int round = 0; round < 2000; ++round) {
            auto signal = std::make_shared<asio::cancellation_signal>();
            int calls = 0;
            runCaller(
                [&]() -> asio::awaitable<void> {
                    co_await asio::this_coro::throw_if_cancelled(false);
                    for (int i = 0; i < 3; ++i) {
                        auto call = callOn(
                            workStrand,
                            [&, signal]() -> asio::awaitable<void> {
                                asio::post(callerStrand, [signal] { signal->emit(asio::cancellation_type::terminal); });
                                co_return;
                            },
                            cancellation);
                        co_await std::move(call);
                        ++calls;
                    }
                }(),
                signal);
            ASSERT_EQ(calls, 3);
        }
    }
}

}  // namespace
}  // namespace velto
