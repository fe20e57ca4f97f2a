#pragma once
// Engine-side header: include only from the libwebrtc units listed in VeltoTransport/CMakeLists.txt.

#include <atomic>
#include <memory>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"

#include "VeltoTransport/Media/ScreenCastSource.h"
#include "VeltoTransport/Peer/PeerObserver.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"

namespace velto::transport {

struct WebRTCPeer::Engine {
    WebRTCPeerEventStream::Continuation continuation;
    webrtc::PeerConnectionFactoryInterface* factory = nullptr;
    std::shared_ptr<PeerObserver> observer;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pendingCandidates;
    rtc::scoped_refptr<ScreenCastSource> screenSource;
    std::shared_ptr<ScreenVideoSource> screenVideoSource;
    rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender;
    rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender;
    // Operations waiting for send room; the engine's buffered-amount changes only wake the
    // peer while there are some.
    std::shared_ptr<std::atomic<int>> sendRoomWaiting = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velto::transport
