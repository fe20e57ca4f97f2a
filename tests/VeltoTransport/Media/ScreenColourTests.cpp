// BGRA into the screen's BT.709 limited-range 4:2:0 buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VeltoTransport/Media/ScreenColour.h"
#include "support/PictureNoise.h"

namespace velto::transport {
namespace {

// Checks the conversion from BGRA to i420 and nv12 in steps that build on each other. Single
// colours from bt709FromRGB are held to fixed values first, and that function then supplies the
// expected samples for solid frames and for a block of two colours. The last test needs no colour
// values: it runs convertBGRAToBT709 and convertBGRAToBT709Portable on the same pictures and
// compares their planes byte by byte. Rows are addressed through each plane's stride, which may be
// larger than the visible row.
PixelBuffer solidBGRA(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto frame = PixelBuffer::allocate(PixelBuffer::Format::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t pixel[4] = {b, g, r, 255};
            std::memcpy(frame.plane(0).data + y * frame.plane(0).stride + 4 * x, pixel, 4);
        }
    }
    return frame;
}

TEST(ScreenColourTest, KnownColoursTakeTheirBT709LimitedRangeValues) {
    struct Case {
        int r, g, b;
        BT709Sample expected;
    };
    const Case cases[] = {
        {0, 0, 0, {16, 128, 128}},     {255, 255, 255, {235, 128, 128}}, {255, 0, 0, {63, 102, 240}},
        {0, 255, 0, {173, 42, 26}},    {0, 0, 255, {32, 240, 118}},      {200, 40, 90, {83, 134, 196}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
        const auto sample = bt709FromRGB(c.r, c.g, c.b);
        // The table holds whole numbers, so one step either way allows for rounding. Red, for
        // example, has a luma of 16 + 219 * 0.2126 = 62.56, listed as 63.
        EXPECT_NEAR(sample.y, c.expected.y, 1);
        EXPECT_NEAR(sample.u, c.expected.u, 1);
        EXPECT_NEAR(sample.v, c.expected.v, 1);
    }
}

TEST(ScreenColourTest, SolidBGRAFillsEveryPlaneOfBothLayoutsIncludingOddEdges) {
    const auto expected = bt709FromRGB(200, 40, 90);
    for (auto format : {PixelBuffer::Format::i420, PixelBuffer::Format::nv12}) {
        // 16 x 8 divides evenly into 2 x 2 blocks, 15 x 7 leaves a last column and row with half a
        // block, and 1 x 1 has no whole block at all.
        for (auto [width, height] : {std::pair{16, 8}, std::pair{15, 7}, std::pair{1, 1}}) {
            SCOPED_TRACE(::testing::Message() << (format == PixelBuffer::Format::nv12 ? "nv12 " : "i420 ") << width << "x"
                                            << height);
            auto yuv = PixelBuffer::allocate(format, width, height);
            if (width < 2) {
                EXPECT_FALSE(convertBGRAToBT709(solidBGRA(width, height, 200, 40, 90), yuv));  // 4:2:0 needs 2 x 2
                continue;
            }
            ASSERT_TRUE(convertBGRAToBT709(solidBGRA(width, height, 200, 40, 90), yuv));
            for (int y = 0; y < height; ++y) {
                // Equality is exact here because both sides come from the same colour, and the
                // edges get no extra tolerance.
                for (int x = 0; x < width; ++x) ASSERT_EQ(yuv.plane(0).data[y * yuv.plane(0).stride + x], expected.y);
            }
            // Chroma sizes round up: 15 x 7 has 8 x 4 chroma samples, the last column and row of
            // which cover pixels that have no partner.
            for (int y = 0; y < (height + 1) / 2; ++y) {
                for (int x = 0; x < (width + 1) / 2; ++x) {
                    const auto* u = format == PixelBuffer::Format::nv12 ? yuv.plane(1).data + y * yuv.plane(1).stride + 2 * x
                                                                        : yuv.plane(1).data + y * yuv.plane(1).stride + x;
                    // In nv12 V is the byte after U in plane 1; plane 2 is read for i420 only.
                    const auto* v = format == PixelBuffer::Format::nv12 ? u + 1 : yuv.plane(2).data + y * yuv.plane(2).stride + x;
                    ASSERT_EQ(*u, expected.u);
                    ASSERT_EQ(*v, expected.v);
                }
            }
        }
    }
}

TEST(ScreenColourTest, ChromaIsTheMeanOfItsBlockAndMismatchedBuffersAreRefused) {
    // Left column red, right column blue: one chroma sample of their mean.
    auto bgra = PixelBuffer::allocate(PixelBuffer::Format::bgra, 2, 2);
    for (int y = 0; y < 2; ++y) {
        // Bytes run B, G, R, A, so the first four are red and the last four blue.
        const std::uint8_t row[8] = {0, 0, 255, 255, 255, 0, 0, 255};
        std::memcpy(bgra.plane(0).data + y * bgra.plane(0).stride, row, 8);
    }
    auto yuv = PixelBuffer::allocate(PixelBuffer::Format::i420, 2, 2);
    ASSERT_TRUE(convertBGRAToBT709(bgra, yuv));
    const auto red = bt709FromRGB(255, 0, 0);
    const auto blue = bt709FromRGB(0, 0, 255);
    // With U near 102 for red and 240 for blue the mean is about 171, so a converter that sampled
    // just one of the pixels would miss by far more than the tolerance of 1.
    EXPECT_NEAR(yuv.plane(1).data[0], (red.u + blue.u) / 2.0, 1);
    EXPECT_NEAR(yuv.plane(2).data[0], (red.v + blue.v) / 2.0, 1);
    // Luma is not averaged: neighbours in the same block keep their own values.
    EXPECT_EQ(yuv.plane(0).data[0], red.y);
    EXPECT_EQ(yuv.plane(0).data[1], blue.y);

    auto other = PixelBuffer::allocate(PixelBuffer::Format::i420, 4, 2);
    EXPECT_FALSE(convertBGRAToBT709(bgra, other));
    // The sizes match this time, so the refusal can only come from the source's format.
    auto notBGRA = PixelBuffer::allocate(PixelBuffer::Format::i420, 2, 2);
    EXPECT_FALSE(convertBGRAToBT709(notBGRA, yuv));
}

// The vector path against the pixel-at-a-time one: every byte of both layouts, on pictures
// that reach every coefficient's extremes, edges that are not a whole vector or block wide,
// and rows with padding after them.
void fill(std::uint8_t* pixel, int b, int g, int r, int a) {
    // Painters may pass values above 255; the cast keeps the low eight bits.
    pixel[0] = static_cast<std::uint8_t>(b);
    pixel[1] = static_cast<std::uint8_t>(g);
    pixel[2] = static_cast<std::uint8_t>(r);
    pixel[3] = static_cast<std::uint8_t>(a);
}

TEST(ScreenColourTest, TheVectorPathGivesThePortablePathsBytes) {
    struct Picture {
        std::string name;
        int width, height, padding;
        std::function<void(int x, int y, std::uint8_t* bgra)> paint;
    };
    // The noise pictures draw from this one generator as they are painted. Which channel gets
    // which draw is up to the compiler, since argument order is unspecified, but both paths read
    // the same finished pixels.
    PictureNoise grain{7};
    const auto noise = [&grain] { return grain.next(); };
    const std::vector<Picture> pictures{
        {"noise", 67, 35, 0, [&](int, int, std::uint8_t* p) { fill(p, noise(), noise(), noise(), noise()); }},
        {"primaries and extremes", 48, 16, 12,
         [](int x, int y, std::uint8_t* p) {
             // Bits 0, 1 and 2 switch blue, green and red. At x = 10, y = 0 the corner is 5, which
             // gives full blue and red without green. Halving x makes pairs of equal pixels, and
             // each row moves one corner on.
             const int corner = (x / 2 + y) % 8;  // every mix of 0 and 255 per channel
             fill(p, corner & 1 ? 255 : 0, corner & 2 ? 255 : 0, corner & 4 ? 255 : 0, 0);
         }},
        {"one-pixel stripes", 33, 9, 4,
         [](int x, int, std::uint8_t* p) { fill(p, x % 2 ? 255 : 0, x % 2 ? 255 : 0, x % 2 ? 255 : 0, 255); }},
        {"gradient, full HD", 1920, 1080, 0,
         [](int x, int y, std::uint8_t* p) {
             // Each channel wraps after 255 through the cast in fill: x = 300 gives a blue of 44.
             fill(p, x, y, x + y, 255);
         }},
        {"noise, narrower than a vector", 15, 7, 0, [&](int, int, std::uint8_t* p) { fill(p, noise(), noise(), noise(), 255); }},
        {"noise, one vector and one column", 17, 2, 8, [&](int, int, std::uint8_t* p) { fill(p, noise(), noise(), noise(), 255); }},
    };
    for (const auto& picture : pictures) {
        const int stride = 4 * picture.width + picture.padding;
        // Painting covers only the pixels, so padding keeps 0xaa, and a path that took padding for
        // pixels would blend that value into its right edge.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * picture.height, 0xaa);
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) picture.paint(x, y, pixels.data() + y * stride + 4 * x);
        }
        // The plane points into `pixels`, which is declared first in this loop body and therefore
        // outlives the wrapper.
        const auto bgra = PixelBuffer::wrap(PixelBuffer::Format::bgra, picture.width, picture.height,
                                            {PixelBuffer::Plane{pixels.data(), stride}, {}, {}}, nullptr);
        for (auto format : {PixelBuffer::Format::i420, PixelBuffer::Format::nv12}) {
            SCOPED_TRACE(picture.name + (format == PixelBuffer::Format::nv12 ? ", nv12" : ", i420"));
            auto fast = PixelBuffer::allocate(format, picture.width, picture.height);
            auto portable = PixelBuffer::allocate(format, picture.width, picture.height);
            ASSERT_TRUE(convertBGRAToBT709(bgra, fast));
            ASSERT_TRUE(convertBGRAToBT709Portable(bgra, portable));
            for (std::size_t plane = 0; plane < PixelBuffer::planeCount(format); ++plane) {
                const int rows = plane == 0 ? picture.height : (picture.height + 1) / 2;
                // An nv12 chroma row holds two bytes per sample: a width of 67 gives 34 samples,
                // so 68 bytes in nv12 and 34 in each i420 chroma plane. Only these visible bytes
                // are compared, not what follows them in the stride.
                const int bytes = plane == 0 ? picture.width
                                             : (format == PixelBuffer::Format::nv12 ? 2 : 1) * ((picture.width + 1) / 2);
                // Keeping the largest difference gives one message per plane that says how far
                // apart the paths are, instead of one for each differing byte.
                int worst = 0;
                for (int y = 0; y < rows; ++y) {
                    for (int x = 0; x < bytes; ++x) {
                        // The bytes are promoted to int before the subtraction, so a negative
                        // difference does not wrap.
                        worst = std::max(worst, std::abs(fast.plane(plane).data[y * fast.plane(plane).stride + x] -
                                                         portable.plane(plane).data[y * portable.plane(plane).stride + x]));
                    }
                }
                EXPECT_EQ(worst, 0) << "plane " << plane;
            }
        }
    }
}

}  // namespace
}  // namespace velto::transport
