/*
 * Combines the host's permission, lock, sleep and display facts into one readiness value, and puts
 * it into words. make() asks the probe, lets readinessFor() choose a single state, and stores that
 * beside the display count and the active display. description() joins the count and the state,
 * which are worked out separately: two displays in a session known to be locked read "2 displays
 * present, not ready: session locked".
 */
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"

#include <algorithm>

#include "VeltoCore/Support/Overloaded.h"
#include "VeltoHost/Readiness/SystemHostStateProbe.h"

namespace velto::host {

DisplayPresence DisplayPresence::of(std::size_t displayCount) {
    return displayCount == 0 ? absent() : present(static_cast<int>(displayCount));
}

std::string DisplayPresence::description() const {
    return std::visit(Overloaded{
                          [](const Absent&) { return std::string("no display present"); },
                          [](const Present& present) {
                              return present.count == 1 ? std::string("1 display present")
                                                        : std::to_string(present.count) + " displays present";
                          },
                      },
                      value_);
}

// The visit needs a case for each alternative, so a state added to DisplayReadiness stops
// compilation here until it has a text. The flag changes only the wording for Locked.
std::string readinessText(const DisplayReadiness& readiness, bool lockStateUnknown) {
    return std::visit(Overloaded{
                          [](const DisplayReadiness::Asleep&) {
                              return std::string("not ready: display asleep or not capturable");
                          },
                          [lockStateUnknown](const DisplayReadiness::Locked&) {
                              return std::string(lockStateUnknown ? "not ready: lock state unknown (no login manager)"
                                                                  : "not ready: session locked");
                          },
                          [](const DisplayReadiness::PermissionDenied&) {
                              return std::string("not ready: Screen Capture denied");
                          },
                          [](const DisplayReadiness::Ready& ready) {
                              return "ready on display " + std::to_string(ready.activeDisplayID);
                          },
                      },
                      readiness.value());
}

std::string HostReadinessSnapshot::description() const {
    return presence.description() + ", " + readinessText(readiness, lockStateUnknown);
}

DisplayReadiness HostReadinessSnapshot::readinessFor(bool screenRecordingGranted, bool sessionLocked,
                                                     bool displaysAsleep, std::optional<std::uint32_t> activeDisplayID,
                                                     const std::vector<DisplayDescriptor>& displays) {
    // The tests run in order of precedence and the first that applies wins: with permission
    // missing and the session locked, the answer is permissionDenied.
    if (!screenRecordingGranted) return DisplayReadiness::permissionDenied();
    if (sessionLocked) return DisplayReadiness::locked();
    if (displaysAsleep || !activeDisplayID) return DisplayReadiness::asleep();
    // An active display that is not in the list counts as asleep: id 7 against a list of 3 and 5
    // is not ready, and neither is an id against an empty list.
    bool listed = std::any_of(displays.begin(), displays.end(),
                              [&](const DisplayDescriptor& display) { return display.displayID == *activeDisplayID; });
    if (!listed) return DisplayReadiness::asleep();
    return DisplayReadiness::ready(*activeDisplayID, displays);
}

HostReadinessSnapshot HostReadinessSnapshot::make(const SystemHostStateProbe& probe,
                                                  std::optional<std::uint32_t> activeDisplayID,
                                                  std::vector<DisplayDescriptor> displays) {
    bool granted = probe.screenRecordingGranted();
    SessionLock lock = probe.sessionLocked();
    bool asleep = probe.displaysAsleep();
    HostReadinessSnapshot snapshot;
    snapshot.presence = DisplayPresence::of(displays.size());
    snapshot.readiness = readinessFor(granted, static_cast<bool>(lock), asleep, activeDisplayID, displays);
    // The flag is set only where Locked was the deciding state. With permission denied as well it
    // stays false, since the reported reason is then the permission.
    snapshot.lockStateUnknown =
        lock.isUnknown() && std::holds_alternative<DisplayReadiness::Locked>(snapshot.readiness.value());
    snapshot.activeDisplayID = activeDisplayID;
    // Moved last, because the count and readinessFor() above still need the list.
    snapshot.displays = std::move(displays);
    return snapshot;
}

}  // namespace velto::host
