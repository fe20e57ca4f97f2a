#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Support/Bytes.h"

typedef struct _XDisplay Display;

namespace velto::host {

// The gamma ramp of one CRTC: what the curtain saves before it blacks a screen out (all three
// ramps zero) and puts back on every way down. Gamma is X server state that outlives the
// process, so saved ramps are also kept in a file and by a guardian process.
struct GammaRamp {
    std::uint32_t crtc = 0;
    std::vector<std::uint16_t> red, green, blue;

    bool isZero() const;
    friend bool operator==(const GammaRamp&, const GammaRamp&) = default;
};
using GammaRamps = std::vector<GammaRamp>;

struct X11GammaRamps {
    // The CRTCs that show these rectangles of the root window, by geometry (a RandR monitor
    // need not have an output of its own); none when a rectangle has no CRTC with a gamma ramp
    // under it or RandR does not answer.
    static std::optional<std::vector<std::uint32_t>> crtcsUnder(Display* display, const std::vector<DesktopRect>& areas);
    // None when a CRTC does not answer.
    static std::optional<GammaRamps> read(Display* display, const std::vector<std::uint32_t>& crtcs);
    // Sends the ramps without waiting; run inside X11Connection::trapErrors to learn of failures.
    static void write(Display* display, const GammaRamps& ramps);
    // The same CRTCs with every ramp at zero.
    static GammaRamps zeroed(const GammaRamps& ramps);

    // A self-describing record; decoding refuses anything malformed.
    static Bytes encode(const GammaRamps& ramps);
    static std::optional<GammaRamps> decode(const Bytes& data);

    // Where the ramps saved while a curtain is up on this display are kept:
    // $XDG_RUNTIME_DIR/morrowglint, else the application's data folder.
    static std::filesystem::path savedPath(const std::string& displayName);
    // Written whole (temporary file, sync, rename), mode 0600; false when it could not be.
    static bool save(const std::filesystem::path& path, const GammaRamps& ramps);
    // Puts back the ramps a curtain left saved (the host died while it was up) and removes the
    // file; true when there was something to restore and it was restored.
    static bool restoreSaved(const std::string& displayName);
    static bool restoreSaved(Display* display, const std::filesystem::path& path);
};

}  // namespace velto::host
