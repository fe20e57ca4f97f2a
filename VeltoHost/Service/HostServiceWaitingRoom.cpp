// The waiting room: a local connection that found every place taken is read up to its hello
// for a short while, so that the owner's paired device gets in whatever strangers on the local
// network hold. A hello is public and proves nothing: one that names a paired device is
// acknowledged here and read on up to its offer, and only an offer signed with that device's
// key takes the place of the oldest session that has not proven a pairing (the first to prove
// wins). Every other connection gets a bye "busy" (a silent one once its time is up). The rooms,
// their per-address share and their deadlines bound what strangers can make the host hold.
#include "VeltoHost/Service/HostService.h"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Pairing/ShortAuthString.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// Where a connection comes from, as far as one machine can spread its connections: a global
// IPv6 address's /64 (a machine may take any address of it), an IPv4 address's /24, else the
// address.
std::string neighbourhoodOf(const std::string& address) {
    boost::system::error_code error;
    auto parsed = asio::ip::make_address(address, error);
    if (error) return address;
    if (parsed.is_v4()) {
        auto bytes = parsed.to_v4().to_bytes();
        bytes[3] = 0;
        return asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto v6 = parsed.to_v6();
    if (v6.is_link_local() || v6.is_loopback() || v6.is_v4_mapped()) return address;
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

template <class Value>
std::function<void(std::exception_ptr, std::optional<Value>)> HostService::onMainWith(
    void (HostService::*then)(UUID, std::optional<Value>), UUID id) {
    return [weakSelf = weak_from_this(), main = mainExecutor_, then, id](std::exception_ptr, std::optional<Value> value) {
        asio::post(main, [weakSelf, then, id, value = std::move(value)]() mutable {
            if (auto self = weakSelf.lock()) ((*self).*then)(id, std::move(value));
        });
    };
}

std::shared_ptr<CancellableTask> HostService::deadlineFor(const Executor& strand, std::chrono::nanoseconds after,
                                                          std::function<void(std::exception_ptr, std::nullopt_t)> then) {
    return CancellableTask::spawn(strand, [after, then = std::move(then), &sleeper = sleeper_]() -> Awaitable<void> {
        try {
            co_await sleeper.sleep(after);
        } catch (const std::exception&) {
            co_return;  // what it waited for came first
        }
        then(nullptr, std::nullopt);
    });
}

bool HostService::dropBusiest(Step step, const std::string& newcomer, bool silently) {
    // So that a flood from one network never pushes out a device from another. A paired device
    // signs within moments of its helloAck: while there are older ones, a connection that was
    // answered just now is kept.
    auto graceEnded = std::chrono::steady_clock::now() - provingGrace;
    auto droppable = [step](const Waiting& w) { return stepOf(w) == step && !w.spoke->load(); };
    bool olderOnes = step == Step::proving && std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
                         return droppable(w) && w.since <= graceEnded;
                     });
    auto inRoom = [droppable, olderOnes, graceEnded](const Waiting& w) {
        return droppable(w) && (!olderOnes || w.since <= graceEnded);
    };
    std::map<std::string, std::size_t> counts;
    for (const auto& waiting : waiting_) {
        if (inRoom(waiting)) ++counts[waiting.neighbourhood];
    }
    ++counts[neighbourhoodOf(newcomer)];
    auto busiest = std::max_element(counts.begin(), counts.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    // Within it, an address that holds more connections first.
    std::map<std::string, std::size_t> fromSource;
    std::size_t most = 0;
    for (const auto& waiting : waiting_) {
        if (inRoom(waiting) && counts[waiting.neighbourhood] == busiest->second)
            most = std::max(most, ++fromSource[waiting.source]);
    }
    auto dropped = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
        return inRoom(w) && counts[w.neighbourhood] == busiest->second && fromSource[w.source] == most;
    });
    if (dropped == waiting_.end()) dropped = std::find_if(waiting_.begin(), waiting_.end(), inRoom);
    if (dropped == waiting_.end()) return false;
    auto waiting = std::move(*dropped);
    waiting_.erase(dropped);
    waiting.deadline->cancel();
    if (silently) {
        waiting.read->cancel();
        closeSoon(std::move(waiting.channel));
        noteRefusal("dropped from a full waiting room",
                    "closing the longest-waiting connection of the busiest network: the waiting room is full");
        return true;
    }
    // Its hello was answered: it is told, as every connection refused after its hello.
    refuseBusy(std::move(waiting.channel), "dropped from a full room for paired hellos", std::move(waiting.read));
    return true;
}

