// The host opens and closes short-lived X connections on many threads (probes, the stop
// shortcut's listener, capture starts). A connection being closed must never take the record of
// another thread's live one with it: once Xlib has freed a display, the next XOpenDisplay may
// get the same address.
#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11Display.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "doubles/PrivateXServer.h"

namespace {

// While set, every close of a display in this process lingers after Xlib has freed it, so that
// whatever a closing thread still does with the address meets other threads' new connections.
std::atomic<bool> slowClosesAfterFree{false};

}  // namespace

// Xlib's close, taken over in this test binary (the host's code is linked into it): the real
// one, then the lingering the test asks for. Without it, it is Xlib's close alone.
extern "C" int XCloseDisplay(Display* display) {
    using Close = int (*)(Display*);
    static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "XCloseDisplay"));
    const int result = real(display);
    if (slowClosesAfterFree) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return result;
}

namespace velto::host {
namespace {

class SlowClosesAfterFree {
public:
    SlowClosesAfterFree() { slowClosesAfterFree = true; }
    ~SlowClosesAfterFree() { slowClosesAfterFree = false; }
};

TEST(X11ConnectionThreads, AConnectionClosedOnOneThreadNeverMakesAnothersLiveOneLost) {
    std::string whyNot;
    auto server = velto::testing::PrivateXServer::start(&whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    const std::string name = server->display();
    // The per-thread connections open $DISPLAY.
    const char* before = std::getenv("DISPLAY");
    const std::string shown = before ? before : "";
    setenv("DISPLAY", name.c_str(), 1);
    // Threads share one heap, as the host's do once it runs more threads than glibc makes
    // arenas for: a display freed on one thread is soon handed to another's XOpenDisplay.
    mallopt(M_ARENA_MAX, 1);
    SlowClosesAfterFree slow;

    constexpr int connectionThreads = 6, displayThreads = 2, rounds = 60;
    std::atomic<int> checks{0}, seenLost{0}, notOpened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < connectionThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                auto connection = X11Connection::open(name);
                if (!connection) {
                    ++notOpened;
                    continue;
                }
                // Looked at as the host does before using it, and again a little later while
                // other threads close theirs.
                for (int look = 0; look < 2; ++look) {
                    ++checks;
                    if (connection->isLost()) ++seenLost;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    // The per-thread connections of short-lived threads, closed as each thread ends.
    for (int t = 0; t < displayThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                std::thread([&] {
                    if (!X11Display::forThisThread()) ++notOpened;
                }).join();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (before) {
        setenv("DISPLAY", shown.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }

    EXPECT_EQ(notOpened, 0);
    EXPECT_EQ(seenLost, 0) << "live connections taken for lost, of " << checks << " looks";
}

}  // namespace
}  // namespace velto::host
