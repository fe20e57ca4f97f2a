#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/LAN/ServiceAdvertiser.h"

namespace velto::host {

// Publishes DNS-SD services through avahi-daemon, with libavahi-client on a poll thread of
// its own. A missing or restarting daemon (or system bus) is logged and waited for; every
// service is published again once the daemon is back. A name taken by another service is
// replaced by "name #2", "name #3", ... Names and TXT items too long for DNS-SD are cut at a
// character boundary.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    static constexpr std::size_t maxInstanceNameBytes = 63;
    static constexpr std::size_t maxTXTItemBytes = 255;
    // How often a client is tried again while the system bus cannot be reached.
    static constexpr std::chrono::seconds reconnectInterval{5};

    // Never fails: without a bus or daemon it keeps trying in the background.
    static std::shared_ptr<AvahiServiceAdvertiser> make();
    ~AvahiServiceAdvertiser() override;

    std::unique_ptr<Registration> advertise(const ServiceAdvertisement& service,
                                            PublishedHandler published = {}) override;

    // The instance name of the given publishing attempt (1 is the name itself).
    static std::string instanceName(std::string_view name, int attempt);
    // "key=value" items, each cut to maxTXTItemBytes.
    static std::vector<std::string> txtItems(const std::map<std::string, std::string>& record);

    struct State;

private:
    explicit AvahiServiceAdvertiser(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace velto::host
