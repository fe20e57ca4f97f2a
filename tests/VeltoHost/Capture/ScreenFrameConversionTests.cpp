// The kept picture of a capture that converts only what changed, against converting the whole
// picture each time.
#include "VeltoHost/Capture/ScreenFrameConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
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

// The bytes of a whole I420 frame, to tell whether a frame handed out changed later.
std::vector<std::uint8_t> snapshot(const PixelBuffer& frame) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? frame.width() : (frame.width() + 1) / 2;
        const int height = plane == 0 ? frame.height() : (frame.height() + 1) / 2;
        for (int y = 0; y < height; ++y) {
            const auto* row = frame.plane(plane).data + y * frame.plane(plane).stride;
            bytes.insert(bytes.end(), row, row + width);
        }
    }
    return bytes;
}

// Frames come from a pool whose buffers each get only what changed since they were last
// filled; a frame still held (by the engine, here by the test) keeps its picture and its buffer
// comes back later lacking every change made meanwhile.
TEST(ChangedAreaConverterTest, EveryFrameIsTheWholeConversionWhateverTheBuffersMissed) {
    struct Step {
        std::string name;
        std::vector<PictureRect> changed;
        // Keep this frame until the step that lets it go.
        bool hold = false;
        // Let go of the frame held at that step first (-1: none).
        int release = -1;
    };
    for (auto [width, height] : {std::pair{64, 48}, std::pair{37, 23}}) {
        const std::vector<Step> steps{
            {"one block inside, held", {{10, 10, 2, 2}}, true},
            {"odd corners", {{3, 5, 7, 9}}},
            {"the right and bottom edges, held", {{width - 3, height - 1, 3, 1}}, true},
            {"the last pixel", {{width - 1, height - 1, 1, 1}}},
            {"the first held buffer back", {{20, 4, 3, 3}}, false, 0},
            {"overlapping and partly outside", {{-4, -4, 9, 9}, {2, 2, 6, 3}, {width - 2, 0, 10, height + 5}}},
            {"nothing changed", {}},
            {"the same area as before, held", {{20, 4, 3, 3}}, true},
            {"a column one pixel wide", {{width / 2 + 1, 0, 1, height}}},
            {"the second held buffer back", {{0, height / 2, width, 1}}, false, 2},
            {"the whole picture", {{0, 0, width, height}}},
            {"the third held buffer back after the whole picture", {{5, 5, 1, 1}}, false, 7},
        };
        for (const bool scaled : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + (scaled ? " scaled" : ""));
            const int outWidth = scaled ? (width / 2) & ~1 : width, outHeight = scaled ? (height / 2) & ~1 : height;
            PictureNoise noise;
            auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, width, height);
            paint(bgra, {0, 0, width, height}, noise);
            ChangedAreaConverter converter;
            ASSERT_NE(converter.convert(bgra, {}, outWidth, outHeight).width(), 0)
                << "the first picture is converted whole";
            std::map<int, std::pair<PixelBuffer, std::vector<std::uint8_t>>> held;
            for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
                const auto& step = steps[static_cast<std::size_t>(i)];
                SCOPED_TRACE(step.name);
                if (step.release >= 0) held.erase(step.release);
                for (const auto& rect : step.changed) paint(bgra, rect, noise);
                auto frame = converter.convert(bgra, step.changed, outWidth, outHeight);
                PixelBuffer scratch;
                const auto whole = convertCapturedPicture(bgra, outWidth, outHeight, scratch);
                EXPECT_EQ(difference(frame, whole), "");
                if (step.hold) held[i] = {frame, snapshot(frame)};
                for (const auto& [at, kept] : held) {
                    EXPECT_EQ(snapshot(kept.first), kept.second) << "the frame held at step " << at << " changed";
                }
            }
            ASSERT_NE(converter.pool(), nullptr);
            EXPECT_LE(converter.pool()->bufferCount(), 3u) << "let-go buffers are filled again";
        }
    }
}

TEST(ChangedAreaConverterTest, APictureOfAnotherSizeStartsOverAndBadPicturesAreRefused) {
    PictureNoise noise;
    auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, 16, 8);
    paint(bgra, {0, 0, 16, 8}, noise);
    ChangedAreaConverter converter;
    ASSERT_NE(converter.convert(bgra, {}, 16, 8).width(), 0);

    auto larger = PixelBuffer::allocate(PixelBuffer::Format::bgra, 20, 10);
    paint(larger, {0, 0, 20, 10}, noise);
    auto whole = PixelBuffer::allocate(PixelBuffer::Format::i420, 20, 10);
    ASSERT_TRUE(transport::convertBGRAToBT709(larger, whole));
    EXPECT_EQ(difference(converter.convert(larger, {{0, 0, 1, 1}}, 20, 10), whole), "");
    // A smaller one into output of the previous size: scaled from a picture converted whole.
    PixelBuffer scratch;
    EXPECT_EQ(difference(converter.convert(bgra, {{0, 0, 1, 1}}, 20, 10), convertCapturedPicture(bgra, 20, 10, scratch)),
              "");

    EXPECT_EQ(converter.convert(PixelBuffer::allocate(PixelBuffer::Format::i420, 20, 10), {{0, 0, 4, 4}}, 20, 10).width(),
              0);
    EXPECT_EQ(converter.convert(larger, {}, 1, 10).width(), 0) << "no 4:2:0 frame is 1 pixel wide";
}

}  // namespace
}  // namespace velto::host
