#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Protocol/SessionCapabilities.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// A point in the host's global desktop, in points.
struct DesktopPoint {
    double x = 0;
    double y = 0;

    friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;

    JSON toJSON() const;
    static DesktopPoint fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
};

struct DesktopRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Finite, within one million in absolute value, and of positive size.
    bool isValid() const;
    // Near edges inside, far edges outside.
    bool contains(double x, double y) const;

    friend bool operator==(const DesktopRect&, const DesktopRect&) = default;

    JSON toJSON() const;
    static DesktopRect fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
};

struct DesktopDisplay {
    std::uint32_t displayID = 0;
    DesktopRect globalBounds;  // desktop coordinates
    DesktopRect streamRect;    // pixels of the canvas frame
    std::int64_t nativePixelWidth = 0;
    std::int64_t nativePixelHeight = 0;
    bool isMain = false;

    friend bool operator==(const DesktopDisplay&, const DesktopDisplay&) = default;

    JSON toJSON() const;
    static DesktopDisplay fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
};

// One video frame into which the host composes up to four displays at one common scale.
struct DesktopLayout {
    static constexpr std::size_t maxDisplays = 4;
    static constexpr std::int64_t maxDimension = 4096;
    static constexpr std::int64_t maxPixels = 8388608;
    static constexpr std::int64_t legacyMaxDimension = 4096;
    static constexpr std::int64_t legacyMaxPixels = 4194304;
    static constexpr int maxFramesPerSecond = 30;

    UUID sessionID;
    std::int64_t frameWidth = 0;
    std::int64_t frameHeight = 0;
    DesktopRect desktopBounds;
    std::vector<DesktopDisplay> displays;

    friend bool operator==(const DesktopLayout&, const DesktopLayout&) = default;

    // The first problem found, or nothing for a sound layout.
    std::optional<std::string> validationProblem() const;
    // Whether the layout may be sent to a client with these negotiated capabilities.
    bool isAllowed(const SessionCapabilities& by) const;
    // The desktop point under a normalized canvas position, or nothing where no display is.
    std::optional<DesktopPoint> point(double normalizedX, double normalizedY) const;

    // Both refuse a layout with a validation problem.
    JSON toJSON() const;
    static DesktopLayout fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    // The members its reader uses, nested values' included (see JSONMemberNames).
    static const JSONMemberNames& memberNames();
};

}  // namespace velto
