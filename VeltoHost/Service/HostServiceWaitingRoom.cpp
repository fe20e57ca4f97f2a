// The waiting room: a local connection that found every place taken is read up to its hello
// for a short while, so that the owner's paired device gets in whatever strangers on the local
// network hold. A paired device's hello takes the place of the oldest session that has not
// proven a pairing; every other connection gets a bye "busy" (a silent one once its time is up).
// The room and its deadline bound what strangers can make the host hold.
#include "VeltoHost/Service/HostService.h"

#include <algorithm>
#include <map>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

namespace asio = boost::asio;

namespace {

// Where a connection comes from, as far as one machine can spread its connections: a global
// IPv6 address's /64 (a machine may take any address of it), else the address.
std::string neighbourhoodOf(const std::string& address) {
    boost::system::error_code error;
    auto parsed = asio::ip::make_address(address, error);
    if (error || !parsed.is_v6()) return address;
    auto v6 = parsed.to_v6();
    if (v6.is_link_local() || v6.is_loopback() || v6.is_v4_mapped()) return address;
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

void HostService::wait(std::shared_ptr<SignalingChannel> channel, std::string source) {
    if (waiting_.size() >= waitingRoomCapacity) {
        // The room is full: the neighbourhood with most connections waiting loses its oldest,
        // so that a flood from one network never pushes out a device from another.
        std::map<std::string, std::size_t> counts;
        for (const auto& waiting : waiting_) ++counts[waiting.neighbourhood];
        ++counts[neighbourhoodOf(source)];
        auto busiest = std::max_element(counts.begin(), counts.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
        auto dropped = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
            return counts[w.neighbourhood] == busiest->second;
        });
        if (dropped == waiting_.end()) dropped = waiting_.begin();
        dropped->read->cancel();
        dropped->deadline->cancel();
        closeSoon(dropped->channel);
        waiting_.erase(dropped);
    }
    log_.debug("every place is taken; reading the connection's hello");
    auto id = UUID::random();
    auto strand = asio::make_strand(sessionExecutor_);
    std::weak_ptr<HostService> weakSelf = weak_from_this();
    auto main = mainExecutor_;
    auto read = CancellableTask::spawn(
        strand,
        [channel]() -> Awaitable<std::optional<Hello>> {
            try {
                co_await channel->start();
                auto first = co_await channel->incoming().next(asio::use_awaitable);
                if (first) {
                    if (auto hello = first->get<Hello>()) co_return *hello;
                }
            } catch (const std::exception&) {
                // Gone, or dropped: it said nothing that counts.
            }
            co_return std::nullopt;
        },
        [weakSelf, main, id](std::exception_ptr, std::optional<Hello> hello) {
            asio::post(main, [weakSelf, id, hello = std::move(hello)]() mutable {
                if (auto self = weakSelf.lock()) self->heard(id, std::move(hello));
            });
        });
    // Its time up, a connection is told "busy" while its read still waits: a reader that stops
    // reading would end the connection before the bye.
    auto deadline =
        CancellableTask::spawn(strand, [weakSelf, main, id, &sleeper = sleeper_]() -> Awaitable<void> {
            try {
                co_await sleeper.sleep(waitingRoomDeadline);
            } catch (const std::exception&) {
                co_return;  // the hello came first
            }
            asio::post(main, [weakSelf, id] {
                if (auto self = weakSelf.lock()) self->heard(id, std::nullopt);
            });
        });
    auto neighbourhood = neighbourhoodOf(source);
    waiting_.push_back({id, std::move(channel), std::move(source), std::move(neighbourhood), read, deadline});
}

void HostService::heard(UUID id, std::optional<Hello> hello) {
    auto entry = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    // Its time was up, it was dropped for a newer one, or the service stopped: already seen to.
    if (entry == waiting_.end()) return;
    auto waiting = std::move(*entry);
    waiting_.erase(entry);
    waiting.deadline->cancel();
    if (admissionPaused()) {
        closeSoon(std::move(waiting.channel));
        return;
    }
    if (!hello || !isPaired(*hello)) {
        refuseBusy(std::move(waiting.channel));
        return;
    }
    auto signer = signerOrClose(waiting.channel);
    if (!signer) return;
    // Sessions that gave way still end; while as many end as the host runs, none gives way
    // more, so that a hello repeated by a stranger cannot pile up sessions.
    auto ending =
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->hasGivenWay(); });
    auto live = static_cast<int>(sessions_.size() - ending);
    bool placed = live < maxSessions;
    if (!placed && ending < maxSessions) {
        for (const auto& session : sessions_) {
            if (session->giveWay()) {
                placed = true;
                break;
            }
        }
    }
    if (!placed) {
        refuseBusy(std::move(waiting.channel));
        return;
    }
    log_.notice("a paired device takes the place of a connection that has not proven a pairing");
    auto session = makeSession(
        waiting.channel, std::move(signer), std::nullopt, std::nullopt,
        {.sessionID = waiting.id, .pairedOnly = false, .givesWay = true, .hello = std::move(hello)});
    if (!session) return;
    // It counts against its address like any other until it proves its pairing.
    preAuthSources_->record(waiting.id, waiting.source);
    runSession(std::move(session));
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
    for (auto& w : waiting) {
        w.read->cancel();
        w.deadline->cancel();
        closeSoon(std::move(w.channel));
    }
}

}  // namespace velto::host
