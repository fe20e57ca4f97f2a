// The GNOME Wayland backends against the headless mutter that scripts/test starts (see
// WaylandDesktop.h). Mutter renders in software, so these tests share one lock and stay few.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Capture/CaptureStopCode.h"
#include "VeltoHost/Clipboard/HostClipboardAdapter.h"
#include "VeltoHost/Clipboard/HostClipboardConsent.h"
#include "VeltoHost/Input/InputInjector.h"
#include "VeltoHost/Platform/Mutter/MutterClipboardBackend.h"
#include "VeltoHost/Platform/Mutter/MutterDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/Mutter/MutterEventPoster.h"
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"
#include "VeltoHost/Platform/Mutter/MutterPermissionsProbe.h"
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"
#include "WaylandDesktop.h"
#include "support/ClipboardText.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using namespace waylandtest;
constexpr auto deadline = 20s;

class WaylandDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = gnomeBusAddress();
        if (!address) GTEST_SKIP() << "no headless GNOME desktop (scripts/test starts one)";
    }

    DBusBus bus() const { return gnomeBus(*address); }

    std::optional<std::string> address;
};

// One running stream with what it delivered.
struct StreamProbe {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CaptureSample> samples;
    std::vector<std::int64_t> stops;

    ScreenStream::SampleHandler onSample() {
        return [this](CaptureSample sample) {
            std::lock_guard lock(mutex);
            if (samples.size() < 4) samples.push_back(std::move(sample));
            changed.notify_all();
        };
    }
    ScreenStream::StopHandler onStop() {
        return [this](std::int64_t code) {
            std::lock_guard lock(mutex);
            stops.push_back(code);
            changed.notify_all();
        };
    }
    bool waitForSample() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return !samples.empty(); });
    }
    bool waitForStop() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return !stops.empty(); });
    }
};

TEST_F(WaylandDesktopTest, ListsBothMonitorsAndStreamsEachAtItsSizeWithTheDesktopInThePicture) {
    mutter::MutterScreenCaptureBackend backend(bus());
    auto displays = backend.shareableDisplays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 2u);
    auto first = displayAt(*displays, firstMonitor);
    auto second = displayAt(*displays, secondMonitor);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->isMain);
    EXPECT_FALSE(second->isMain);
    EXPECT_EQ(first->pixelWidth, 1280);
    EXPECT_EQ(second->pixelHeight, 768);
    EXPECT_NE(first->id, second->id);
    // Identifiers stay with their connectors.
    EXPECT_EQ(backend.shareableDisplays(), displays);

    struct Row {
        CaptureDisplay display;
        std::int64_t width, height;
        bool showsClient;
    };
    // The second monitor is scaled down on the way, as a bounded quality policy asks.
    for (const Row& row : {Row{*first, 1280, 720, true}, Row{*second, 640, 480, false}}) {
        SCOPED_TRACE(row.display.id);
        StreamProbe probe;
        auto stream = backend.makeStream(row.display, ScreenStreamConfiguration{row.width, row.height, 30, true},
                                         probe.onSample(), probe.onStop());
        stream->start();
        ASSERT_TRUE(probe.waitForSample()) << "no frame within " << deadline.count() << " s";
        stream->stop();
        std::lock_guard lock(probe.mutex);
        EXPECT_TRUE(probe.stops.empty());
        const auto& picture = probe.samples.front().imageBuffer;
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), row.width);
        EXPECT_EQ(picture->height(), row.height);
        if (row.showsClient) {
            // The client paints itself orange: luma about 155 in video range.
            const auto& luma = picture->plane(0);
            int centre = luma.data[static_cast<std::ptrdiff_t>(row.height / 2) * luma.stride + row.width / 2];
            EXPECT_NEAR(centre, 155, 12);
        }
    }
}

