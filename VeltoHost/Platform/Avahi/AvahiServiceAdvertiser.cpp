/*
 * Publishes services over DNS-SD with an Avahi client whose callbacks run on a threaded poll.
 * advertise() stores a service under a new id and publishes it at once if the client is running;
 * otherwise the client's state callback publishes the stored services when the daemon runs. A
 * service has its own entry group, whose callback reports the name in use or moves on to the next
 * numbered name after a collision. The advertiser and its registrations share one State, so poll
 * and client last until the last of them is gone.
 */
#include "VeltoHost/Platform/Avahi/AvahiServiceAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdint>
#include <string>

#include "VeltoCore/Support/Log.h"

namespace velto::host {

namespace {

const Log& dnssdLog() {
    static const Log instance(logsubsystem::host, "dnssd");
    return instance;
}

// The longest prefix of at most `maxBytes` that ends at a character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // In UTF-8 the bytes that continue a character have the form 10xxxxxx, so the cut moves back
    // while the first byte left out is one of them. For the bytes 61 C3 A9 and a limit of 2,
    // text[2] is A9, so end drops to 1 and only 61 is kept.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Several attempts in a row can collide when many hosts share a name; past this many the
// service stays unpublished and the failure is logged.
constexpr int maxAttempts = 100;

}  // namespace

std::string AvahiServiceAdvertiser::instanceName(std::string_view name, int attempt) {
    // The suffix is taken off the limit before the name is cut, so the number always survives.
    // Attempt 2 adds " #2", 3 bytes, which leaves 60 of the 63 for the name.
    std::string suffix = attempt > 1 ? " #" + std::to_string(attempt) : std::string();
    std::string result(utf8Prefix(name, maxInstanceNameBytes - suffix.size()));
    return result + suffix;
}

std::vector<std::string> AvahiServiceAdvertiser::txtItems(const std::map<std::string, std::string>& record) {
    std::vector<std::string> items;
    // The limit covers the whole item: a key of 2 bytes and the "=" leave 252 bytes for the value.
    // The view points into a temporary string, which lives until emplace_back has made its copy.
    for (const auto& [key, value] : record) items.emplace_back(utf8Prefix(key + "=" + value, maxTXTItemBytes));
    return items;
}

// Everything here runs on the poll thread, or elsewhere with the poll's lock held.
struct AvahiServiceAdvertiser::State {
    // The group's callback gets this object's address as its userdata, so a service must stay
    // where it is and outlive its group. The map therefore holds it by unique_ptr.
    struct Service {
        State* owner;
        ServiceAdvertisement wanted;
        PublishedHandler published;
        // Grows on collisions and is not set back, so after a daemon restart the service returns
        // under the number it had reached.
        int attempt = 1;
        // Null until publish() makes it, and again after dropGroups().
        AvahiEntryGroup* group = nullptr;
        // What the handler was told last.
        bool seen = false;

        void setSeen(bool now) {
            if (seen == now) return;
            seen = now;
            // Runs on the poll thread or under the poll's lock, so the handler must not call
            // advertise() or destroy a registration, since both take that lock.
            if (published) published(now ? std::optional(instanceName(wanted.name, attempt)) : std::nullopt);
        }
    };

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiTimeout* reconnect = nullptr;
    std::map<std::uint64_t, std::unique_ptr<Service>> services;
    std::uint64_t nextID = 1;
    bool outageReported = false;

    ~State() {
        if (!poll) return;
        // The thread stops first so that no callback runs during the teardown. Groups are freed
        // before the client they belong to, and the poll last, because the client's watches are
        // registered with it. Avahi forbids stopping the poll from its own thread, so the last
        // owner must let go elsewhere.
        avahi_threaded_poll_stop(poll);
        dropGroups();
        if (client) avahi_client_free(client);
        avahi_threaded_poll_free(poll);
    }

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

