/*
 * Reduces a decoded picture to a small grid of luma samples and derives from it a digest and the
 * marker's nonce. makeEvidence first refuses frames whose geometry would shift the cells, then
 * samples either a wrapped pixel buffer through lumaGrid or an I420 plane directly. Both routes
 * use sampleCells, so the same cell positions apply to each layout. An empty optional means the
 * frame could not be sampled, not that the marker was absent.
 */
#include "VeltoTransport/Video/DecodedFrameEvidence.h"

#include <algorithm>
#include <cstdio>

namespace velto::transport {

namespace {

constexpr std::int64_t side = static_cast<std::int64_t>(QualificationMarker::gridSide);

// The middle of each twelfth, kept inside the picture.
template <class Sample>
LumaGrid sampleCells(std::int64_t width, std::int64_t height, Sample sample) {
    LumaGrid grid{};
    // Cells run row by row: k % side is the column and k / side the row.
    for (std::int64_t k = 0; k < side * side; ++k) {
        // Cell c is centred at (2c + 1) / (2 * side) of the width; with 12 cells across 1920
        // pixels, the first column is 1920 * 1 / 24 = 80 and the last 1920 * 23 / 24 = 1840.
        // Multiplying before dividing keeps the integer result exact to the pixel.
        const auto column = std::min(width * (2 * (k % side) + 1) / (2 * side), width - 1);
        const auto row = std::min(height * (2 * (k / side) + 1) / (2 * side), height - 1);
        grid[static_cast<std::size_t>(k)] = sample(row, column);
    }
    return grid;
}

}  // namespace

std::optional<LumaGrid> lumaGrid(const PixelBufferView& buffer) {
    using F = PixelBufferView::Format;
    if (buffer.width <= 0 || buffer.height <= 0 || !buffer.baseAddress) return std::nullopt;
    const auto* base = buffer.baseAddress;
    const auto stride = buffer.bytesPerRow;
    switch (buffer.format) {
    case F::biPlanar420FullRange:
    case F::biPlanar420VideoRange:
        // A row shorter than the width would let a column index run into the next row, so such a
        // layout is refused before anything is read.
        if (buffer.planeCount < 2 || stride < buffer.width) return std::nullopt;
        return sampleCells(buffer.width, buffer.height, [&](std::int64_t row, std::int64_t column) {
            return base[row * stride + column];
        });
    case F::bgra32:
        if (stride < 4 * buffer.width) return std::nullopt;
        return sampleCells(buffer.width, buffer.height, [&](std::int64_t row, std::int64_t column) {
            const auto* pixel = base + row * stride + 4 * column;
            // The weights add up to 256, so the shift by 8 brings the sum back to 0..255: white
            // gives 255, and pure red gives 77 * 255 >> 8 = 76. Bytes lie in memory as blue,
            // green, red.
            return static_cast<std::uint8_t>((77 * pixel[2] + 150 * pixel[1] + 29 * pixel[0]) >> 8);
        });
    case F::other: return std::nullopt;
    }
    return std::nullopt;
}

std::string DecodedFrameEvidence::lumaGridDigest(const LumaGrid& grid) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (auto sample : grid) {
        // Dropping the lower four bits hides small coding differences: 0x53 and 0x5e both count as
        // 5. Neighbours across a step, such as 0x4f and 0x50, still change the digest.
        hash ^= static_cast<std::uint64_t>(sample >> 4);
        hash *= 0x100000001b3ULL;
    }
    // Sixteen digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::optional<DecodedFrameEvidence> DecodedFrameEvidence::makeEvidence(const DecodedFrameView& frame,
                                                                       const UUID& sessionID, std::uint64_t sequence) {
    // From 12 pixels a side upwards, each cell has a row and column of its own; below that, cells
    // would share samples.
    if (frame.width < side || frame.height < side || frame.rotationDegrees != 0) return std::nullopt;
    std::optional<LumaGrid> grid;
    if (const auto* wrapped = std::get_if<DecodedFrameView::WrappedPixelBuffer>(&frame.buffer)) {
        // The grid is laid over the whole buffer, so a crop would put the cells in other places
        // than the picture shown.
        const bool uncropped = wrapped->cropX == 0 && wrapped->cropY == 0 && wrapped->cropWidth == wrapped->buffer.width &&
                               wrapped->cropHeight == wrapped->buffer.height;
        if (!uncropped) return std::nullopt;
        grid = lumaGrid(wrapped->buffer);
    } else if (const auto* i420 = std::get_if<DecodedFrameView::I420Buffer>(&frame.buffer)) {
        if (!i420->luma || i420->lumaStride < frame.width) return std::nullopt;
        grid = sampleCells(frame.width, frame.height, [&](std::int64_t row, std::int64_t column) {
            return i420->luma[row * i420->lumaStride + column];
        });
    }
    // Reached without a grid for OtherBuffer, or when lumaGrid refused the layout.
    if (!grid) return std::nullopt;
    return DecodedFrameEvidence{sessionID,   sequence, frame.width, frame.height, frame.timestampNs,
                                lumaGridDigest(*grid), QualificationMarker::nonce(*grid)};
}

}  // namespace velto::transport
