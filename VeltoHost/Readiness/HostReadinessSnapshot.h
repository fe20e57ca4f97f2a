#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/Protocol/DisplayReadiness.h"

namespace velto::host {

// How many displays the host sees.
class DisplayPresence {
public:
    struct Present {
        int count;
        friend bool operator==(const Present&, const Present&) = default;
    };
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    using Value = std::variant<Present, Absent>;

    static DisplayPresence present(int count) { return DisplayPresence(Present{count}); }
    static DisplayPresence absent() { return DisplayPresence(Absent{}); }
    // present with the count, or absent for an empty list.
    static DisplayPresence of(std::size_t displayCount);

    const Value& value() const { return value_; }
    // "no display present", "1 display present", "<n> displays present".
    std::string description() const;

    friend bool operator==(const DisplayPresence&, const DisplayPresence&) = default;

private:
    explicit DisplayPresence(Value value) : value_(value) {}
    Value value_;
};

struct SystemHostStateProbe;

// What the host knows about its displays at one moment: answered by the capture session,
// sent (its readiness) to the client and kept per session for the menu.
struct HostReadinessSnapshot {
    DisplayPresence presence = DisplayPresence::absent();
    DisplayReadiness readiness = DisplayReadiness::asleep();
    // The captured display; absent while none is captured (filled also when not ready).
    std::optional<std::uint32_t> activeDisplayID;
    std::vector<DisplayDescriptor> displays;
    // The lock state could not be read (no login manager): the readiness says locked, so that
    // input fails closed, but the menu line says what is known.
    bool lockStateUnknown = false;

    // The menu line: presence text, ", ", readiness text.
    std::string description() const;

    // Readiness by precedence: recording not granted, then locked, then asleep, then nothing
    // captured (asleep), then ready when the captured display is listed, else asleep.
    static DisplayReadiness readinessFor(bool screenRecordingGranted, bool sessionLocked, bool displaysAsleep,
                                         std::optional<std::uint32_t> activeDisplayID,
                                         const std::vector<DisplayDescriptor>& displays);
    // Asks the probe's three checks, in their order, and fills the snapshot.
    static HostReadinessSnapshot make(const SystemHostStateProbe& probe, std::optional<std::uint32_t> activeDisplayID,
                                      std::vector<DisplayDescriptor> displays);

    friend bool operator==(const HostReadinessSnapshot&, const HostReadinessSnapshot&) = default;
};

// The readiness part of the menu line; a `locked` readiness with an unknown lock state says
// so.
std::string readinessText(const DisplayReadiness& readiness, bool lockStateUnknown = false);

}  // namespace velto::host
