// The X11 curtain on an Xvfb of each test's own with two monitors.
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include "CurtainX11Desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "doubles/ReportingChild.h"

using namespace velto;
using namespace velto::host;
using Panels = RandRGammaCurtain;
using Case = Panels::Failure::Case;
using curtaintest::CurtainX11Desktop;
using curtaintest::run;

namespace {

// The child that plays a host holding a curtain up, for the guardian test.
constexpr const char* childDisplayVariable = "VELTO_CURTAIN_CHILD_DISPLAY";

// Waits (up to 20 s of real time) for `done`, running the main thread's work meanwhile.
bool runUntil(boost::asio::io_context& main, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // An io_context that ran out of work stays stopped, and run_for would return at once
        // without running handlers posted since.
        main.restart();
        main.run_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Nothing runs main_ in the background: the callbacks of a curtain arrive only while a test runs
// it, so counters they change need no lock.
class CurtainDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        desktop_ = CurtainX11Desktop::start(&whyNot);
        if (!desktop_) GTEST_SKIP() << whyNot;
        name_ = desktop_->name();
        ids_ = desktop_->displayIDs();
    }

    bool isLinear() { return desktop_->isLinear(); }
    GammaRamp ramp() { return desktop_->ramp(); }
    std::filesystem::path savedPath() { return desktop_->savedPath(); }
    bool emergencyKeyFree() { return desktop_->emergencyKeyFree(); }

    // Returns the kind of failure the body threw. If it threw none, the test has already failed by
    // then, even where noPanels is the expected kind.
    Panels::Failure::Case failureOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const Panels::Failure& failure) {
            return failure.kind();
        }
        ADD_FAILURE() << "no failure";
        return Case::noPanels;
    }

    std::unique_ptr<CurtainX11Desktop> desktop_;
    std::string name_;
    std::set<std::uint32_t> ids_;
    boost::asio::io_context main_;
};

}  // namespace

TEST_F(CurtainDesktop, RaisingZeroesTheRampsAndEndingRestoresThem) {
    Panels panels(main_.get_executor(), name_);
    // Showing takes the emergency key and prepares the panels but leaves the screens as they are;
    // only orderFront() darkens them. The key thus works before anything is black.
    panels.show(ids_, [] {}, [] {});
    EXPECT_TRUE(isLinear()) << "prepared panels stay hidden";
    EXPECT_FALSE(emergencyKeyFree());
    panels.orderFront();
    EXPECT_TRUE(ramp().isZero());
    EXPECT_TRUE(panels.isIntact());
    // The saved ramps stay on disk while the screens are black, so that another process can
    // restore them if this one dies.
    EXPECT_TRUE(std::filesystem::exists(savedPath()));
    panels.tearDown();
    EXPECT_TRUE(isLinear());
    EXPECT_FALSE(std::filesystem::exists(savedPath()));
    EXPECT_TRUE(emergencyKeyFree());
    // Bringing front after the tear-down has nothing to bring.
    EXPECT_EQ(failureOf([&] { panels.orderFront(); }), Case::noPanels);
    EXPECT_TRUE(isLinear());
}

TEST_F(CurtainDesktop, ShowingTwiceKeepsOneKeyAndReleaseRestores) {
    {
        Panels panels(main_.get_executor(), name_);
        panels.show(ids_, [] {}, [] {});
        // A second show must not fail on the key that the first one holds. No tearDown() follows,
        // so leaving the scope has to restore the ramps and free the key.
        panels.show(ids_, [] {}, [] {});
        panels.orderFront();
        EXPECT_TRUE(ramp().isZero());
    }
    EXPECT_TRUE(isLinear());
    EXPECT_TRUE(emergencyKeyFree());
}

