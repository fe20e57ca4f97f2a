#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include "api/video/video_frame.h"

#include "VeltoTransport/Video/DecodedFrame.h"

namespace velto::transport {

struct DecodedFrame::Engine {
    webrtc::VideoFrame frame;
};

inline DecodedFrame decodedFrame(const webrtc::VideoFrame& frame) {
    return DecodedFrame(std::make_shared<const DecodedFrame::Engine>(DecodedFrame::Engine{frame}));
}

}  // namespace velto::transport