    void connect() {
        int error = 0;
        // NO_FAIL: without the daemon the client waits for it instead of failing.
        AvahiClient* made = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &State::clientChanged, this, &error);
        if (!made) {
            reportOutage(std::string("cannot reach the system bus for DNS-SD: ") + avahi_strerror(error), LogLevel::notice);
            scheduleReconnect(std::chrono::duration_cast<std::chrono::milliseconds>(reconnectInterval));
            return;
        }
        client = made;
    }

    void scheduleReconnect(std::chrono::milliseconds after) {
        timeval when;
        avahi_elapse_time(&when, unsigned(after.count()), 0);
        // One timeout object is made and then moved, so at most one reconnect is pending.
        if (reconnect) {
            api()->timeout_update(reconnect, &when);
        } else {
            reconnect = api()->timeout_new(api(), &when, &State::reconnectDue, this);
        }
    }

    static void reconnectDue(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // A null time disarms the timeout but keeps the object, which scheduleReconnect() can arm
        // again.
        self->api()->timeout_update(timeout, nullptr);
        // Set after a failure, null when the last attempt made no client. The failed client's
        // groups were already freed by dropGroups().
        if (self->client) {
            avahi_client_free(self->client);
            self->client = nullptr;
        }
        self->connect();
    }

    // A daemon or bus that is not there is a normal absence (a notice); losing a running one is not.
    void reportOutage(const std::string& text, LogLevel level = LogLevel::error) {
        // Retries come every 5 seconds, so without this flag one outage would fill the log. It is
        // cleared once the daemon runs.
        if (outageReported) return;
        outageReported = true;
        dnssdLog().write(level, text);
    }

    // The services stay in the map, so the next running state can publish them again with new
    // groups.
    void dropGroups() {
        for (auto& [id, service] : services) {
            if (service->group) avahi_entry_group_free(service->group);
            service->group = nullptr;
            service->setSeen(false);
        }
    }

    static void clientChanged(AvahiClient* changed, AvahiClientState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (self->outageReported)
                dnssdLog().notice("avahi-daemon is available again; publishing the service");
            self->outageReported = false;
            // Uses the client passed in, because this callback can run inside avahi_client_new,
            // before connect() has stored the pointer.
            for (auto& [id, service] : self->services) self->publish(*service, changed);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon's host name is changing; services go out again once it runs.
            for (auto& [id, service] : self->services) {
                // A reset empties the group but keeps it, and only an empty group is filled again
                // by publish().
                if (service->group) avahi_entry_group_reset(service->group);
                service->setSeen(false);
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->reportOutage("avahi-daemon is not running; the host stays reachable by address and is "
                               "advertised once the daemon starts",
                               LogLevel::notice);
            self->dropGroups();
            break;
        case AVAHI_CLIENT_FAILURE:
            self->reportOutage(std::string("lost avahi-daemon: ") + avahi_strerror(avahi_client_errno(changed)));
            self->dropGroups();
            // The client is dead; a new one is made outside its own callback.
            self->scheduleReconnect(std::chrono::milliseconds(0));
            break;
        }
    }

