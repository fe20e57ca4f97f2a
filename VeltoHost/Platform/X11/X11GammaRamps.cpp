/*
 * Finds the CRTCs that light given desktop areas, reads and sets their gamma ramps, and keeps a
 * copy on disk from which they can be put back. `crtcsUnder` gives the ids, `read` the ramps to
 * keep and `zeroed` black ones of the same shape for `write`. `encode` and `decode` share one byte
 * record; `save` writes it to a file, and `restoreSaved` decodes that file, sets what still fits
 * and deletes it.
 */
#include "VeltoHost/Platform/X11/X11GammaRamps.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "VeltoHost/Platform/X11/X11Connection.h"

namespace velto::host {

namespace {

constexpr char magic[] = {'M', 'G', 'C', 'R', '1'};
// RandR allows 2^16 entries per ramp; more means a broken record.
constexpr std::uint32_t maxRampSize = 65536;
constexpr std::uint32_t maxCrtcs = 64;

// Least significant byte first whatever the machine: 258 becomes 2, 1, 0, 0.
void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// `at` never passes the end of `data`, so the subtractions below cannot wrap; a failed read leaves
// it where it was.
struct Reader {
    const Bytes& data;
    std::size_t at = 0;
    bool get32(std::uint32_t& value) {
        if (data.size() - at < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t(data[at + i]) << (8 * i);
        at += 4;
        return true;
    }
    bool get16s(std::vector<std::uint16_t>& values, std::uint32_t count) {
        // Divides what is left instead of doubling `count`, so a large count cannot overflow: with
        // 5 bytes left, 5 / 2 = 2 refuses a count of 3.
        if ((data.size() - at) / 2 < count) return false;
        values.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) values[i] = std::uint16_t(data[at + 2 * i] | (data[at + 2 * i + 1] << 8));
        at += 2 * std::size_t(count);
        return true;
    }
};

// Edges that only touch do not overlap: an area 1920 wide at x 0 and a CRTC at x 1920 fail on 1920
// < 1920.
bool overlaps(const DesktopRect& a, double x, double y, double width, double height) {
    return a.x < x + width && x < a.x + a.width && a.y < y + height && y < a.y + a.height;
}

std::string fileSafe(const std::string& name) {
    std::string out;
    // Colons and slashes become underscores, so the name stays one path component: `:0` gives
    // `_0`.
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return out.empty() ? "default" : out;
}

}  // namespace

bool GammaRamp::isZero() const {
    auto zero = [](const std::vector<std::uint16_t>& ramp) {
        return std::all_of(ramp.begin(), ramp.end(), [](std::uint16_t v) { return v == 0; });
    };
    return zero(red) && zero(green) && zero(blue);
}

// None if any area has no lit CRTC with a ramp, since that area could not be blacked out. Mirrored
// CRTCs over one area are all chosen, and one spanning two areas is listed once.
std::optional<std::vector<std::uint32_t>> X11GammaRamps::crtcsUnder(Display* display, const std::vector<DesktopRect>& areas) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources) return std::nullopt;
    struct Crtc {
        std::uint32_t id;
        XRRCrtcInfo geometry;
    };
    std::vector<Crtc> lit;
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (!info) continue;
        // A CRTC without a mode shows nothing; one without a ramp cannot be blacked out.
        if (info->mode != None && info->width > 0 && info->height > 0 &&
            XRRGetCrtcGammaSize(display, resources->crtcs[i]) > 0) {
            // The copy's pointer members dangle once `info` is freed; only the position and size
            // may be used afterwards.
            lit.push_back({static_cast<std::uint32_t>(resources->crtcs[i]), *info});
        }
        XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(resources);
    std::vector<std::uint32_t> chosen;
    for (const auto& area : areas) {
        bool covered = false;
        for (const auto& crtc : lit) {
            if (!overlaps(area, crtc.geometry.x, crtc.geometry.y, crtc.geometry.width, crtc.geometry.height)) continue;
            covered = true;
            if (std::find(chosen.begin(), chosen.end(), crtc.id) == chosen.end()) chosen.push_back(crtc.id);
        }
        if (!covered) return std::nullopt;
    }
    return chosen;
}

// One unreadable CRTC fails the whole read, so a caller never gets a partial set to restore from.
std::optional<GammaRamps> X11GammaRamps::read(Display* display, const std::vector<std::uint32_t>& crtcs) {
    GammaRamps ramps;
    for (auto crtc : crtcs) {
        XRRCrtcGamma* gamma = XRRGetCrtcGamma(display, crtc);
        if (!gamma) return std::nullopt;
        if (gamma->size <= 0) {
            XRRFreeGamma(gamma);
            return std::nullopt;
        }
        GammaRamp ramp{crtc, {gamma->red, gamma->red + gamma->size}, {gamma->green, gamma->green + gamma->size},
                       {gamma->blue, gamma->blue + gamma->size}};
        XRRFreeGamma(gamma);
        ramps.push_back(std::move(ramp));
    }
    return ramps;
}