TEST_F(CurtainDesktop, OnlyTheCurrentDisplaySetIsCurtained) {
    Panels panels(main_.get_executor(), name_);
    EXPECT_EQ(panels.screenDisplayIDs(), ids_);
    auto oneLess = ids_;
    oneLess.erase(oneLess.begin());
    auto oneMore = ids_;
    oneMore.insert(12345);
    // A missing monitor would stay visible and an unknown one cannot be covered, so either is
    // refused, and the refusal keeps no grab.
    for (const auto& wrong : {oneLess, oneMore}) {
        EXPECT_EQ(failureOf([&] { panels.show(wrong, [] {}, [] {}); }), Case::displaysChanged);
        EXPECT_TRUE(emergencyKeyFree());
    }
    // A monitor attached after the show: the panels stay hidden.
    panels.show(ids_, [] {}, [] {});
    // The set was right when shown and is wrong now, so orderFront() must compare it again before
    // it touches the ramps.
    ASSERT_TRUE(run("xrandr -display " + name_ + " --setmonitor THIRD 640/100x480/100+0+0 none"));
    EXPECT_EQ(failureOf([&] { panels.orderFront(); }), Case::displaysChanged);
    EXPECT_TRUE(isLinear());
}

TEST_F(CurtainDesktop, AKeyAlreadyGrabbedRefusesTheCurtainAndLeavesNothingGrabbed) {
    // A second connection plays the other program. A key grab belongs to the connection that made
    // it, so this one has to stay open until the key should be free.
    auto other = X11Connection::open(name_);
    Display* display = other->display();
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    // Only the CapsLock variant: the curtain's other grabs succeed first and must be undone.
    ASSERT_EQ(other->trapErrors([&] {
                  XGrabKey(display, escape, ControlMask | Mod1Mask | Mod4Mask | LockMask, DefaultRootWindow(display), False,
                           GrabModeAsync, GrabModeAsync);
              }),
              0);
    // The menu's question finds the key taken, and asking takes nothing from the program that
    // holds it.
    EXPECT_TRUE(X11CurtainConnection::emergencyKeyHeldElsewhere(name_));
    Panels panels(main_.get_executor(), name_);
    EXPECT_EQ(failureOf([&] { panels.show(ids_, [] {}, [] {}); }), Case::emergencyUnavailable);
    // The refusal's cause as the session logs it.
    try {
        panels.show(ids_, [] {}, [] {});
        ADD_FAILURE() << "shown without its key";
    } catch (const Panels::Failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "Control+Alt+Super+Escape, which clears it, is held by another program");
    }
    // The refused show has prepared nothing, so there is nothing to bring front.
    EXPECT_EQ(failureOf([&] { panels.orderFront(); }), Case::noPanels);
    EXPECT_TRUE(isLinear());
    EXPECT_TRUE(X11CurtainConnection::emergencyKeyHeldElsewhere(name_));
    // Closing the connection makes the X server release its grab.
    other.reset();
    EXPECT_FALSE(X11CurtainConnection::emergencyKeyHeldElsewhere(name_));
    EXPECT_TRUE(emergencyKeyFree()) << "asking let go of the key";

    // While a curtain of this process holds the key, nobody else does.
    panels.show(ids_, [] {}, [] {});
    // The key is grabbed at this point, but by this process, and the question is only about
    // others.
    EXPECT_FALSE(X11CurtainConnection::emergencyKeyHeldElsewhere(name_));
    panels.tearDown();
    EXPECT_FALSE(X11CurtainConnection::emergencyKeyHeldElsewhere(name_));
    EXPECT_TRUE(emergencyKeyFree());
}

TEST_F(CurtainDesktop, TheEmergencyKeyCallsBackUntilTornDown) {
    int emergencies = 0;
    Panels panels(main_.get_executor(), name_);
    panels.show(ids_, [&] { ++emergencies; }, [] {});
    panels.orderFront();
    ASSERT_TRUE(desktop_->pressEmergencyKey());
    EXPECT_TRUE(runUntil(main_, [&] { return emergencies == 1; }));
    panels.tearDown();
    ASSERT_TRUE(desktop_->pressEmergencyKey());
    // That no callback comes cannot be waited for, so the loop runs for a fixed 200 ms and the
    // count must still be 1.
    main_.restart();
    main_.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(emergencies, 1);
}

TEST_F(CurtainDesktop, AScreenChangeCallsTheTopologyHandler) {
    int changes = 0;
    Panels panels(main_.get_executor(), name_);
    panels.show(ids_, [] {}, [&] { ++changes; });
    panels.orderFront();
    ASSERT_TRUE(desktop_->changeScreen());
    // One change of the screen may be reported more than once, so any count from 1 up will do.
    EXPECT_TRUE(runUntil(main_, [&] { return changes >= 1; }));
}