std::shared_ptr<TaskCompletion> HostService::waitingRoomFreed() {
    if (admissionPaused()) return nullptr;
    std::size_t reading = 0;
    for (const auto& waiting : waiting_) {
        if (stepOf(waiting) != Step::reading) continue;
        if (!waiting.spoke->load()) return nullptr;  // droppable: the room takes the newcomer
        ++reading;
    }
    if (reading < waitingRoomCapacity) return nullptr;
    if (!waitingRoomFreed_) waitingRoomFreed_ = std::make_shared<TaskCompletion>(mainExecutor_);
    return waitingRoomFreed_;
}

void HostService::wait(std::shared_ptr<SignalingChannel> channel, std::string source) {
    auto reading = [](const Waiting& w) { return stepOf(w) == Step::reading; };
    // A connection already proving is not counted: its hello was heard.
    if (static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), reading)) >= waitingRoomCapacity &&
        !dropBusiest(Step::reading, source, true)) {
        // Every hello in the room is being seen to: the newcomer is the one that waits least.
        closeSoon(std::move(channel));
        noteRefusal("dropped from a full waiting room",
                    "closing a new connection: every connection in the full waiting room has sent its hello");
        return;
    }
    log_.debug("every place is taken; reading the connection's hello");
    auto id = UUID::random();
    auto strand = asio::make_strand(sessionExecutor_);
    auto spoke = std::make_shared<std::atomic<bool>>(false);
    auto read = CancellableTask::spawn(
        strand,
        [channel, spoke]() -> Awaitable<std::optional<Hello>> {
            try {
                co_await channel->start();
                auto first = co_await channel->incoming().next(asio::use_awaitable);
                if (first) {
                    if (auto hello = first->get<Hello>()) {
                        spoke->store(true);
                        co_return *hello;
                    }
                }
            } catch (const std::exception&) {
                // Gone, or dropped: it said nothing that counts.
            }
            co_return std::nullopt;
        },
        onMainWith(&HostService::heard, id));
    // Its time up, a connection is told "busy" while its read still waits: a reader that stops
    // reading would end the connection before the bye.
    auto deadline = deadlineFor(strand, waitingRoomDeadline, onMainWith(&HostService::heard, id));
    auto neighbourhood = neighbourhoodOf(source);
    waiting_.push_back({id, std::move(channel), std::move(source), std::move(neighbourhood), read, deadline, {}, {}, {}, {}, spoke});
}

std::optional<HostService::Waiting> HostService::takeWaiting(const UUID& id, Step step) {
    auto entry = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    // Its time was up, it was dropped for a newer one, the service stopped, or it is at another
    // step: already seen to.
    if (entry == waiting_.end() || stepOf(*entry) != step) return std::nullopt;
    auto waiting = std::move(*entry);
    waiting_.erase(entry);
    if (auto freed = std::exchange(waitingRoomFreed_, nullptr)) freed->complete();
    waiting.deadline->cancel();
    if (admissionPaused()) {
        waiting.read->cancel();
        closeSoon(std::move(waiting.channel));
        return std::nullopt;
    }
    return waiting;
}

void HostService::heard(UUID id, std::optional<Hello> hello) {
    auto taken = takeWaiting(id, Step::reading);
    if (!taken) return;
    auto& waiting = *taken;
    if (!hello) {
        refuseBusy(std::move(waiting.channel), "no hello in time", std::move(waiting.read));
        return;
    }
    if (hello->protocolVersion != veltoProtocolVersion || hello->capabilities.validationProblem() ||
        !isPaired(*hello)) {
        refuseBusy(std::move(waiting.channel), "not a paired device", std::move(waiting.read));
        return;
    }
    prove(std::move(waiting), std::move(*hello));
}