// Takes the size from red, so the three channels must be equally long, as `read`, `zeroed` and
// `decode` make them. Nothing here waits for the server; the caller must sync to know the requests
// were handled or to catch their errors.
void X11GammaRamps::write(Display* display, const GammaRamps& ramps) {
    for (const auto& ramp : ramps) {
        auto size = static_cast<int>(ramp.red.size());
        XRRCrtcGamma* gamma = XRRAllocGamma(size);
        if (!gamma) continue;
        std::copy(ramp.red.begin(), ramp.red.end(), gamma->red);
        std::copy(ramp.green.begin(), ramp.green.end(), gamma->green);
        std::copy(ramp.blue.begin(), ramp.blue.end(), gamma->blue);
        XRRSetCrtcGamma(display, ramp.crtc, gamma);
        XRRFreeGamma(gamma);
    }
}

GammaRamps X11GammaRamps::zeroed(const GammaRamps& ramps) {
    GammaRamps out;
    for (const auto& ramp : ramps) {
        std::vector<std::uint16_t> zero(ramp.red.size(), 0);
        out.push_back({ramp.crtc, zero, zero, zero});
    }
    return out;
}

// Layout: the magic, the number of ramps, then for each the CRTC id, the size and the red, green
// and blue values, 16 bits each, low byte first. One ramp of 256 entries takes 5 + 4 + 8 + 3 * 256
// * 2 = 1553 bytes.
Bytes X11GammaRamps::encode(const GammaRamps& ramps) {
    Bytes out(std::begin(magic), std::end(magic));
    put32(out, static_cast<std::uint32_t>(ramps.size()));
    for (const auto& ramp : ramps) {
        put32(out, ramp.crtc);
        put32(out, static_cast<std::uint32_t>(ramp.red.size()));
        for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
            for (auto value : *channel) {
                out.push_back(static_cast<std::uint8_t>(value));
                out.push_back(static_cast<std::uint8_t>(value >> 8));
            }
        }
    }
    return out;
}

std::optional<GammaRamps> X11GammaRamps::decode(const Bytes& data) {
    if (data.size() < sizeof magic || !std::equal(std::begin(magic), std::end(magic), data.begin())) return std::nullopt;
    Reader reader{data, sizeof magic};
    std::uint32_t count = 0;
    if (!reader.get32(count) || count > maxCrtcs) return std::nullopt;
    GammaRamps ramps;
    for (std::uint32_t i = 0; i < count; ++i) {
        GammaRamp ramp;
        std::uint32_t size = 0;
        if (!reader.get32(ramp.crtc) || !reader.get32(size) || size == 0 || size > maxRampSize) return std::nullopt;
        if (!reader.get16s(ramp.red, size) || !reader.get16s(ramp.green, size) || !reader.get16s(ramp.blue, size)) {
            return std::nullopt;
        }
        ramps.push_back(std::move(ramp));
    }
    // Leftover bytes refuse the record, so it must be passed without anything appended.
    if (reader.at != data.size()) return std::nullopt;
    return ramps;
}

// A variable counts only if it holds an absolute path; an empty or relative one falls through to
// the next.
std::filesystem::path X11GammaRamps::savedPath(const std::string& displayName) {
    std::filesystem::path folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        folder = std::filesystem::path(runtime) / "morrowglint";
    } else if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        folder = std::filesystem::path(data) / "VeltoHost";
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        folder = std::filesystem::path(home) / ".local/share/VeltoHost";
    } else {
        folder = "/tmp";
    }
    return folder / ("curtain-gamma-" + fileSafe(displayName));
}

bool X11GammaRamps::save(const std::filesystem::path& path, const GammaRamps& ramps) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    ::chmod(path.parent_path().c_str(), 0700);
    // Written beside the target and renamed over it, so a reader finds either the old record or
    // the complete new one.
    auto temporary = path;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    auto data = encode(ramps);
    std::size_t written = 0;
    while (written < data.size()) {
        auto n = ::write(fd, data.data() + written, data.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    bool ok = written == data.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Makes the rename itself last through a power cut; a failure is ignored, as the file is
    // already in place.
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool X11GammaRamps::restoreSaved(const std::string& displayName) {
    auto connection = X11Connection::open(displayName);
    if (!connection) return false;
    // DisplayString gives the name Xlib resolved, so an empty `displayName` leads to the file
    // named after $DISPLAY.
    return restoreSaved(connection->display(), savedPath(DisplayString(connection->display())));
}

// True once a valid record was used, even if no CRTC fitted; a missing or broken file gives false,
// and a broken one is removed.
bool X11GammaRamps::restoreSaved(Display* display, const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    auto ramps = decode(data);
    if (!ramps) {
        std::filesystem::remove(path);
        return false;
    }
    // Only CRTCs that still exist with the same ramp size: the server may have restarted.
    GammaRamps fitting;
    for (const auto& ramp : *ramps) {
        if (XRRGetCrtcGammaSize(display, ramp.crtc) == static_cast<int>(ramp.red.size())) fitting.push_back(ramp);
    }
    write(display, fitting);
    // The server must have handled the requests before the file goes; removing it earlier could
    // lose the ramps if the process died in between.
    XSync(display, False);
    std::filesystem::remove(path);
    return true;
}

}  // namespace velto::host
