#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "VeltoCore/Cloud/ICEConfiguration.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Video/ScreenBitrateCaps.h"
#include "VeltoCore/Video/ScreenVideoQualityPolicy.h"
#include "VeltoCore/Video/VideoPathCheck.h"
#include "VeltoTransport/Audio/ScreenAudioSource.h"
#include "VeltoTransport/Media/ScreenVideoSource.h"
#include "VeltoTransport/Peer/DataChannels.h"
#include "VeltoTransport/Peer/PeerSupportMetrics.h"
#include "VeltoTransport/Peer/WebRTCPeerError.h"
#include "VeltoTransport/Peer/WebRTCPeerEvent.h"
#include "VeltoTransport/Peer/WebRTCStackError.h"

namespace velto::transport {

// One WebRTC peer connection of a session: the host answers, the client (and the tests)
// offer. Every operation runs on the peer's own strand, one at a time; an operation that
// waits for the stack lets others run meanwhile. Operations that the stack itself fails
// throw `WebRTCStackError`; the peer's own failures throw `WebRTCPeerError`.
class WebRTCPeer final : public WebRTCPeerVocabulary, public std::enable_shared_from_this<WebRTCPeer> {
public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    // A channel whose buffered amount would pass this many bytes refuses further messages
    // with `sendFailed` instead of growing the stack's queue without bound. It stays below the
    // SCTP transport's own 2,000,000-byte send buffer: past that the stack parks messages in a
    // second queue whose wake-up was seen to stall delivery for good.
    static constexpr std::uint64_t sendHighWaterMark = 1024 * 1024;

    // Throws WebRTCPeerError::configurationRejected when the stack makes no connection.
    static std::shared_ptr<WebRTCPeer> make(Executor executor, Role role, std::vector<DataChannelSpec> channels,
                                            const ICEConfiguration& iceConfiguration, ScreenBitrateCaps videoCaps);
    // One ICE server holding all `iceServers` URLs, or none when the list is empty.
    static std::shared_ptr<WebRTCPeer> make(Executor executor, Role role, std::vector<DataChannelSpec> channels,
                                            const std::vector<std::string>& iceServers, ScreenBitrateCaps videoCaps);
    ~WebRTCPeer();
    WebRTCPeer(const WebRTCPeer&) = delete;
    WebRTCPeer& operator=(const WebRTCPeer&) = delete;

    // The one consumer's end of the event stream.
    EventStream& events() { return events_; }
    Role role() const { return role_; }
    const std::vector<DataChannelSpec>& channelSpecs() const { return channelSpecs_; }
    const ScreenBitrateCaps& videoCaps() const { return videoCaps_; }

    Awaitable<std::string> acceptOffer(std::string sdp);
    Awaitable<std::string> createOffer();
    Awaitable<void> acceptAnswer(std::string sdp);
    Awaitable<void> add(ICECandidate remoteCandidate);
    // The SHA-256 DTLS fingerprint of the local description, taken once when the description
    // was applied; none before.
    Awaitable<std::optional<std::string>> localFingerprint();

    // Media of the host's side. The video source is made once and shared with the "screen"
    // track; the audio source is the process's one `ScreenAudioSource`.
    Awaitable<std::shared_ptr<ScreenVideoSource>> makeVideoSource();
    ScreenAudioSource& makeAudioSource() { return ScreenAudioSource::shared(); }
    Awaitable<void> startAudio();
    // The first verified policy stays for the peer's life; the same one again changes nothing.
    Awaitable<void> configureVideoQuality(ScreenVideoQualityPolicy policy);

    Awaitable<void> send(Bytes message, std::string on);

    // Waits until channel `on` has room for a message of `bytes` bytes under
    // `sendHighWaterMark`, so that a sender can pace itself instead of failing or polling.
    // Returns true as soon as there is room (a `send` of that size issued next is then not
    // refused for the buffer, unless another sender fills it first), false once `timeout` has
    // passed without room. Fails like `send`: `closed` (also when the peer closes during the
    // wait), `messageTooLarge` over `maxMessageBytes`, `channelNotOpen` (also when the channel
    // stops being open). The engine's buffered-amount changes wake the wait. Like every
    // operation it runs on the peer's strand; a caller on another executor (an Asio strand of
    // its own, say) co_awaits it and resumes on its own executor.
    Awaitable<bool> waitForSendRoom(std::string on, std::size_t bytes, std::chrono::milliseconds timeout);
    Awaitable<std::optional<PeerSupportMetrics>> sampleSupportMetrics();
    Awaitable<std::optional<VideoPathSample>> sampleVideoPath();
    Awaitable<std::optional<std::string>> sampleInboundDecoder();
    // The whole statistics report, for measurements; none once closed.
    Awaitable<std::optional<PeerStatisticsReport>> sampleStatistics();

    Awaitable<void> close();

    struct Engine;  // the stack's objects; defined in WebRTCPeerEngine.h
    // For engine-side checks; call only on the peer's strand or after it is closed.
    Engine& engine() { return *engine_; }

private:
    WebRTCPeer(Executor executor, Role role, std::vector<DataChannelSpec> channels, ScreenBitrateCaps videoCaps,
               EventStream events);

    template <class T, class Body>
    Awaitable<T> onStrand(Body body);
    void flushPendingCandidates();
    void prepareVideoSender();
    void prepareAudioSender();
    void applyBitrateCaps();
    void switchAudioSendingOff();
    void closeNow();
    void ensureScreenSource();
    void wakeSendRoomWaiters();

    boost::asio::strand<Executor> strand_;
    EventStream events_;
    Role role_;
    std::vector<DataChannelSpec> channelSpecs_;
    ScreenBitrateCaps videoCaps_;
    bool hasRemoteDescription_ = false;
    bool isClosed_ = false;
    // Whether the accepted offer listed H.264 (strand only).
    bool peerOffersH264_ = true;
    std::optional<ScreenVideoQualityPolicy> videoQuality_;
    std::optional<std::string> localFingerprint_;
    // Timers of the operations waiting for send room; cancelled to wake them.
    std::set<boost::asio::steady_timer*> sendRoomWaiters_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace velto::transport
