/*
 * Drives an AudioDevice with a FakeAudioDelegate in the engine's place and checks when samples get
 * through. A delivery goes from deliver to the delegate's recordedData, which calls back to have
 * its own buffers filled, so the tests judge it by the returned bool and by what the delegate
 * noted. Delivery needs both initialize and startRecording, which run() does for the tests that
 * use the fixture's own device. The later tests cover generations, interruption reports, and
 * deliveries that overlap a stop or nest in one another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "FakeAudioDelegate.h"
#include "VeltoTransport/Audio/AudioDevice.h"

namespace velto::transport {
namespace {

// Three frames of left and right pairs; all six values differ, so a swapped or lost sample shows
// up in a comparison.
const std::vector<std::int16_t> stereo{1, -1, 2, -2, 3, -3};

class AudioDeviceTest : public ::testing::Test {
protected:
    void run() {
        device.initialize(delegate);
        device.startRecording();
    }

    AudioDevice device;
    // Must stay owned here for the whole test: the device does not keep its delegate alive, as the
    // "delegate gone" case below shows.
    std::shared_ptr<FakeAudioDelegate> delegate = std::make_shared<FakeAudioDelegate>();
};

TEST_F(AudioDeviceTest, ReportsTheFixedFormat) {
    EXPECT_EQ(AudioDevice::sampleRate, 48000);
    EXPECT_EQ(AudioDevice::numberOfChannels, 2);
    // At 48000 frames a second this is 480 frames, or 960 samples over two channels.
    EXPECT_EQ(AudioDevice::ioBufferDuration, 0.01);
}

TEST_F(AudioDeviceTest, DeliversOnlyWhileInitialisedAndRecording) {
    struct Case {
        std::string name;
        std::function<void(AudioDevice&, std::shared_ptr<FakeAudioDelegate>)> setUp;
        bool delivered;
    };
    // In the last row the temporary shared_ptr is the delegate's only outside owner and dies with
    // the initialize statement, so the device is recording but has nobody to deliver to.
    const Case cases[] = {
        {"fresh device", [](auto&, auto) {}, false},
        {"initialised only", [](auto& d, auto del) { d.initialize(del); }, false},
        {"recording without initialisation", [](auto& d, auto) { d.startRecording(); }, false},
        {"initialised and recording", [](auto& d, auto del) { d.initialize(del); d.startRecording(); }, true},
        {"recording stopped",
         [](auto& d, auto del) { d.initialize(del); d.startRecording(); d.stopRecording(); }, false},
        {"terminated", [](auto& d, auto del) { d.initialize(del); d.startRecording(); d.terminate(); }, false},
        {"delegate gone",
         [](auto& d, auto) { d.initialize(std::make_shared<FakeAudioDelegate>()); d.startRecording(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These hide the fixture's members, so each row starts from an untouched device.
        AudioDevice device;
        auto delegate = std::make_shared<FakeAudioDelegate>();
        c.setUp(device, delegate);
        EXPECT_EQ(device.deliver(stereo), c.delivered);
        EXPECT_EQ(delegate->delivered.size(), c.delivered ? 1u : 0u);
    }
}

TEST_F(AudioDeviceTest, HandsOverTheSamplesAsFramesOfTwoChannels) {
    run();
    ASSERT_TRUE(device.deliver(stereo));
    ASSERT_EQ(delegate->delivered.size(), 1u);
    EXPECT_EQ(delegate->delivered[0], stereo);
    // An empty block is refused even though the device is recording.
    EXPECT_FALSE(device.deliver(std::vector<std::int16_t>{}));
}

TEST_F(AudioDeviceTest, RenderRequestsThatDoNotFitGetParameterErrorAndNothing) {
    struct Case {
        std::string name;
        std::function<FakeAudioDelegate::Request(std::uint32_t)> shape;
    };
    // For the three frames of stereo the fitting request is 3 frames, 2 channels, 12 bytes and one
    // buffer. The first row asks for 4 frames with a matching 16 bytes, so only the frame count is
    // wrong; "too small" offers 11 bytes.
    const Case cases[] = {
        {"other frame count", [](std::uint32_t f) { return FakeAudioDelegate::Request{f + 1, 2, (f + 1) * 4}; }},
        {"mono buffer", [](std::uint32_t f) { return FakeAudioDelegate::Request{f, 1, f * 4}; }},
        {"two buffers", [](std::uint32_t f) { return FakeAudioDelegate::Request{f, 2, f * 4, 2}; }},
        {"too small", [](std::uint32_t f) { return FakeAudioDelegate::Request{f, 2, f * 4 - 1}; }},
        {"no data", [](std::uint32_t f) { return FakeAudioDelegate::Request{f, 2, f * 4, 1, false}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioDevice device;
        auto delegate = std::make_shared<FakeAudioDelegate>();
        delegate->shape = c.shape;
        device.initialize(delegate);
        device.startRecording();
        EXPECT_FALSE(device.deliver(stereo));
        EXPECT_EQ(delegate->lastRenderStatus, AudioDevice::parameterError);
        EXPECT_TRUE(delegate->delivered.empty());
        // Without data the callback gets a null pointer and cannot reach the fill pattern, so the
        // check would prove nothing.
        if (c.name != "no data") {
            EXPECT_TRUE(delegate->untouched);
        }
    }
}

TEST_F(AudioDeviceTest, AGenerationReadBeforeAStateChangeIsRefusedAfterIt) {
    run();
    const auto before = device.generation();
    EXPECT_TRUE(device.deliver(stereo, before));

    device.stopRecording();
    device.startRecording();
    // The device is recording again, so its state alone would let this through; only the old
    // generation gives it away.
    EXPECT_FALSE(device.deliver(stereo, before));
    EXPECT_TRUE(device.deliver(stereo, device.generation()));

    const auto beforeInterruption = device.generation();
    device.interrupt();
    EXPECT_GT(device.generation(), beforeInterruption);
    EXPECT_FALSE(device.deliver(stereo, beforeInterruption));
    // An interruption leaves the device recording, so a delivery that names no generation still
    // passes.
    EXPECT_TRUE(device.deliver(stereo));
}

TEST_F(AudioDeviceTest, StillCurrentTestDecidesLast) {
    run();
    // Everything else allows this delivery, and nullopt names no generation, so the false answer
    // alone stops it.
    EXPECT_FALSE(device.deliver(stereo, std::nullopt, [] { return false; }));
    EXPECT_TRUE(device.deliver(stereo, std::nullopt, [] { return true; }));
    EXPECT_EQ(delegate->delivered.size(), 1u);
}

TEST_F(AudioDeviceTest, StopTerminateAndInterruptionTellTheEngine) {
    run();
    device.stopRecording();
    EXPECT_EQ(delegate->interruptions, 1);
    device.interrupt();  // not recording: nothing to tell
    EXPECT_EQ(delegate->interruptions, 1);
    device.startRecording();
    // Starting reports nothing, so this interruption alone takes the count from 1 to 2.
    device.interrupt();
    EXPECT_EQ(delegate->interruptions, 2);
    device.terminate();
    EXPECT_EQ(delegate->interruptions, 3);
    EXPECT_FALSE(device.isInitialized());
    EXPECT_FALSE(device.isRecording());
}

TEST_F(AudioDeviceTest, NoDeliveryWhileAnInterruptionIsBeingReported) {
    run();
    // Stays empty if the hook is not run, which sets that apart from a refused delivery.
    std::optional<bool> duringReport;
    delegate->duringInterruption = [&] { duringReport = device.deliver(stereo); };
    device.interrupt();
    ASSERT_TRUE(duringReport.has_value());
    EXPECT_FALSE(*duringReport);
    EXPECT_TRUE(device.deliver(stereo));
}

TEST_F(AudioDeviceTest, ANewDeliveringThreadIsPrecededByOneInterruption) {
    run();
    ASSERT_TRUE(device.deliver(stereo));
    ASSERT_TRUE(device.deliver(stereo));
    EXPECT_EQ(delegate->interruptions, 0);

    std::thread([&] { EXPECT_TRUE(device.deliver(stereo)); }).join();
    EXPECT_EQ(delegate->interruptions, 1);

    // A state change forgets the last thread: the next delivery from anywhere is not preceded.
    device.stopRecording();
    device.startRecording();
    // Read afresh because the stop above made a report of its own, which must not be taken for one
    // caused by the next delivery.
    const int afterStop = delegate->interruptions;
    ASSERT_TRUE(device.deliver(stereo));
    EXPECT_EQ(delegate->interruptions, afterStop);
}

TEST_F(AudioDeviceTest, StopWaitsForTheDeliveryInsideTheEngine) {
    run();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    delegate->duringDelivery = [&] {
        // A promise can be set only once, so this hook works for a single delivery.
        entered.set_value();
        released.wait();
        // The fake calls this hook after releasing its mutex, so locking it here does not
        // deadlock.
        std::lock_guard guard(delegate->mutex);
        delegate->events.push_back("delivery leaving");
    };
    std::thread delivering([&] { EXPECT_TRUE(device.deliver(stereo)); });
    entered.get_future().wait();

    // Read while the delivery is held in the engine. The stop changes the generation before it
    // waits, which is how the loop below sees that it has begun; releasing the delivery sooner
    // could let it finish first, and the order of events would prove nothing.
    const auto generation = device.generation();
    std::thread stopping([&] {
        device.stopRecording();
        std::lock_guard guard(delegate->mutex);
        delegate->events.push_back("stop returned");
    });
    while (device.generation() == generation) std::this_thread::yield();  // the stop has begun
    release.set_value();
    delivering.join();
    stopping.join();

    // The stop's own report to the engine comes after the delivery, then the stop returns.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"delivery leaving", "interrupted", "stop returned"}));
}

TEST_F(AudioDeviceTest, StopFromInsideADeliveryReturnsAtOnce) {
    run();
    // The stop runs on the delivering thread, so waiting for the delivery to end would mean
    // waiting for itself.
    delegate->duringDelivery = [&] { device.stopRecording(); };
    // The samples were handed over before the hook ran, so the stop does not turn this result into
    // false.
    EXPECT_TRUE(device.deliver(stereo));
    EXPECT_FALSE(device.isRecording());
    EXPECT_FALSE(device.deliver(stereo));
}

TEST_F(AudioDeviceTest, ADeliveryFromInsideADeliveryDoesNotBlock) {
    run();
    std::optional<bool> inner;
    delegate->duringDelivery = [&] {
        delegate->duringDelivery = nullptr;
        inner = device.deliver(stereo);
    };
    // The inner delivery starts while the outer one is still inside recordedData on the same
    // thread, so a plain non-recursive lock held across the engine call would hang here.
    EXPECT_TRUE(device.deliver(stereo));
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(*inner);
    EXPECT_EQ(delegate->delivered.size(), 2u);
}

}  // namespace
}  // namespace velto::transport
