#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

    virtual ~ServiceAdvertiser() = default;

    // Never throws; returns at once.
    virtual std::unique_ptr<Registration> advertise(const ServiceAdvertisement& service) = 0;
};

}  // namespace velto