void HostService::prove(Waiting waiting, Hello hello) {
    // Anyone may repeat a paired device's hello: it earns the connection its time to sign and
    // nothing more, within bounds that no replay widens.
    auto proving = [](const Waiting& w) { return stepOf(w) == Step::proving; };
    auto fromSource = std::count_if(waiting_.begin(), waiting_.end(),
                                    [&](const Waiting& w) { return proving(w) && w.source == waiting.source; });
    if (static_cast<std::size_t>(fromSource) >= provingPerAddress) {
        refuseBusy(std::move(waiting.channel), "too many paired hellos waiting to sign", std::move(waiting.read));
        return;
    }
    if (static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), proving)) >= provingCapacity &&
        !dropBusiest(Step::proving, waiting.source, false)) {
        refuseBusy(std::move(waiting.channel), "every paired hello in the full room has sent its offer", std::move(waiting.read));
        return;
    }
    auto signer = signerOrClose(waiting.channel);
    if (!signer) return;
    waiting.hostNonce = ShortAuthString::makeNonce();
    auto ack = SignalingMessage::helloAck(HostSessionCoordinator::helloAck(
        *signer, hostName_, waiting.hostNonce, true, HostSessionCoordinator::negotiatedCapabilities(hello, privacyCurtain_)));
    auto id = waiting.id;
    auto strand = asio::make_strand(sessionExecutor_);
    waiting.spoke = std::make_shared<std::atomic<bool>>(false);
    waiting.read = CancellableTask::spawn(
        strand,
        [channel = waiting.channel, ack = std::move(ack), spoke = waiting.spoke]() -> Awaitable<std::optional<std::vector<SignalingMessage>>> {
            // A client's candidates may come before its offer: they go to the session after it,
            // as the peer uses none before it has the offer.
            std::vector<SignalingMessage> read;
            try {
                co_await channel->send(ack);
                while (auto next = co_await channel->incoming().next(asio::use_awaitable)) {
                    if (next->get<SignalingMessage::Offer>()) {
                        spoke->store(true);
                        read.insert(read.begin(), std::move(*next));
                        co_return read;
                    }
                    if (!next->get<ICECandidate>()) break;
                    if (read.size() < provingCandidates) read.push_back(std::move(*next));
                }
            } catch (const std::exception&) {
                // Gone, or dropped: it proved nothing.
            }
            co_return std::nullopt;
        },
        onMainWith(&HostService::proved, id));
    waiting.deadline = deadlineFor(strand, provingDeadline, onMainWith(&HostService::proved, id));
    waiting.hello = std::move(hello);
    waiting.since = std::chrono::steady_clock::now();
    waiting_.push_back(std::move(waiting));
}

void HostService::proved(UUID id, std::optional<std::vector<SignalingMessage>> read) {
    auto taken = takeWaiting(id, Step::proving);
    if (!taken) return;
    auto& waiting = *taken;
    const auto& key = waiting.hello->publicKey;
    const auto* offer = read && !read->empty() ? read->front().get<SignalingMessage::Offer>() : nullptr;
    if (!offer || !offer->sdp.verify() || offer->sdp.publicKey() != key || !offer->sdp.verify(key)) {
        refuseBusy(std::move(waiting.channel), "no offer signed by the paired device", std::move(waiting.read));
        return;
    }
    // A copy of an offer used before proves nothing: anyone who saw it may send it.
    if (!spentOffers_->spend(waiting.hello->deviceID, offer->sdp)) {
        refuseBusy(std::move(waiting.channel), "a signed offer used before", std::move(waiting.read));
        return;
    }
    if (place(waiting, *read)) return;
    auto provenWaiting = std::count_if(waiting_.begin(), waiting_.end(),
                                       [](const Waiting& w) { return stepOf(w) == Step::proven; });
    if (static_cast<std::size_t>(provenWaiting) >= provenWaitingCapacity) {
        refuseBusy(std::move(waiting.channel), "every place held by a paired device", std::move(waiting.read));
        return;
    }
    // Every place is held by a session whose place is its own for now: the next one is this
    // device's. What the client sends meanwhile waits in its connection for the session.
    log_.notice("a paired device waits for the next place: every place is held by a connection that proved a pairing");
    waiting.proof = std::move(*read);
    waiting.deadline = deadlineFor(asio::make_strand(sessionExecutor_), provenWaitDeadline,
                                   onMainWith(&HostService::unplaced, id));
    waiting_.push_back(std::move(waiting));
}

