#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Video/QualificationMarker.h"

namespace velto::transport {

using LumaGrid = std::array<std::uint8_t, QualificationMarker::cellCount>;

// The memory of a decoded picture held in a pixel buffer, as the viewer's renderer sees it.
struct PixelBufferView {
    enum class Format { biPlanar420FullRange, biPlanar420VideoRange, bgra32, other };
    Format format = Format::other;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t planeCount = 0;
    const std::uint8_t* baseAddress = nullptr;  // plane 0 for the bi-planar formats
    std::int64_t bytesPerRow = 0;               // of plane 0
};

// 144 luma samples at the cell centres, in cell order; none when the buffer cannot be read.
// Bi-planar samples are taken unchanged (no range conversion); BGRA is weighted 77/150/29.
std::optional<LumaGrid> lumaGrid(const PixelBufferView& buffer);

// A decoded frame as the stack hands it to a renderer, without the stack's types.
struct DecodedFrameView {
    // A pixel buffer with the crop rectangle the frame shows of it.
    struct WrappedPixelBuffer {
        PixelBufferView buffer;
        std::int64_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    };
    struct I420Buffer {
        const std::uint8_t* luma = nullptr;
        std::int64_t lumaStride = 0;
    };
    struct OtherBuffer {};

    std::int64_t width = 0;  // of the frame's buffer
    std::int64_t height = 0;
    std::int32_t rotationDegrees = 0;
    std::int64_t timestampNs = 0;
    std::variant<OtherBuffer, WrappedPixelBuffer, I420Buffer> buffer;
};

// What the viewer notes of one decoded frame: size, timestamp, a digest of its coarse luma grid
// and the qualification marker's nonce when the frame shows one.
struct DecodedFrameEvidence {
    UUID sessionID;
    std::uint64_t sequence = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t timestampNs = 0;
    std::string lumaGridDigestHex;  // 16 lowercase hexadecimal digits
    std::optional<std::uint32_t> fixtureNonce;

    // None when the frame cannot be sampled: smaller than 12 x 12, rotated, cropped or of
    // another buffer kind. Reads only the 144 samples; nothing is copied or converted.
    static std::optional<DecodedFrameEvidence> makeEvidence(const DecodedFrameView& frame, const UUID& sessionID,
                                                            std::uint64_t sequence);

    // 64-bit FNV-1a over the upper four bits of every sample, as "%016llx".
    static std::string lumaGridDigest(const LumaGrid& grid);

    friend bool operator==(const DecodedFrameEvidence&, const DecodedFrameEvidence&) = default;
};

}  // namespace velto::transport