// The second monitor shows nothing that moves: mutter sends its picture once, when the stream
// starts, and then only when something changes. That one picture must arrive however late the
// thread that starts the stream wakes.
// Mutter standing still (busy at login): the bus still tells at once that this is GNOME, the
// permission probe never waits itself, keeps mutter's last answers and says after a while that
// it waits rather than that the services are missing, and the display list waits for mutter's
// late answer instead of reading its silence as "no display".
TEST_F(WaylandDesktopTest, AStoppedMutterIsStillGnomeAndItsLateDisplayListIsWaitedFor) {
    auto pid = mutterPid();
    if (!pid) GTEST_SKIP() << "mutter's process id is unknown (scripts/test records it)";
    mutter::MutterScreenCaptureBackend backend(bus());
    mutter::MutterPermissionsProbe permissions(bus());
    ASSERT_TRUE(eventually([&] { return permissions.screenRecording() && permissions.accessibility(); }));
    EXPECT_EQ(permissions.pendingReason(), std::nullopt);
    {
        StoppedMutter stopped(*pid, 4s);
        ASSERT_TRUE(stopped.stopped());
        auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(DesktopPlatform::mutterOnBus(bus()));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the bus answers for mutter at once";
        // Read as often as a test can: no read waits, and the silence is told once it lasted.
        std::chrono::nanoseconds longestRead{0};
        bool told = eventually(
            [&] {
                auto before = std::chrono::steady_clock::now();
                bool granted = permissions.screenRecording() && permissions.accessibility();
                longestRead = std::max<std::chrono::nanoseconds>(longestRead, std::chrono::steady_clock::now() - before);
                EXPECT_TRUE(granted) << "the last answers stand";
                return permissions.pendingReason().has_value();
            },
            3500ms);
        EXPECT_TRUE(told) << "a silent mutter is waited for";
        EXPECT_FALSE(stopped.resumed());
        EXPECT_LT(longestRead, 50ms) << "a read never waits for mutter";
        auto displays = backend.shareableDisplays();
        EXPECT_TRUE(stopped.resumed()) << "the list came while mutter stood still";
        ASSERT_TRUE(displays.has_value());
        EXPECT_EQ(displays->size(), 2u);
    }
    EXPECT_TRUE(eventually([&] {
        permissions.screenRecording();
        return !permissions.pendingReason().has_value();
    })) << "mutter's answer ends the wait";
    EXPECT_TRUE(permissions.screenRecording());
}

TEST_F(WaylandDesktopTest, AStillMonitorsOnlyPictureArrivesOnABusyMachine) {
    mutter::MutterScreenCaptureBackend backend(bus());
    auto displays = backend.shareableDisplays();
    ASSERT_TRUE(displays);
    auto second = displayAt(*displays, secondMonitor);
    ASSERT_TRUE(second);
    BusyProcessors busy;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        StreamProbe probe;
        auto stream = backend.makeStream(*second, ScreenStreamConfiguration{1024, 768, 30, true}, probe.onSample(),
                                         probe.onStop());
        stream->start();
        EXPECT_TRUE(probe.waitForSample()) << "no picture within " << deadline.count() << " s";
        stream->stop();
        std::lock_guard lock(probe.mutex);
        EXPECT_TRUE(probe.stops.empty());
    }
}

// Mutter takes a moment to add a new session's devices; on a loaded machine longer than the
// poster's settle time. Moves the pointer until the client sees it.
bool warmUp(InputInjector& injector, const ClientLog& log) {
    return eventually([&, step = 0]() mutable {
        ++step;
        injector.inject(InputEvent::PointerMove{0.1 + 0.001 * (step % 50), 0.1});
        return !log.starting("motion ").empty();
    });
}

constexpr std::uint16_t virtualKeyA = 0x00;
constexpr std::uint16_t virtualKeyF5 = 0x60;

