/*
 * Checks what can be read back from the brightness of a decoded frame: the nonce of a painted
 * marker and a coarse digest of the picture. Test pictures are built as raw luma planes and
 * wrapped in frame views, either as I420 or as a pixel buffer. They are then passed to
 * makeEvidence, or straight to lumaGrid for the BGRA cases. Frames whose layout cannot be sampled
 * must give no result, while a readable picture without a marker still gives evidence, only
 * without a nonce.
 */
#include "VeltoTransport/Video/DecodedFrameEvidence.h"

#include <vector>

#include <gtest/gtest.h>

using namespace velto;
using namespace velto::transport;

namespace {

// A luma plane with the marker of `nonce` painted over the whole picture, cell by cell.
std::vector<std::uint8_t> paintedPlane(std::uint32_t nonce, std::int64_t width, std::int64_t height, std::int64_t stride) {
    const auto cells = QualificationMarker::cells(nonce);
    // Rows are stride bytes apart, and bytes beyond the width stay 0. A reader that confused
    // stride with width would drift across the cells and lose the marker.
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(stride * height), 0);
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            // Maps a pixel to one of 12 by 12 cells, row by row. In a 1280 by 720 picture, x 640
            // and y 360 fall in column 6 of row 6, so k is 6 * 12 + 6 = 78. Multiplying before
            // dividing keeps the cells even when a side is not a multiple of 12.
            const auto k = (y * 12 / height) * 12 + x * 12 / width;
            // 235 and 16 are white and black in video-range luma, which puts set and clear cells
            // as far apart as that range allows.
            plane[static_cast<std::size_t>(y * stride + x)] = cells[static_cast<std::size_t>(k)] ? 235 : 16;
        }
    }
    return plane;
}

// The frame only points into the plane, so the caller must keep the vector alive and unchanged
// while the frame is in use.
DecodedFrameView i420Frame(const std::vector<std::uint8_t>& plane, std::int64_t width, std::int64_t height,
                           std::int64_t stride) {
    DecodedFrameView frame;
    frame.width = width;
    frame.height = height;
    frame.timestampNs = 123456789;
    frame.buffer = DecodedFrameView::I420Buffer{plane.data(), stride};
    return frame;
}

}  // namespace

TEST(DecodedFrameEvidence, ReadsTheMarkerFromADecodedFrame) {
    const auto session = UUID::random();
    // The stride is 64 bytes longer than the width, so this also covers padded rows.
    const auto plane = paintedPlane(0xDEADBEEF, 1280, 720, 1344);
    const auto evidence = DecodedFrameEvidence::makeEvidence(i420Frame(plane, 1280, 720, 1344), session, 7);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->fixtureNonce, 0xDEADBEEFu);
    EXPECT_EQ(evidence->sessionID, session);
    EXPECT_EQ(evidence->sequence, 7u);
    EXPECT_EQ(evidence->width, 1280);
    EXPECT_EQ(evidence->timestampNs, 123456789);
    EXPECT_EQ(evidence->lumaGridDigestHex.size(), 16u);

    // The same picture in a bi-planar pixel buffer gives the same record.
    DecodedFrameView wrapped = i420Frame(plane, 1280, 720, 1344);
    PixelBufferView buffer{PixelBufferView::Format::biPlanar420VideoRange, 1280, 720, 2, plane.data(), 1344};
    // The crop starts at 0, 0 and covers the whole buffer, so it takes nothing away and the record
    // must match in all fields.
    wrapped.buffer = DecodedFrameView::WrappedPixelBuffer{buffer, 0, 0, 1280, 720};
    EXPECT_EQ(DecodedFrameEvidence::makeEvidence(wrapped, session, 7), evidence);
}

