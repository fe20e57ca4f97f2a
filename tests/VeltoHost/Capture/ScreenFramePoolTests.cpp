// The pool of frames handed to the encoder: which buffer comes back, and what it lacks.
#include "VeltoHost/Capture/ScreenFramePool.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velto::host {
namespace {

using transport::PixelBuffer;

TEST(ScreenFramePoolTest, AFreeBufferComesBackLackingEveryChangeSinceItWasFilled) {
    ScreenFramePool pool(16, 8, 2);
    auto first = pool.take();
    EXPECT_TRUE(first.whole) << "a new buffer lacks everything";
    const auto* firstPixels = first.frame.plane(0).data;

    pool.markChanged({{0, 0, 2, 2}});
    auto second = pool.take();
    EXPECT_TRUE(second.whole);
    EXPECT_NE(second.frame.plane(0).data, firstPixels) << "a held buffer is never handed out";
    const auto* secondPixels = second.frame.plane(0).data;
    EXPECT_EQ(pool.buffersInUse(), 2u);
    second = {};
    EXPECT_EQ(pool.buffersInUse(), 1u);

    pool.markChanged({{4, 0, 2, 2}, {-4, 6, 8, 8}});
    auto third = pool.take();
    EXPECT_EQ(third.frame.plane(0).data, secondPixels) << "the let-go buffer is filled again";
    EXPECT_FALSE(third.whole);
    EXPECT_EQ(third.stale, (std::vector<PictureRect>{{4, 0, 2, 2}, {0, 6, 4, 2}})) << "clipped to the frame";

    // The first buffer missed every change; areas inside others are kept once.
    first = {};
    pool.markChanged({{0, 0, 6, 2}});
    auto again = pool.take();
    EXPECT_EQ(again.frame.plane(0).data, firstPixels);
    EXPECT_FALSE(again.whole);
    EXPECT_EQ(again.stale, (std::vector<PictureRect>{{0, 6, 4, 2}, {0, 0, 6, 2}}));

    // Every kept buffer held: a frame of a buffer the pool does not keep.
    auto extra = pool.take();
    EXPECT_TRUE(extra.whole);
    EXPECT_EQ(pool.bufferCount(), 2u);
    extra = {};
    EXPECT_EQ(pool.buffersInUse(), 2u);

    // Everything changed: whichever buffer comes back is filled whole.
    third = {};
    again = {};
    pool.markAllChanged();
    EXPECT_TRUE(pool.take().whole);
}

TEST(ScreenFramePoolTest, ManyScatteredChangesStayCoveredInFewAreas) {
    ScreenFramePool pool(200, 100);
    pool.take();
    std::vector<PictureRect> scattered;
    for (int i = 0; i < 40; ++i) scattered.push_back({4 * i, i, 2, 2});
    scattered.push_back({190, 90, 50, 50});
    pool.markChanged(scattered);
    const auto lease = pool.take();
    ASSERT_FALSE(lease.whole);
    EXPECT_LE(lease.stale.size(), 32u);
    for (const auto& rect : scattered) {
        const auto inside = rect.clipped(200, 100);
        bool covered = false;
        for (const auto& area : lease.stale) covered = covered || area.contains(inside);
        EXPECT_TRUE(covered) << rect.x << "," << rect.y << " is lost";
    }
}

}  // namespace
}  // namespace velto::host
