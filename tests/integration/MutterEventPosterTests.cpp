// The GNOME Wayland event poster against a double of mutter's remote-desktop API on a bus of the
// test's own, where the desktop can be made to fall behind.
#include "VeltoHost/Platform/Mutter/MutterEventPoster.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <memory>
#include <string>
#include <vector>

#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"

namespace velto::host {
namespace {

using velto::testing::MutterRemoteDesktopDouble;
using velto::testing::PrivateDBus;

constexpr std::uint16_t virtualKeyA = 0x00;
constexpr std::uint16_t virtualKeyB = 0x0B;

class MutterEventPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        bus = PrivateDBus::start(&whyNot);
        if (!bus) GTEST_SKIP() << whyNot;
        mutter = std::make_unique<MutterRemoteDesktopDouble>(bus->address());
    }

    DBusBus session() const { return DBusBus::at(bus->address(), DBusBus::Kind::session); }

    // What reached the desktop for one key: "press" and "release" in order.
    std::vector<std::string> strokes(std::uint32_t keycode) const {
        std::vector<std::string> result;
        for (const auto& call : mutter->inputCalls()) {
            if (call.method == "NotifyKeyboardKeycode" && call.code == keycode) {
                result.push_back(call.pressed ? "press" : "release");
            }
        }
        return result;
    }

    std::unique_ptr<PrivateDBus> bus;
    std::unique_ptr<MutterRemoteDesktopDouble> mutter;
};

TEST_F(MutterEventPosterTest, APressAndItsReleaseReachABusyDesktopTogetherAndNothingStaysDown) {
    {
        mutter::MutterEventPoster poster(session());
        ASSERT_TRUE(poster.isAvailable());
        EXPECT_EQ(mutter->sessionsStarted(), 1);

        // The desktop answers nothing for now: the client's press and release, sent together,
        // still go out together, and each counts as done.
        mutter->stall();
        EXPECT_TRUE(poster.post(KeyboardEvent{virtualKeyA, true, KeyModifiers{}}));
        EXPECT_TRUE(poster.post(KeyboardEvent{virtualKeyA, false, KeyModifiers{}}));
        ASSERT_TRUE(mutter->waitUntil([&] { return strokes(KEY_A).size() >= 2; }));
        EXPECT_EQ(strokes(KEY_A), (std::vector<std::string>{"press", "release"}));
        mutter->resume();

        // A key still down when the poster goes is let go, on a busy desktop too.
        mutter->stall();
        EXPECT_TRUE(poster.post(KeyboardEvent{virtualKeyB, true, KeyModifiers{}}));
    }
    ASSERT_TRUE(mutter->waitUntil([&] { return strokes(KEY_B).size() >= 2; }));
    EXPECT_EQ(strokes(KEY_B), (std::vector<std::string>{"press", "release"}));
    // One session, not one per event.
    EXPECT_EQ(mutter->sessionsStarted(), 1);
}

}  // namespace
}  // namespace velto::host
