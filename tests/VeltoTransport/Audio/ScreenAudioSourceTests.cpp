/*
 * Pushes audio buffers of many formats through a ScreenAudioSource and checks the 16-bit stereo
 * samples that come out at a FakeAudioDelegate. Typed samples become bytes owned by Buffers, go
 * into source.push and on through the AudioDevice, and deliveredOf returns the block that arrived,
 * or nothing if the buffer was dropped. The fixture starts the device beforehand, so a missing
 * block is not due to an idle device. Volume and mute stay set from one push to the next within a
 * test, while each test gets a new source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "FakeAudioDelegate.h"
#include "VeltoTransport/Audio/ScreenAudioSource.h"

namespace velto::transport {
namespace {

template <class Sample>
std::vector<std::byte> bytesOf(const std::vector<Sample>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(Sample));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The accepted baseline: the fields not set here keep their defaults, and tests spoil one aspect
// at a time.
AudioStreamDescription floatFormat(std::uint32_t channels, bool nonInterleaved = false) {
    AudioStreamDescription format;
    format.sampleRate = 48000;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    format.isFloat = true;
    format.isNonInterleaved = nonInterleaved;
    return format;
}

// Both flags have to change, since 16-bit samples not marked as signed are refused.
AudioStreamDescription int16Format(std::uint32_t channels, bool nonInterleaved = false) {
    auto format = floatFormat(channels, nonInterleaved);
    format.bitsPerChannel = 16;
    format.isFloat = false;
    format.isSignedInteger = true;
    return format;
}

// Keeps the sample memory of the buffers it makes alive for the test.
struct Buffers {
    // Growing the outer vector moves the inner ones without moving their bytes, so pointers handed
    // out earlier stay valid. This object must outlive the buffers it makes.
    std::vector<std::vector<std::byte>> memory;

    // The frame count is independent of the byte sizes, so a test can claim more frames than the
    // memory holds.
    AudioSampleBuffer make(AudioStreamDescription format, std::int64_t frames,
                           std::vector<std::vector<std::byte>> channelBuffers, std::uint32_t channelsPerBuffer) {
        AudioSampleBuffer buffer;
        buffer.format = format;
        buffer.frameCount = frames;
        // Creates an empty list, which is a different state from no list at all; both are tested
        // as reasons to drop a buffer.
        buffer.buffers.emplace();
        for (auto& bytes : channelBuffers) {
            memory.push_back(std::move(bytes));
            buffer.buffers->push_back({channelsPerBuffer, memory.back().data(), memory.back().size()});
        }
        return buffer;
    }
    template <class Sample>
    AudioSampleBuffer interleaved(AudioStreamDescription format, const std::vector<Sample>& samples) {
        // Divides by the channel count, so a format with no channels must be set after the buffer
        // is made. Samples that do not fill a whole frame are left out of the count.
        return make(format, static_cast<std::int64_t>(samples.size() / format.channelsPerFrame), {bytesOf(samples)},
                    format.channelsPerFrame);
    }
};

class ScreenAudioSourceTest : public ::testing::Test {
protected:
    ScreenAudioSourceTest() {
        device.initialize(delegate);
        device.startRecording();
    }

    std::vector<std::int16_t> deliveredOf(const AudioSampleBuffer& buffer) {
        // Cleared first so that a dropped buffer cannot return the block of an earlier push.
        delegate->delivered.clear();
        source.push(buffer);
        if (delegate->delivered.empty()) return {};
        return delegate->delivered.back();
    }

    AudioDevice device;
    std::shared_ptr<FakeAudioDelegate> delegate = std::make_shared<FakeAudioDelegate>();
    // Declared after device because it is built from it, and therefore destroyed before it.
    ScreenAudioSource source{device};
    Buffers buffers;
};

TEST_F(ScreenAudioSourceTest, ConvertsFloatToStereo16BitWithClampingAndTruncation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        AudioStreamDescription format;
        std::vector<float> samples;
        std::vector<std::int16_t> expected;
    };
    // Samples are clamped to -1 to 1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5
    // and so 16383, -0.25 gives -8191.75 and so -8191. Float input therefore goes no lower than
    // -32767.
    const Case cases[] = {
        {"mono gives left twice", floatFormat(1), {0.5f, -0.25f}, {16383, 16383, -8191, -8191}},
        {"full scale and beyond", floatFormat(2), {1.5f, -1.0f, 1.0f, -2.0f}, {32767, -32767, 32767, -32767}},
        {"not a number is full scale", floatFormat(2), {nan, 0.0f}, {32767, 0}},
        {"channels past two ignored", floatFormat(4), {0.5f, -0.5f, 1.0f, 1.0f}, {16383, -16383}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliveredOf(buffers.interleaved(c.format, c.samples)), c.expected);
    }
}

TEST_F(ScreenAudioSourceTest, NonInterleavedTakesLeftAndRightFromTheFirstTwoBuffers) {
    // The third buffer must leave no trace; its 0.9 would show up as 29490. The output alternates
    // left and right for each frame.
    auto buffer = buffers.make(floatFormat(3, true), 2,
                               {bytesOf(std::vector<float>{0.5f, 1.0f}), bytesOf(std::vector<float>{-0.5f, 0.0f}),
                                bytesOf(std::vector<float>{0.9f, 0.9f})},
                               1);
    EXPECT_EQ(deliveredOf(buffer), (std::vector<std::int16_t>{16383, -16383, 32767, 0}));

    auto ints = buffers.make(int16Format(2, true), 2,
                             {bytesOf(std::vector<std::int16_t>{100, 200}), bytesOf(std::vector<std::int16_t>{-1, -2})},
                             1);
    EXPECT_EQ(deliveredOf(ints), (std::vector<std::int16_t>{100, -1, 200, -2}));
}

TEST_F(ScreenAudioSourceTest, VolumeScalesBothFormatsTruncatingTowardZero) {
    source.setVolume(0.5f);
    EXPECT_EQ(deliveredOf(buffers.interleaved(floatFormat(2), std::vector<float>{1.0f, -1.0f})),
              (std::vector<std::int16_t>{16383, -16383}));
    // Half of 3 is 1.5 and half of -3 is -1.5, which become 1 and -1; rounding down would give -2
    // for the second.
    EXPECT_EQ(deliveredOf(buffers.interleaved(int16Format(2), std::vector<std::int16_t>{3, -3, 32767, -32768})),
              (std::vector<std::int16_t>{1, -1, 16383, -16384}));

    // At full volume integers pass unaltered, including -32768, which scaling from float cannot
    // produce.
    source.setVolume(1.0f);
    const std::vector<std::int16_t> unchanged{3, -3, 32767, -32768};
    EXPECT_EQ(deliveredOf(buffers.interleaved(int16Format(2), unchanged)), unchanged);
}

TEST_F(ScreenAudioSourceTest, VolumeIsClampedIntoZeroToOne) {
    // A volume that is not a number turns into full volume, not silence.
    const std::pair<float, float> cases[] = {
        {2.0f, 1.0f}, {-1.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f}, {0.25f, 0.25f}};
    for (auto [written, read] : cases) {
        source.setVolume(written);
        EXPECT_EQ(source.volume(), read) << written;
    }
}

TEST_F(ScreenAudioSourceTest, MutedGivesSilenceForEveryAcceptedBufferEvenOneItCannotLayOut) {
    // Silence keeps the length of the input: two frames give 4 zero samples, and the three frames
    // below give 6.
    source.setMuted(true);
    EXPECT_EQ(deliveredOf(buffers.interleaved(floatFormat(2), std::vector<float>{1, 1, 1, 1})),
              (std::vector<std::int16_t>(4, 0)));
    // Non-interleaved stereo with one buffer: the conversion would refuse it.
    auto single = buffers.make(floatFormat(2, true), 3, {bytesOf(std::vector<float>{1, 1, 1})}, 1);
    EXPECT_EQ(deliveredOf(single), (std::vector<std::int16_t>(6, 0)));

    source.setMuted(false);
    // The same buffer is dropped once real samples are needed, because there is no second buffer
    // for the right channel.
    EXPECT_TRUE(deliveredOf(single).empty());
}

TEST_F(ScreenAudioSourceTest, DropsUnsupportedAndUnreadableBuffersEvenWhenMuted) {
    struct Case {
        std::string name;
        std::function<void(AudioSampleBuffer&)> spoil;
    };
    // Each row starts from a buffer that would be accepted and spoils it in the way its name says.
    // The sample bytes stay as they were, so the decision rests on the description, the flags or
    // the buffer list.
    const Case cases[] = {
        {"44.1 kHz", [](auto& b) { b.format->sampleRate = 44100; }},
        {"big-endian", [](auto& b) { b.format->isBigEndian = true; }},
        {"24-bit integer", [](auto& b) { b.format->isFloat = false; b.format->isSignedInteger = true; b.format->bitsPerChannel = 24; }},
        {"64-bit float", [](auto& b) { b.format->bitsPerChannel = 64; }},
        {"unsigned 16-bit", [](auto& b) { b.format->isFloat = false; b.format->bitsPerChannel = 16; }},
        {"not linear PCM", [](auto& b) { b.format->format = AudioStreamDescription::Format::other; }},
        {"two frames per packet", [](auto& b) { b.format->framesPerPacket = 2; }},
        {"no channels", [](auto& b) { b.format->channelsPerFrame = 0; }},
        {"invalid", [](auto& b) { b.isValid = false; }},
        {"no format", [](auto& b) { b.format.reset(); }},
        {"no frames", [](auto& b) { b.frameCount = 0; }},
        {"data unreadable", [](auto& b) { b.buffers.reset(); }},
        {"empty buffer list", [](auto& b) { b.buffers->clear(); }},
    };
    // Muting replaces the conversion but not these checks; otherwise the muted round would deliver
    // zeros.
    for (bool muted : {false, true}) {
        source.setMuted(muted);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (muted ? " (muted)" : ""));
            auto buffer = buffers.interleaved(floatFormat(2), std::vector<float>{0.5f, 0.5f});
            c.spoil(buffer);
            EXPECT_TRUE(deliveredOf(buffer).empty());
        }
    }
}

TEST_F(ScreenAudioSourceTest, DropsBuffersShorterThanTheirFrames) {
    auto shortFloat = buffers.interleaved(floatFormat(2), std::vector<float>{0.5f, 0.5f});
    // Two stereo float frames need 16 bytes, but the memory holds 8.
    shortFloat.frameCount = 2;
    EXPECT_TRUE(deliveredOf(shortFloat).empty());
    // The left channel has the 4 bytes it needs and the right only 2, so every channel that is
    // used must be long enough.
    auto shortChannel = buffers.make(int16Format(2, true), 2,
                                     {bytesOf(std::vector<std::int16_t>{1, 2}), bytesOf(std::vector<std::int16_t>{1})}, 1);
    EXPECT_TRUE(deliveredOf(shortChannel).empty());
}

TEST_F(ScreenAudioSourceTest, ABufferPushedWhileCaptureStopsIsDropped) {
    // The buffer itself is acceptable; only the false answer of the test passed with it causes the
    // drop.
    source.push(buffers.interleaved(floatFormat(2), std::vector<float>{0.5f, 0.5f}), [] { return false; });
    EXPECT_TRUE(delegate->delivered.empty());
}

TEST_F(ScreenAudioSourceTest, NotifyInterruptedTellsTheEngineAndEndsTheGeneration) {
    const auto generation = device.generation();
    source.notifyInterrupted();
    EXPECT_EQ(delegate->interruptions, 1);
    EXPECT_GT(device.generation(), generation);
    // This refused block never reaches the delegate, so the count of 1 below comes from the push
    // alone. That push succeeds because the interruption leaves the device recording.
    EXPECT_FALSE(device.deliver(std::vector<std::int16_t>{1, 1}, generation));
    source.push(std::vector<std::int16_t>{1, 1});
    EXPECT_EQ(delegate->delivered.size(), 1u);
}

TEST_F(ScreenAudioSourceTest, PCM16PushAppliesVolumeAndMute) {
    const std::vector<std::int16_t> samples{3, -3, 100, -101};
    source.push(samples);
    source.setVolume(0.5f);
    source.push(samples);
    source.setMuted(true);
    // The volume is still 0.5 here, and mute overrides it.
    source.push(samples);
    ASSERT_EQ(delegate->delivered.size(), 3u);
    EXPECT_EQ(delegate->delivered[0], samples);
    // Half of -101 is -50.5, cut toward zero to -50, the same as for pushed buffers.
    EXPECT_EQ(delegate->delivered[1], (std::vector<std::int16_t>{1, -1, 50, -50}));
    EXPECT_EQ(delegate->delivered[2], (std::vector<std::int16_t>(4, 0)));
}

TEST(ScreenAudioSourceShared, IsOneObjectOverTheSharedDevice) {
    EXPECT_EQ(&ScreenAudioSource::shared(), &ScreenAudioSource::shared());
    // A tenth of a second at 48 kHz, or ten blocks of 480 frames.
    EXPECT_EQ(ScreenAudioSource::maxQueuedFrames, 4800);
}

}  // namespace
}  // namespace velto::transport