TEST_F(WaylandDesktopTest, InputMovesThePointerClicksAndTypesIntoTheClient) {
    ClientLog log;
    auto poster = std::make_shared<mutter::MutterEventPoster>(bus());
    ASSERT_TRUE(poster->isAvailable());
    {
        InputInjector injector(firstMonitor, AuthorizationTier::full, poster);
        ASSERT_TRUE(warmUp(injector, log));
        injector.inject(InputEvent::PointerMove{0.25, 0.5});
        EXPECT_TRUE(log.waitFor("motion 320 360")) << ::testing::PrintToString(log.lines());
        injector.inject(InputEvent::PointerButton{MouseButton::left, true, 0.5, 0.25});
        injector.inject(InputEvent::PointerButton{MouseButton::left, false, 0.5, 0.25});
        EXPECT_TRUE(log.waitFor("button 1 release 640 180")) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(log.has("button 1 press 640 180"));

        injector.inject(InputEvent::Key{virtualKeyA, true, {KeyModifiers::shift}});
        injector.inject(InputEvent::Key{virtualKeyA, false, {KeyModifiers::shift}});
        injector.inject(InputEvent::Key{virtualKeyA, true, {}});
        injector.inject(InputEvent::Key{virtualKeyA, false, {}});
        // Text goes as keysyms: mutter finds the key and the Shift level itself.
        injector.inject(InputEvent::Text{"Hi 5!"});
        EXPECT_TRUE(log.waitFor("char !")) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.starting("char "), (std::vector<std::string>{"char A", "char a", "char H", "char i", "char  ",
                                                                   "char 5", "char !"}));

        // A wheel turn up reaches the client as scrolling up.
        injector.inject(InputEvent::Scroll{0, 80, 0.5, 0.5});
        EXPECT_TRUE(eventually([&] { return !log.starting("scroll ").empty(); }));
        for (const auto& line : log.starting("scroll ")) EXPECT_EQ(line.rfind("scroll 0 -", 0), 0u) << line;

        injector.inject(InputEvent::Key{virtualKeyA, true, {KeyModifiers::command}});
        injector.inject(InputEvent::PointerButton{MouseButton::right, true, 0.5, 0.5});
        injector.releaseAll();
        EXPECT_TRUE(log.waitFor("button 3 release 640 360")) << ::testing::PrintToString(log.lines());
    }
    // Nothing stays down: every press in the log has its release.
    auto lines = log.lines();
    for (const auto& line : lines) {
        auto at = line.find(" press");
        if (at == std::string::npos) continue;
        std::string head = line.substr(0, at);
        bool released = std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& other) { return other.rfind(head + " release", 0) == 0; });
        EXPECT_TRUE(released) << line << " was never released";
    }
}