TEST_F(CurtainDesktop, RampsChangedByAnotherProgramAreNoticed) {
    Panels panels(main_.get_executor(), name_);
    panels.show(ids_, [] {}, [] {});
    // Before orderFront() the ramps are still linear, and that must not be taken for a curtain
    // undone.
    EXPECT_TRUE(panels.isIntact()) << "nothing in front yet";
    panels.orderFront();
    EXPECT_TRUE(panels.isIntact());
    // The ramps are set past the curtain, as another program would do it; isIntact() must find
    // that they are no longer zero.
    desktop_->setLinearRamps();
    EXPECT_FALSE(panels.isIntact());
}

TEST_F(CurtainDesktop, TheHostRestoresRampsLeftSavedAtItsStart) {
    auto& x = desktop_->connection();
    auto saved = X11GammaRamps::read(x.display(), {desktop_->crtc()});
    ASSERT_TRUE(saved);
    // Leaves the desktop as a host that died under its curtain would: the ramps saved first, then
    // zeroed. In the other order the zeros would be saved and restored.
    ASSERT_TRUE(X11GammaRamps::save(savedPath(), *saved));
    x.trapErrors([&] { X11GammaRamps::write(x.display(), X11GammaRamps::zeroed(*saved)); });
    ASSERT_TRUE(ramp().isZero());
    EXPECT_TRUE(Panels::restoreSavedRamps(name_));
    EXPECT_TRUE(isLinear());
    EXPECT_FALSE(std::filesystem::exists(savedPath()));
    // Restoring removed the file, so a second start has nothing to do and says so.
    EXPECT_FALSE(Panels::restoreSavedRamps(name_)) << "nothing left to restore";
}

TEST_F(CurtainDesktop, NoCurtainInAWaylandSession) {
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    // The X display itself works here, so the refusal can come only from the session type in the
    // environment.
    Panels panels(main_.get_executor(), name_);
    auto failure = failureOf([&] { panels.show(ids_, [] {}, [] {}); });
    ::unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(failure, Case::curtainUnavailable);
    EXPECT_TRUE(emergencyKeyFree());
}

TEST_F(CurtainDesktop, TheGuardianRestoresTheRampsWhenTheHostIsKilled) {
    ::setenv(childDisplayVariable, name_.c_str(), 1);
    std::string whyNot;
    // The child is this same test binary, limited to the one test below, and inherits the display
    // name from the environment. The variable is removed again afterwards, so that test skips
    // itself in this process.
    auto child = velto::testing::ReportingChild::start(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=CurtainHostChild.HoldsTheCurtainUp"},
        &whyNot);
    ::unsetenv(childDisplayVariable);
    ASSERT_TRUE(child) << whyNot;
    // The child reports only after orderFront() has returned, so the ramps can be read at once.
    ASSERT_EQ(child->report, "raised");
    EXPECT_TRUE(ramp().isZero());
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    // SIGKILL lets no destructor run in the child, so the ramps can come back only through another
    // process. That takes its own time, hence the polling.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!isLinear() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(isLinear());
    EXPECT_FALSE(std::filesystem::exists(savedPath()));
}

// Not a test of its own: the host process of the guardian test, run in a child.
TEST(CurtainHostChild, HoldsTheCurtainUp) {
    const char* display = std::getenv(childDisplayVariable);
    // Without this, an ordinary run of all tests would never get past the endless loop below.
    if (!display) GTEST_SKIP() << "runs only as the child of the guardian test";
    boost::asio::io_context main;
    Panels panels(main.get_executor(), display);
    panels.show(panels.screenDisplayIDs(), [] {}, [] {});
    panels.orderFront();
    // Descriptor 3 is where the parent listens for the report; the 7 bytes are the word and its
    // newline.
    [[maybe_unused]] auto n = ::write(3, "raised\n", 7);
    // Returning would destroy the panels and restore the ramps in the ordinary way, so the child
    // keeps them up until it is killed.
    for (;;) ::pause();
}
