// The kept picture of a capture that converts only what changed, against converting the whole
// picture each time.
#include "VeltoHost/Capture/ScreenFrameConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VeltoTransport/Media/ScreenColour.h"
#include "support/PictureNoise.h"

namespace velto::host {
namespace {

using transport::PixelBuffer;


void paint(PixelBuffer& bgra, const PictureRect& rect, PictureNoise& noise) {
    const auto inside = rect.clipped(bgra.width(), bgra.height());
    for (int y = inside.y; y < inside.y + inside.height; ++y) {
        for (int x = inside.x; x < inside.x + inside.width; ++x) {
            auto* p = bgra.plane(0).data + y * bgra.plane(0).stride + 4 * x;
            for (int c = 0; c < 4; ++c) p[c] = noise.next();
        }
    }
}

// The first differing byte of two I420 frames, or an empty text.
std::string difference(const PixelBuffer& got, const PixelBuffer& want) {
    if (got.width() != want.width() || got.height() != want.height()) return "sizes differ";
    for (std::size_t plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? want.width() : (want.width() + 1) / 2;
        const int height = plane == 0 ? want.height() : (want.height() + 1) / 2;
        for (int y = 0; y < height; ++y) {
            if (std::memcmp(got.plane(plane).data + y * got.plane(plane).stride,
                            want.plane(plane).data + y * want.plane(plane).stride, static_cast<std::size_t>(width)) != 0) {
                return "plane " + std::to_string(plane) + " row " + std::to_string(y);
            }
        }
    }
    return {};
}

TEST(ChangedAreaConverterTest, ThePictureIsAlwaysTheWholeConversion) {
    struct Step {
        std::string name;
        std::vector<PictureRect> changed;
    };
    for (auto [width, height] : {std::pair{64, 48}, std::pair{37, 23}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::vector<Step> steps{
            {"one block inside", {{10, 10, 2, 2}}},
            {"odd corners", {{3, 5, 7, 9}}},
            {"the right and bottom edges", {{width - 3, height - 1, 3, 1}}},
            {"the last pixel", {{width - 1, height - 1, 1, 1}}},
            {"overlapping and partly outside", {{-4, -4, 9, 9}, {2, 2, 6, 3}, {width - 2, 0, 10, height + 5}}},
            {"a column one pixel wide", {{width / 2 + 1, 0, 1, height}}},
            {"the whole picture", {{0, 0, width, height}}},
        };
        PictureNoise noise;
        auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, width, height);
        paint(bgra, {0, 0, width, height}, noise);
        ChangedAreaConverter converter;
        EXPECT_EQ(converter.frame(width, height).width(), 0) << "a frame before any picture";
        ASSERT_TRUE(converter.update(bgra, {})) << "the first picture is converted whole";
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            for (const auto& rect : step.changed) paint(bgra, rect, noise);
            ASSERT_TRUE(converter.update(bgra, step.changed));
            auto whole = PixelBuffer::allocate(PixelBuffer::Format::i420, width, height);
            ASSERT_TRUE(transport::convertBGRAToBT709(bgra, whole));
            EXPECT_EQ(difference(converter.frame(width, height), whole), "");
            PixelBuffer scratch;
            const auto scaled = convertCapturedPicture(bgra, (width / 2) & ~1, (height / 2) & ~1, scratch);
            EXPECT_EQ(difference(converter.frame((width / 2) & ~1, (height / 2) & ~1), scaled), "");
        }
    }
}

TEST(ChangedAreaConverterTest, FramesAreCopiesAndAPictureOfAnotherSizeStartsOver) {
    PictureNoise noise;
    auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, 16, 8);
    paint(bgra, {0, 0, 16, 8}, noise);
    ChangedAreaConverter converter;
    ASSERT_TRUE(converter.update(bgra, {}));
    const auto first = converter.frame(16, 8);
    const std::vector<std::uint8_t> firstLuma(first.plane(0).data, first.plane(0).data + 16 * 8);
    paint(bgra, {0, 0, 16, 8}, noise);
    ASSERT_TRUE(converter.update(bgra, {{0, 0, 16, 8}}));
    EXPECT_EQ(std::vector<std::uint8_t>(first.plane(0).data, first.plane(0).data + 16 * 8), firstLuma)
        << "a frame handed out changed with the kept picture";

    auto larger = PixelBuffer::allocate(PixelBuffer::Format::bgra, 20, 10);
    paint(larger, {0, 0, 20, 10}, noise);
    ASSERT_TRUE(converter.update(larger, {{0, 0, 1, 1}}));
    auto whole = PixelBuffer::allocate(PixelBuffer::Format::i420, 20, 10);
    ASSERT_TRUE(transport::convertBGRAToBT709(larger, whole));
    EXPECT_EQ(difference(converter.frame(20, 10), whole), "");

    EXPECT_FALSE(converter.update(PixelBuffer::allocate(PixelBuffer::Format::i420, 20, 10), {{0, 0, 4, 4}}));
}

}  // namespace
}  // namespace velto::host
