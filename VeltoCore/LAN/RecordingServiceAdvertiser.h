#pragma once

#include <mutex>
#include <vector>

#include "VeltoCore/LAN/ServiceAdvertiser.h"

namespace velto {

// Remembers what is advertised and withdrawn, for tests. Usable from any thread.
class RecordingServiceAdvertiser final : public ServiceAdvertiser {
public:
    std::unique_ptr<Registration> advertise(const ServiceAdvertisement& service,
                                            PublishedHandler published = {}) override;
    // Tells the handler of the service advertised `index`-th (oldest first) that the network
    // sees it under `instanceName`, or none: no longer. Nothing once it was withdrawn.
    void announce(std::size_t index, std::optional<std::string> instanceName);

    // Services advertised and not yet withdrawn, oldest first.
    std::vector<ServiceAdvertisement> active() const;
    // Every service ever advertised, oldest first.
    std::vector<ServiceAdvertisement> advertised() const;

private:
    class RecordedRegistration;
    struct Entry {
        ServiceAdvertisement service;
        PublishedHandler published;
        bool withdrawn = false;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace velto
