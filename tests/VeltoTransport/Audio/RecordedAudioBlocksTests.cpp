// Recorded audio of any length cut into the engine's 10 ms blocks.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "VeltoTransport/Audio/RecordedAudioBlocks.h"

namespace velto::transport {
namespace {

std::vector<std::int16_t> counting(std::size_t count, std::int16_t first) {
    std::vector<std::int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

TEST(RecordedAudioBlocksTest, OddSizedDeliveriesBecomeWholeBlocksInOrder) {
    constexpr auto block = RecordedAudioBlocks::samplesPerBlock;
    ASSERT_EQ(block, 960u);  // 480 stereo frames at 48 kHz
    RecordedAudioBlocks blocks;
    // 3 ms, then 15 ms, then 2 ms: one block after the second delivery, one after the third.
    const auto a = counting(288, 0), b = counting(1440, 288), c = counting(192, 1728);
    EXPECT_TRUE(blocks.append(a).empty());
    EXPECT_EQ(blocks.append(b), counting(block, 0));
    EXPECT_EQ(blocks.pending(), 768u);
    EXPECT_EQ(blocks.append(c), counting(block, 960));
    EXPECT_EQ(blocks.pending(), 0u);
    EXPECT_EQ(blocks.append(counting(2 * block, 5)), counting(2 * block, 5));
}

TEST(RecordedAudioBlocksTest, AnInterruptionThrowsThePartialBlockAway) {
    RecordedAudioBlocks blocks;
    EXPECT_TRUE(blocks.append(counting(900, 0)).empty());
    blocks.flush();
    EXPECT_EQ(blocks.pending(), 0u);
    // After the gap a block holds only new audio.
    EXPECT_TRUE(blocks.append(counting(100, 1000)).empty());
    EXPECT_EQ(blocks.append(counting(860, 1100)), counting(960, 1000));
}

}  // namespace
}  // namespace velto::transport
