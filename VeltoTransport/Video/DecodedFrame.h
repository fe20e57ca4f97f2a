#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "VeltoTransport/Video/DecodedFrameEvidence.h"

namespace velto::transport {

// One decoded frame of a remote video track, as the viewer's renderers see it, without the
// engine's types. Copies share the engine's buffer, which lives as long as any copy.
class DecodedFrame {
public:
    struct Engine;  // the engine's frame; defined in DecodedFrame.cpp

    explicit DecodedFrame(std::shared_ptr<const Engine> engine);

    // Of the frame's buffer, before rotation.
    std::int64_t width() const;
    std::int64_t height() const;
    // 0, 90, 180 or 270, clockwise.
    std::int32_t rotationDegrees() const;
    std::int64_t timestampNs() const;

    // The colour matrix the frame says it was encoded with (H.273 codes: 1 BT.709, 6 BT.601),
    // none when it says nothing; and whether it is full range.
    std::optional<int> colourMatrix() const;
    bool fullRange() const;

    // The buffer as the evidence samples it.
    DecodedFrameView view() const;

    // The buffer as 32-bit pixels, bytes B, G, R, 255 in memory (QImage's RGB32), unrotated,
    // converted with the frame's own colour description; a frame without one is taken as
    // BT.709 limited range, as the host sends. False when the buffer cannot be read.
    bool toBGRA(std::uint8_t* destination, std::int64_t stride) const;

    const Engine& engine() const { return *engine_; }

private:
    std::shared_ptr<const Engine> engine_;
};

}  // namespace velto::transport