TEST(DecodedFrameEvidence, BGRAPixelBuffer) {
    const auto luma = paintedPlane(42, 64, 48, 64);
    std::vector<std::uint8_t> bgra;
    // Four bytes a pixel make a row of 64 * 4 = 256 bytes, the stride given below.
    for (auto y : luma) bgra.insert(bgra.end(), {y, y, y, 0xFF});  // grey: B = G = R
    const PixelBufferView buffer{PixelBufferView::Format::bgra32, 64, 48, 1, bgra.data(), 256};
    const auto grid = lumaGrid(buffer);
    ASSERT_TRUE(grid);
    EXPECT_EQ(QualificationMarker::nonce(*grid), 42u);
    // Each of these is wrong in one way: a stride one byte short of a row, a bi-planar format with
    // a single plane, and a format that is not supported.
    EXPECT_FALSE(lumaGrid(PixelBufferView{PixelBufferView::Format::bgra32, 64, 48, 1, bgra.data(), 255}));
    EXPECT_FALSE(lumaGrid(PixelBufferView{PixelBufferView::Format::biPlanar420FullRange, 64, 48, 1, luma.data(), 64}));
    EXPECT_FALSE(lumaGrid(PixelBufferView{PixelBufferView::Format::other, 64, 48, 2, luma.data(), 64}));
}

TEST(DecodedFrameEvidence, FramesThatCannotBeSampled) {
    // Large enough for the 2000-byte stride over 1080 rows. Flat grey alone would still give
    // evidence, so the refusals below come from the shape of the frame.
    const std::vector<std::uint8_t> plane(2000 * 1080, 128);
    const auto session = UUID::random();
    // Eleven pixels cannot fill twelve columns.
    EXPECT_FALSE(DecodedFrameEvidence::makeEvidence(i420Frame(plane, 11, 1080, 2000), session, 1));
    auto rotated = i420Frame(plane, 1920, 1080, 2000);
    rotated.rotationDegrees = 90;
    EXPECT_FALSE(DecodedFrameEvidence::makeEvidence(rotated, session, 1));
    // A stride of 1919 is one byte less than the row it has to hold.
    EXPECT_FALSE(DecodedFrameEvidence::makeEvidence(i420Frame(plane, 1920, 1080, 1919), session, 1));
    auto cropped = i420Frame(plane, 1920, 1080, 2000);
    // The buffer is 2000 wide but only 1920 are shown, and a cropped buffer is refused even though
    // its pixels are readable.
    cropped.buffer = DecodedFrameView::WrappedPixelBuffer{
        {PixelBufferView::Format::biPlanar420FullRange, 2000, 1080, 2, plane.data(), 2000}, 0, 0, 1920, 1080};
    EXPECT_FALSE(DecodedFrameEvidence::makeEvidence(cropped, session, 1));
    auto other = i420Frame(plane, 1920, 1080, 2000);
    other.buffer = DecodedFrameView::OtherBuffer{};
    EXPECT_FALSE(DecodedFrameEvidence::makeEvidence(other, session, 1));
}

TEST(DecodedFrameEvidence, DigestKeepsOnlyTheUpperFourBits) {
    // 0x80 and 0x8F both have 8 as their upper four bits, while 0x70 has 7. The first two planes
    // must share a digest, although they differ by 15 levels, and the third must not.
    const std::vector<std::uint8_t> grey(64 * 64, 0x80), nearlyGrey(64 * 64, 0x8F), darker(64 * 64, 0x70);
    const auto session = UUID::random();
    const auto a = DecodedFrameEvidence::makeEvidence(i420Frame(grey, 64, 64, 64), session, 1);
    const auto b = DecodedFrameEvidence::makeEvidence(i420Frame(nearlyGrey, 64, 64, 64), session, 1);
    const auto c = DecodedFrameEvidence::makeEvidence(i420Frame(darker, 64, 64, 64), session, 1);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->fixtureNonce, std::nullopt);
    EXPECT_EQ(a->lumaGridDigestHex, b->lumaGridDigestHex);
    EXPECT_NE(a->lumaGridDigestHex, c->lumaGridDigestHex);
    LumaGrid zeros{};
    EXPECT_EQ(DecodedFrameEvidence::lumaGridDigest(zeros).size(), 16u);
}
