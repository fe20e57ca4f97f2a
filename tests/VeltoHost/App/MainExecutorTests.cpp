// Work handed to the main-thread executor runs on the Qt event loop's thread, in order, from
// any thread, and coroutines hop between it and other executors.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QtGlobal>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/EngineLoop.h"
#include "support/QtTestApplication.h"
#include "VeltoHost/App/MainExecutor.h"

namespace velto::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the event loop until `done` or a generous deadline.
template <class Done>
bool runExecutorUntil(Done done) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(MainExecutorTest, RunsPostedWorkOnTheEventLoopInOrder) {
    if (!velto::testing::offscreenApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    MainExecutor::Context context;
    asio::any_io_executor main = context.executor();
    auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            auto owned = std::make_unique<int>(i);  // move-only work travels too
            asio::post(main, [&, owned = std::move(owned)] {
                order.push_back(*owned);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    poster.join();
    ASSERT_TRUE(runExecutorUntil([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, mainThread);
}

TEST(MainExecutorTest, CoroutinesComeBackToTheMainThread) {
    if (!velto::testing::offscreenApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    MainExecutor::Context context;
    asio::any_io_executor main = context.executor();
    EngineLoop elsewhere;
    auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> seen;
    bool done = false;
    asio::co_spawn(
        main,
        [&]() -> asio::awaitable<void> {
            seen.push_back(std::this_thread::get_id());
            auto away = co_await asio::co_spawn(
                elsewhere.executor(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                asio::use_awaitable);
            seen.push_back(away);
            seen.push_back(std::this_thread::get_id());
            done = true;
        },
        asio::detached);
    // Nothing runs inline: the work waits for the loop.
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(runExecutorUntil([&] { return done; }));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], mainThread);
    EXPECT_NE(seen[1], mainThread);
    EXPECT_EQ(seen[2], mainThread);
}

// What Qt warned of while it was installed.
class QtWarnings {
public:
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::keep); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    static std::vector<std::string>& seen() {
        static std::vector<std::string> messages;
        return messages;
    }

private:
    static void keep(QtMsgType, const QMessageLogContext&, const QString& message) {
        seen().push_back(message.toStdString());
    }
    QtMessageHandler previous_;
};

// The context ends with a coroutine still waiting on a main-thread timer: Asio destroys the
// wait while its services go, and the coroutine hands its own end to the executor then. That
// post once reached Qt after the receiver was gone (a deleted QObject under load, which
// corrupted the heap at the program's exit).
TEST(MainExecutorTest, ACoroutineStillWaitingWhenTheContextEndsIsDestroyedWithoutReachingQt) {
    if (!velto::testing::offscreenApplication()) GTEST_SKIP() << "another Qt application runs in this process";
    struct Sentinel {
        int* destroyed;
        ~Sentinel() { ++*destroyed; }
    };
    int destroyed = 0;
    bool waiting = false;
    bool resumed = false;
    QtWarnings warnings;
    QtWarnings::seen().clear();
    auto context = std::make_unique<MainExecutor::Context>();
    asio::co_spawn(
        context->executor(),
        [&]() -> asio::awaitable<void> {
            Sentinel sentinel{&destroyed};
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(1h);
            waiting = true;
            co_await timer.async_wait(asio::use_awaitable);
            resumed = true;
        },
        asio::detached);
    ASSERT_TRUE(runExecutorUntil([&] { return waiting; }));
    context.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(QtWarnings::seen().empty()) << QtWarnings::seen().front();
}

}  // namespace
}  // namespace velto::host
