#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoTransport/Media/PixelBuffer.h"

namespace velto::host {

// Draws the newest frame of every display of a layout into one canvas frame, on the CPU:
// I420 (the encoder's own format), black where no display lies, each display scaled into its
// whole-pixel stream rectangle. Canvas frames come from a pool of at most
// `allocationThreshold` buffers; a buffer returns to it when the last holder (the encoder)
// lets go. Used from one executor at a time.
class DesktopCanvasCompositor {
public:
    static constexpr std::size_t allocationThreshold = 3;

    // Throws SessionError "desktop_compositor" for a layout that is not sound.
    explicit DesktopCanvasCompositor(DesktopLayout layout);
    ~DesktopCanvasCompositor();
    DesktopCanvasCompositor(const DesktopCanvasCompositor&) = delete;
    DesktopCanvasCompositor& operator=(const DesktopCanvasCompositor&) = delete;

    // A new canvas frame, or none while a display has not sent a frame yet, while every
    // pooled buffer is still held downstream, or when a display's frame cannot be read.
    std::optional<transport::PixelBuffer> compose();

    const DesktopLayout& layout() const { return layout_; }
    // Pooled buffers that a holder still has.
    std::size_t buffersInUse() const;

    // The newest frame of each display (I420, NV12 or BGRA), each new one replacing the last.
    std::map<std::uint32_t, transport::PixelBuffer> latest;

private:
    struct Pool;
    bool draw(const transport::PixelBuffer& frame, const DesktopRect& streamRect, const transport::PixelBuffer& canvas);

    DesktopLayout layout_;
    std::shared_ptr<Pool> pool_;
    // Frames that are not I420 are converted here first.
    transport::PixelBuffer scratch_;
};

}  // namespace velto::host
