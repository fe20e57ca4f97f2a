/*
 * Keeps every advertised service in a list that only grows, and marks an entry withdrawn when the
 * handle returned for it is destroyed. The handle finds its entry by position and locks the
 * advertiser's own mutex, so the advertiser has to outlive its handles. Announcements look up the
 * stored handler by the same position.
 */
#include "VeltoCore/LAN/RecordingServiceAdvertiser.h"

namespace velto {

class RecordingServiceAdvertiser::RecordedRegistration final : public Registration {
public:
    RecordedRegistration(RecordingServiceAdvertiser& owner, std::size_t index) : owner_(owner), index_(index) {}
    ~RecordedRegistration() override {
        std::lock_guard lock(owner_.mutex_);
        owner_.entries_[index_].withdrawn = true;
    }

private:
    RecordingServiceAdvertiser& owner_;
    // Entries are appended and never erased, so the position stays right when the vector
    // reallocates; a pointer would not.
    std::size_t index_;
};

std::unique_ptr<ServiceAdvertiser::Registration> RecordingServiceAdvertiser::advertise(
    const ServiceAdvertisement& service, PublishedHandler published) {
    std::lock_guard lock(mutex_);
    entries_.push_back({service, std::move(published), false});
    return std::make_unique<RecordedRegistration>(*this, entries_.size() - 1);
}

void RecordingServiceAdvertiser::announce(std::size_t index, std::optional<std::string> instanceName) {
    // The handler is copied under the lock and called after its release, so it may call back into
    // this advertiser without deadlock.
    PublishedHandler published;
    {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size() || entries_[index].withdrawn) return;
        published = entries_[index].published;
    }
    if (published) published(std::move(instanceName));
}

std::vector<ServiceAdvertisement> RecordingServiceAdvertiser::active() const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceAdvertisement> result;
    for (const auto& entry : entries_) {
        if (!entry.withdrawn) result.push_back(entry.service);
    }
    return result;
}

std::vector<ServiceAdvertisement> RecordingServiceAdvertiser::advertised() const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceAdvertisement> result;
    for (const auto& entry : entries_) result.push_back(entry.service);
    return result;
}

}  // namespace velto