void HostService::unplaced(UUID id, std::optional<bool>) {
    auto taken = takeWaiting(id, Step::proven);
    if (!taken) return;
    refuseBusy(std::move(taken->channel), "every place held by a paired device", std::move(taken->read));
}

void HostService::placeProvenWaiting() {
    while (!admissionPaused()) {
        auto entry = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return stepOf(w) == Step::proven; });
        if (entry == waiting_.end()) return;
        // Out of the room while it is placed, back in its turn when it is not.
        auto at = entry - waiting_.begin();
        auto waiting = std::move(*entry);
        waiting_.erase(entry);
        if (!place(waiting, *waiting.proof)) {
            waiting_.insert(waiting_.begin() + at, std::move(waiting));
            return;
        }
        waiting.deadline->cancel();
    }
}

bool HostService::place(Waiting& waiting, std::vector<SignalingMessage>& read) {
    auto signer = signerOrClose(waiting.channel);
    if (!signer) return true;
    // Sessions that gave way still end; while as many end as the host runs, none gives way
    // more, so that sessions cannot pile up.
    auto ending =
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->hasGivenWay(); });
    auto live = static_cast<int>(sessions_.size() - ending);
    bool placed = live < maxSessions;
    if (!placed && ending < maxSessions) {
        // First a proof of this same device whose peer connection never came up: the device
        // has started over. Then the oldest session that has not proven a pairing.
        for (const auto& session : sessions_) {
            if (session->giveWayTo(waiting.hello->deviceID)) {
                log_.notice("a paired device's new offer takes the place of its earlier one, whose peer connection is not up");
                placed = true;
                break;
            }
        }
        for (const auto& session : sessions_) {
            if (placed) break;
            if (session->giveWay()) {
                log_.notice("a paired device takes the place of a connection that has not proven a pairing");
                placed = true;
            }
        }
    }
    if (!placed) return false;
    // Its pairing proven, its place is its own once its peer connection is up.
    auto session = makeSession(waiting.channel, std::move(signer), std::nullopt, std::nullopt,
                               {.sessionID = waiting.id,
                                .pairedOnly = false,
                                .givesWay = false,
                                .proven = true,
                                .hello = std::move(waiting.hello),
                                .readAfterHello = std::move(read),
                                .hostNonce = std::move(waiting.hostNonce)});
    if (!session) return true;
    // It counts against its address like any other until it is connected.
    preAuthSources_->record(waiting.id, waiting.source);
    runSession(std::move(session));
    return true;
}

bool HostService::isPaired(const Hello& hello) {
    if (!hello.pinnedHost || hello.deviceID != DeviceID(hello.publicKey)) return false;
    try {
        auto device = pairStore_->device(hello.deviceID);
        return device && device->publicKey == hello.publicKey;
    } catch (const std::exception& error) {
        log_.error(std::string("pair store unreadable, treating the client as unpaired: ") + error.what());
        return false;
    }
}

void HostService::closeWaitingRoom() {
    auto waiting = std::exchange(waiting_, {});
    if (auto freed = std::exchange(waitingRoomFreed_, nullptr)) freed->complete();
    for (auto& w : waiting) {
        w.deadline->cancel();
        if (!w.hello) {
            w.read->cancel();
            closeSoon(std::move(w.channel));
            continue;
        }
        // Its hello was answered: it is told goodbye as a session would be, never answered and
        // then left. Its reader reads on until the bye is out (one that stopped would end the
        // connection first), then ends with its channel, all on the pool, which outlives this.
        asio::co_spawn(
            asio::make_strand(sessionExecutor_),
            [reader = w.read, channel = w.channel, refusal = refuse(w.channel, "cancelled")]() mutable -> Awaitable<void> {
                if (!co_await std::move(refusal)) co_await channel->close();
                reader->cancel();
            },
            asio::detached);
    }
    // Refusals under way: each reader ends now with its channel, whether or not the bye got out.
    for (auto& [id, refused] : std::exchange(refusedReaders_, {})) {
        refused.first->cancel();
        closeSoon(std::move(refused.second));
    }
    // Byes already out: the host ends, so they are not waited for any longer.
    for (auto& [id, channel] : std::exchange(closingChannels_, {})) closeSoon(std::move(channel));
    closingAfterBye_ = 0;
    summariseRefusals(true);
}

}  // namespace velto::host
