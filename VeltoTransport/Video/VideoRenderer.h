#pragma once

#include "VeltoTransport/Video/DecodedFrame.h"

namespace velto::transport {

// What a remote video track hands its renderers, on the engine's rendering thread.
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    // The size the track announces.
    virtual void setSize(double width, double height) = 0;
    // One decoded frame, or none.
    virtual void renderFrame(const DecodedFrame* frame) = 0;
};

}  // namespace velto::transport
