#pragma once
// A host answerer and a client offerer on loopback, with the real engine in this process:
// the executor loop, the event logs and the signalling between them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/EngineLoop.h"
#include "support/Watched.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Protocol/SignedSDP.h"
#include "VeltoHost/Capture/GrabPacing.h"
#include "VeltoTransport/Peer/WebRTCPeer.h"

namespace velto::transport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto deadline = EngineLoop::defaultDeadline;

inline const std::vector<DataChannelSpec> hostChannels{{"control"}, {"input"}, {"files"}, {"clipboard"}};

// Everything one peer reported, in order; candidates are also handed to the other side
// through the signalling message they travel in.
class EventLog {
public:
    void append(std::optional<WebRTCPeerEvent> event) {
        {
            std::lock_guard guard(mutex_);
            if (event) events_.push_back(std::move(*event));
            else ended_ = true;
        }
        changed_.notify_all();
    }

    // Waits until `done` holds over the events seen so far (and whether the stream ended).
    bool waitFor(const std::function<bool(const std::vector<WebRTCPeerEvent>&, bool)>& done) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, deadline, [&] { return done(events_, ended_); });
    }

    bool waitForEnd() {
        return waitFor([](const auto&, bool ended) { return ended; });
    }

    bool waitForOpenChannels(std::size_t count) {
        return waitFor([count](const auto& events, bool) { return openLabels(events).size() >= count; });
    }

    std::vector<WebRTCPeerEvent> snapshot() {
        std::lock_guard guard(mutex_);
        return events_;
    }

    static std::set<std::string> openLabels(const std::vector<WebRTCPeerEvent>& events) {
        std::set<std::string> labels;
        for (const auto& e : events) {
            if (auto open = e.as<WebRTCPeerEvent::ChannelOpen>()) labels.insert(open->label);
        }
        return labels;
    }

    std::vector<WebRTCPeerEvent::Message> messages() {
        std::vector<WebRTCPeerEvent::Message> result;
        for (const auto& e : snapshot()) {
            if (auto m = e.as<WebRTCPeerEvent::Message>()) result.push_back(*m);
        }
        return result;
    }

    // The events after the last local candidate, which arrive whenever gathering finishes.
    std::vector<WebRTCPeerEvent> withoutCandidates() {
        std::vector<WebRTCPeerEvent> result;
        for (const auto& e : snapshot()) {
            if (!e.as<WebRTCPeerEvent::LocalCandidate>()) result.push_back(e);
        }
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WebRTCPeerEvent> events_;
    bool ended_ = false;
};

