/*
 * Guards the consent flag and its change counter with one lock, so a reading always pairs a flag
 * with its own epoch.
 */
#include "VeltoHost/Clipboard/HostClipboardConsent.h"

namespace velto::host {

HostClipboardConsent::Reading HostClipboardConsent::read() const {
    std::lock_guard guard(lock_);
    return {enabled_, epoch_};
}

bool HostClipboardConsent::stillGrants(const Reading& reading) const {
    std::lock_guard guard(lock_);
    return reading.enabled && enabled_ && epoch_ == reading.epoch;
}

void HostClipboardConsent::setEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    change(enabled);
}

void HostClipboardConsent::change(bool enabled) {
    // Setting the same value again keeps earlier readings valid.
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    ++epoch_;
}

}  // namespace velto::host
