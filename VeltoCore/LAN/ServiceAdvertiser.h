#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velto {

// A DNS-SD service as the local network should see it.
struct ServiceAdvertisement {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txtRecord;

    friend bool operator==(const ServiceAdvertisement&, const ServiceAdvertisement&) = default;
};

// Publishes DNS-SD services for the listener. An advertiser that cannot reach its daemon
// keeps trying on its own; advertising never fails the listener.
class ServiceAdvertiser {
public:
    // A published service; destroying it withdraws the service.
    class Registration {
    public:
        virtual ~Registration() = default;
    };

    // Told, on any thread, the instance name under which the network now sees the service (it
    // may differ from the name asked for after a collision), or none once it no longer does.
    // Never told after the registration is gone.
    using PublishedHandler = std::function<void(std::optional<std::string> instanceName)>;

    virtual ~ServiceAdvertiser() = default;

    // Never throws; returns at once. The service is published later, if at all: `published`
    // says when.
    virtual std::unique_ptr<Registration> advertise(const ServiceAdvertisement& service,
                                                    PublishedHandler published = {}) = 0;
};

}  // namespace velto