// Calls `body` once per `period` on a thread of its own until destroyed; after a stall it
// catches up on the missed periods at once, as sound blocks must (screen frames: CapturePacer).
class Pacer {
public:
    Pacer(std::chrono::milliseconds period, std::function<void(std::int64_t tick)> body)
        : thread_([this, period, body = std::move(body)] {
              auto next = std::chrono::steady_clock::now();
              for (std::int64_t tick = 0; running_; ++tick) {
                  body(tick);
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Pacer() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Pushes screen frames as the host's capture of a screen that changes all the time does: on a
// steady clock, one frame per `interval`, missed ticks skipped rather than caught up, and never
// two frames less than half an interval apart (velto::host::GrabAllowance). `body` gets the
// number of frames before this one and the grab time.
class CapturePacer {
public:
    using Clock = std::chrono::steady_clock;

    CapturePacer(Clock::duration interval, std::function<void(std::int64_t frame, Clock::time_point grabTime)> body)
        : thread_([this, interval, body = std::move(body)] {
              velto::host::GrabAllowance<Clock::time_point> allowance;
              allowance.earliest = Clock::now();
              for (std::int64_t frame = 0; running_; ++frame) {
                  std::this_thread::sleep_until(allowance.earliest);
                  const auto grabTime = Clock::now();
                  body(frame, grabTime);
                  allowance.grabbed(grabTime, interval);
              }
          }) {}
    ~CapturePacer() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A watched value whose waits default to this file's deadline.
template <class State>
class Recorded : public velto::Watched<State> {
public:
    using velto::Watched<State>::waitFor;
    bool waitFor(const std::function<bool(const State&)>& done) { return waitFor(done, deadline); }
};

// Capture stamps frames on the monotonic clock, as the engine does.
inline std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline ICECandidate carriedCandidate(const ICECandidate& candidate) {
    return *SignalingMessage::decode(SignalingMessage::ice(candidate).encoded()).get<ICECandidate>();
}

// A description signed, sent as an offer and read back and verified as the session would.
inline std::string carriedDescription(const std::string& sdp) {
    static const SoftwareDeviceSigner signer;
    auto message = SignalingMessage::decode(SignalingMessage::offer(SignedSDP(sdp, signer)).encoded());
    const auto& received = message.get<SignalingMessage::Offer>()->sdp;
    if (!received.verify()) throw std::runtime_error("signed description does not verify");
    return received.sdp();
}

inline asio::awaitable<void> pump(std::shared_ptr<WebRTCPeer> peer, std::weak_ptr<WebRTCPeer> other, std::shared_ptr<EventLog> log) {
    for (;;) {
        auto event = co_await peer->events().next();
        if (event) {
            if (auto candidate = event->as<WebRTCPeerEvent::LocalCandidate>()) {
                auto carried = carriedCandidate(candidate->candidate);
                if (auto target = other.lock()) {
                    try {
                        co_await target->add(carried);
                    } catch (const std::exception&) {
                        // The other side may already be closed.
                    }
                }
            }
        }
        log->append(event);
        if (!event) co_return;
    }
}

class WebRTCPeerTest : public ::testing::Test {
protected:
    // A pump holds its peer until the peer's event stream ends, so a peer left open would
    // outlive the test with its engine threads still running into the process's exit.
    void TearDown() override {
        for (auto* peer : {&host, &client}) {
            if (!*peer) continue;
            try {
                loop.await((*peer)->close());
            } catch (const std::exception&) {
                // Already closed or failed: nothing left to release.
            }
            peer->reset();
        }
    }

    std::shared_ptr<WebRTCPeer> makePeer(WebRTCPeer::Role role, std::vector<DataChannelSpec> channels = hostChannels) {
        return WebRTCPeer::make(loop.executor(), role, std::move(channels), ICEConfiguration{}, ScreenBitrateCaps::lan);
    }

    void startPumps() {
        asio::co_spawn(loop.executor(), pump(host, client, hostEvents), asio::detached);
        asio::co_spawn(loop.executor(), pump(client, host, clientEvents), asio::detached);
    }

    // Offer, answer and candidates through the project's signalling messages.
    std::string negotiate() {
        startPumps();
        auto offer = loop.await(client->createOffer());
        auto answer = loop.await(host->acceptOffer(carriedDescription(offer)));
        loop.await(client->acceptAnswer(carriedDescription(answer)));
        return answer;
    }

    // The client's remote video track, once the engine reported it.
    RemoteVideoTrack remoteTrack() {
        std::optional<RemoteVideoTrack> track;
        clientEvents->waitFor([&](const auto& events, bool) {
            for (const auto& e : events) {
                if (auto remote = e.template as<WebRTCPeerEvent::RemoteVideoTrack>()) track = remote->track;
            }
            return track.has_value();
        });
        if (!track) throw std::runtime_error("no remote video track");
        return *track;
    }

    EngineLoop loop;
    std::shared_ptr<WebRTCPeer> host;
    std::shared_ptr<WebRTCPeer> client;
    std::shared_ptr<EventLog> hostEvents = std::make_shared<EventLog>();
    std::shared_ptr<EventLog> clientEvents = std::make_shared<EventLog>();
};

}  // namespace velto::transport