    void publish(Service& service, AvahiClient* on) {
        if (!service.group) {
            service.group = avahi_entry_group_new(on, &State::groupChanged, &service);
            if (!service.group) {
                dnssdLog().error(std::string("cannot make a DNS-SD entry group: ") +
                                 avahi_strerror(avahi_client_errno(on)));
                return;
            }
        }
        // A group with entries is published or on its way, which makes repeated calls harmless.
        if (!avahi_entry_group_is_empty(service.group)) return;
        AvahiStringList* txt = nullptr;
        for (const auto& item : txtItems(service.wanted.txtRecord))
            txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
        // If attempt is already 101 the loop does not run at all; this starting value then skips
        // the commit and logs the collision.
        int result = AVAHI_ERR_COLLISION;
        for (; service.attempt <= maxAttempts; ++service.attempt) {
            auto name = instanceName(service.wanted.name, service.attempt);
            result = avahi_entry_group_add_service_strlst(service.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), name.c_str(),
                                                          service.wanted.type.c_str(), nullptr, nullptr,
                                                          service.wanted.port, txt);
            // Taken by a service of this machine: try the next name at once.
            if (result != AVAHI_ERR_COLLISION) break;
        }
        avahi_string_list_free(txt);
        // The commit only hands the entries to the daemon. Whether the name holds is learned
        // later, in groupChanged().
        if (result >= 0) result = avahi_entry_group_commit(service.group);
        if (result < 0)
            dnssdLog().error(std::string("cannot publish the DNS-SD service: ") + avahi_strerror(result));
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* service = static_cast<Service*>(userdata);
        // Also called while the group is being made, before `group` is known.
        if (service->group != group) return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            dnssdLog().info("advertised as \"" + instanceName(service->wanted.name, service->attempt) + "\"");
            service->setSeen(true);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host on the network has the name.
            service->setSeen(false);
            // A name "Studio" refused at attempt 1 goes out next as "Studio #2". The reset has to
            // come before publish(), which returns early for a group that has entries.
            ++service->attempt;
            avahi_entry_group_reset(group);
            service->owner->publish(*service, avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            service->setSeen(false);
            dnssdLog().error(std::string("DNS-SD registration failed: ") +
                             avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }
};

namespace {

// Holds the poll's lock for a scope. For threads other than the poll's own, and only with a poll
// that exists.
class Lock {
public:
    explicit Lock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~Lock() { avahi_threaded_poll_unlock(poll_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

class AvahiRegistration final : public ServiceAdvertiser::Registration {
public:
    AvahiRegistration(std::shared_ptr<AvahiServiceAdvertiser::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    ~AvahiRegistration() override {
        // Being local, the lock is released before state_ is destroyed; this may be the last
        // reference, and the poll must not be freed while locked.
        Lock lock(state_->poll);
        auto found = state_->services.find(id_);
        if (found == state_->services.end()) return;
        // The group goes first, since its callback points at the service. The handler is not told
        // of this withdrawal.
        if (found->second->group) avahi_entry_group_free(found->second->group);
        state_->services.erase(found);
    }

private:
    std::shared_ptr<AvahiServiceAdvertiser::State> state_;
    std::uint64_t id_;
};

}  // namespace

std::shared_ptr<AvahiServiceAdvertiser> AvahiServiceAdvertiser::make() {
    auto state = std::make_shared<State>();
    state->poll = avahi_threaded_poll_new();
    if (!state->poll) {
        dnssdLog().error("cannot start the DNS-SD poll thread; the host is not advertised");
    } else {
        // Needs no lock, as the poll thread does not run yet.
        state->connect();
        if (avahi_threaded_poll_start(state->poll) < 0)
            dnssdLog().error("cannot start the DNS-SD poll thread");
    }
    return std::shared_ptr<AvahiServiceAdvertiser>(new AvahiServiceAdvertiser(std::move(state)));
}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() = default;

std::unique_ptr<ServiceAdvertiser::Registration> AvahiServiceAdvertiser::advertise(const ServiceAdvertisement& service,
                                                                               PublishedHandler published) {
    // An AvahiRegistration would lock a null poll when destroyed, so the caller gets the plain
    // base object.
    if (!state_->poll) return std::make_unique<Registration>();
    Lock lock(state_->poll);
    auto id = state_->nextID++;
    auto& entry = state_->services[id];
    entry = std::make_unique<State::Service>(State::Service{state_.get(), service, std::move(published)});
    // In any other state the service just waits in the map until clientChanged() reports a running
    // daemon.
    if (state_->client && avahi_client_get_state(state_->client) == AVAHI_CLIENT_S_RUNNING)
        state_->publish(*entry, state_->client);
    return std::make_unique<AvahiRegistration>(state_, id);
}

}  // namespace velto::host