TEST_F(WaylandDesktopTest, ClipboardTextGoesBothWaysOnlyUnderConsent) {
    ClientLog log;
    auto backend = std::make_shared<mutter::MutterClipboardBackend>(bus());
    HostClipboardAdapter adapter(backend);
    HostClipboardConsent consent;
    ClipboardNames names;
    auto notStopped = [] { return false; };
    const auto maximum = static_cast<std::int64_t>(ClipboardMessage::maxBytes);

    // Mutter takes a selection only from the client it last gave input to: the test client
    // copies when it gets F5, once it has said that it is armed (a key that overtook the command
    // copied nothing). The key can still be lost (mutter drops input while a session's devices
    // settle, longer under load) or the copy not taken: F5 is pressed again until another
    // program sees the text.
    auto poster = std::make_shared<mutter::MutterEventPoster>(bus());
    InputInjector injector(firstMonitor, AuthorizationTier::full, poster);
    ASSERT_TRUE(warmUp(injector, log));
    mutter::MutterClipboardBackend watcher(bus());
    auto copyInTheClient = [&](const std::string& text) {
        const ClipboardSnapshot wanted = ClipboardSnapshot::Content{ClipboardType::text, bytesOf(text)};
        auto count = [&](const std::string& line) {
            auto all = log.lines();
            return std::count(all.begin(), all.end(), line);
        };
        return eventually([&] {
            auto armed = count("armed " + text);
            log.command("copy-on-f5 " + text);
            if (!eventually([&] { return count("armed " + text) > armed; }, 5s)) return false;
            auto copied = count("copied " + text);
            injector.inject(InputEvent::Key{virtualKeyF5, true, {}});
            injector.inject(InputEvent::Key{virtualKeyF5, false, {}});
            if (!eventually([&] { return count("copied " + text) > copied; }, 2s)) return false;
            return eventually([&] { return watcher.read() == wanted; }, 2s);
        }, 40s);
    };

    // The client's content is refused while the consent is off, and the desktop's clipboard kept.
    ASSERT_TRUE(copyInTheClient("held by the desktop"));
    ClipboardMessage theirs = ClipboardMessage::Content{ClipboardType::text, bytesOf("from the client ✓"), 1};
    auto refused = adapter.applyReceived(theirs, consent, notStopped, true, maximum, 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(clipboardText(*refused, names), "permissionDenied");
    EXPECT_TRUE(eventually([&] { return backend->read() == ClipboardSnapshot(ClipboardSnapshot::Content{
                                                                ClipboardType::text, bytesOf("held by the desktop")}); }));

    consent.setEnabled(true);
    // Client to desktop: another program pastes it (once mutter has passed the offer on; a
    // paste before that finds the old clipboard).
    EXPECT_EQ(adapter.applyReceived(theirs, consent, notStopped, true, maximum, 2), std::nullopt);
    EXPECT_TRUE(eventually([&] {
        auto pasted = log.starting("clipboard ").size();
        log.command("paste");
        eventually([&] { return log.starting("clipboard ").size() > pasted; }, 5s);
        return log.has("clipboard from the client ✓");
    })) << ::testing::PrintToString(log.lines());

    // The client's clear: neither the host nor another program (here a remote-desktop session
    // of its own) finds any text.
    EXPECT_EQ(adapter.applyReceived(ClipboardMessage::Clear{3}, consent, notStopped, true, maximum, 3), std::nullopt);
    // Mutter takes no offer without a type: an empty clipboard is offered as text without bytes.
    auto hostReads = backend->read();
    EXPECT_TRUE(hostReads == ClipboardSnapshot(ClipboardSnapshot::Empty{}) ||
                hostReads == ClipboardSnapshot(ClipboardSnapshot::Content{ClipboardType::text, {}}))
        << clipboardText(hostReads);
    mutter::MutterClipboardBackend otherProgram(bus());
    EXPECT_EQ(otherProgram.read(), ClipboardSnapshot(ClipboardSnapshot::Content{ClipboardType::text, {}}));

    // Desktop to client: what another program copied answers the client's request (asked again,
    // as a client would, until the host has heard from mutter that it no longer owns the
    // clipboard).
    ASSERT_TRUE(copyInTheClient("copied on the desktop"));
    std::optional<ClipboardMessage> answer;
    int request = 0;
    EXPECT_TRUE(eventually([&] {
        ++request;
        answer = adapter.answer(ClipboardMessage::Request{names.id("A" + std::to_string(request))}, consent,
                                notStopped, true, maximum, 3 + 2 * request);
        return answer && clipboardText(*answer, names).find("copied on the desktop") != std::string::npos;
    })) << (answer ? clipboardText(*answer, names) : "nothing");
}

TEST_F(WaylandDesktopTest, RemovingAMonitorEndsItsStreamAndTellsTheRegistrarAndAddingItBackToo) {
    mutter::MutterScreenCaptureBackend backend(bus());
    mutter::MutterDisplayReconfigurationRegistrar registrar(bus());
    std::atomic<int> changes = 0;
    auto relay = std::make_shared<ReconfigurationRelay>(ReconfigurationRelay{[&] { ++changes; }});
    ASSERT_EQ(registrar.registerRelay(relay), 0);

    auto displays = backend.shareableDisplays();
    ASSERT_TRUE(displays);
    auto second = displayAt(*displays, secondMonitor);
    ASSERT_TRUE(second);
    StreamProbe probe;
    auto stream = backend.makeStream(*second, ScreenStreamConfiguration{1024, 768, 30, true}, probe.onSample(),
                                     probe.onStop());
    stream->start();

    SecondMonitorRemoved removal(*address);
    ASSERT_TRUE(removal.removed());
    EXPECT_TRUE(eventually([&] { return changes >= 1; })) << "the registrar saw no change";
    ASSERT_TRUE(probe.waitForStop()) << "the stream of the removed monitor did not end";
    {
        std::lock_guard lock(probe.mutex);
        EXPECT_EQ(probe.stops, std::vector<std::int64_t>{CaptureStopCode::displayGone});
    }
    stream->stop();
    auto remaining = backend.shareableDisplays();
    ASSERT_TRUE(remaining);
    EXPECT_EQ(remaining->size(), 1u);
    // A stream of a monitor that is gone refuses to start, with a code capture may retry.
    auto gone = backend.makeStream(*second, ScreenStreamConfiguration{1024, 768, 30, true}, {}, {});
    try {
        gone->start();
        ADD_FAILURE() << "a stream of a removed monitor started";
    } catch (const CaptureStreamError& error) {
        EXPECT_EQ(error.code(), CaptureStopCode::displayGone);
    }

    const int seen = changes;
    ASSERT_TRUE(removal.restore());
    EXPECT_TRUE(eventually([&] { return changes > seen; }));
    // Back under the same identifier, and capturable again.
    auto back = backend.shareableDisplays();
    ASSERT_TRUE(back);
    EXPECT_EQ(displayAt(*back, secondMonitor), second);
    StreamProbe again;
    auto restarted = backend.makeStream(*second, ScreenStreamConfiguration{1024, 768, 30, true}, again.onSample(),
                                        again.onStop());
    restarted->start();
    EXPECT_TRUE(again.waitForSample());
    restarted->stop();
    EXPECT_EQ(registrar.unregisterRelay(relay), 0);
    EXPECT_EQ(registrar.unregisterRelay(relay), mutter::MutterDisplayReconfigurationRegistrar::notRegistered);
}

}  // namespace
}  // namespace velto::host
