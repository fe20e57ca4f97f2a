/*
 * Finds out which desktop the process runs on and assembles the matching set of backends. signs
 * gathers the evidence from the environment and the bus, choose turns it into a kind without any
 * outside access, and make builds the backends for that kind. File viewing and folder
 * authorization are set up before the choice of backends and are the same for every kind. On an
 * unsupported desktop make still returns a platform, and refusal then gives the text to show, so
 * it should be asked before the backends are used.
 */
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "VeltoCore/Support/Log.h"

#include "VeltoHost/Platform/DBus/FileManagerFileViewer.h"
#include "VeltoHost/Platform/Mutter/MutterClipboardBackend.h"
#include "VeltoHost/Platform/Mutter/MutterDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/Mutter/MutterEventPoster.h"
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"
#include "VeltoHost/Platform/Mutter/MutterPermissionsProbe.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"
#include "VeltoHost/Platform/Mutter/MutterScreenCaptureBackend.h"
#include "VeltoHost/Platform/Qt/FolderSharingDialogs.h"
#include "VeltoHost/Platform/Qt/QtClipboardBackend.h"
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"
#include "VeltoHost/Platform/X11/WaylandSession.h"
#include "VeltoHost/Platform/X11/X11PermissionsProbe.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"
#include "VeltoHost/Platform/X11/XTestEventPoster.h"

namespace velto::host {

namespace {

const Log desktopLog(logsubsystem::host, "desktop");

}  // namespace

DesktopKind DesktopPlatform::choose(const DesktopSigns& signs) {
    // Without Wayland the other signs do not matter. With it, either mutter on the bus or a GNOME
    // session is enough; a Wayland session with neither is unsupported.
    if (!signs.waylandSession) return DesktopKind::x11;
    return signs.mutterOnBus || signs.gnomeSession ? DesktopKind::gnomeWayland : DesktopKind::unsupported;
}

bool DesktopPlatform::isWaylandSession() { return WaylandSession::isActive(); }

// Both lists are split at colons and whole names compared without regard to case. "ubuntu:GNOME"
// fails on "ubuntu", then matches "GNOME"; "GNOME-Classic" alone does not match, since its length
// is 13 and not 5.
bool DesktopPlatform::namesGnome(std::string_view currentDesktop, std::string_view sessionDesktop) {
    for (auto list : {currentDesktop, sessionDesktop}) {
        while (!list.empty()) {
            auto end = list.find(':');
            auto name = list.substr(0, end);
            if (name.size() == 5 && std::equal(name.begin(), name.end(), "gnome", [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                })) {
                return true;
            }
            // The last name has no colon after it; leaving here also keeps end + 1 from being
            // computed from npos.
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
        }
    }
    return false;
}

// True only when each of the three services either has an owner or can be started by the bus; the
// first that is neither settles it as false.
bool DesktopPlatform::mutterOnBus(const DBusBus& bus) {
    auto connection = DBusConnection::open(bus);
    if (!connection) return false;
    // Filled at the first name without an owner, so the list is fetched at most once, and not at
    // all when every name is owned. If fetching fails, it stays an empty list and that name counts
    // as missing.
    std::optional<std::vector<std::string>> activatable;
    for (const char* name : {mutter::remoteDesktopService, mutter::screenCastService, mutter::displayConfigService}) {
        auto owned = connection->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", name), "(b)");
        // A failed call leaves this false, so the name still gets its chance in the list of
        // activatable ones.
        gboolean hasOwner = FALSE;
        if (owned) g_variant_get(owned.value.get(), "(b)", &hasOwner);
        if (hasOwner) continue;
        if (!activatable) {
            activatable.emplace();
            auto listed = connection->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "ListActivatableNames", nullptr, "(as)");
            if (listed) {
                GVariantIter* names = nullptr;
                g_variant_get(listed.value.get(), "(as)", &names);
                // The format "&s" lends strings that belong to the reply, so they are copied into
                // the vector before the reply goes away.
                const gchar* each = nullptr;
                while (g_variant_iter_loop(names, "&s", &each)) activatable->emplace_back(each);
                g_variant_iter_free(names);
            }
        }
        if (std::find(activatable->begin(), activatable->end(), name) == activatable->end()) return false;
    }
    return true;
}

DesktopSigns DesktopPlatform::signs(const DBusBus& bus) {
    DesktopSigns signs;
    signs.waylandSession = isWaylandSession();
    // On X11 the bus is never contacted, and the remaining signs keep their defaults, which choose
    // does not read.
    if (!signs.waylandSession) return signs;
    // The view points into the environment itself, so it must be used before the variable changes.
    // An unset variable reads as empty and names no desktop.
    auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string_view(value ? value : "");
    };
    signs.gnomeSession = namesGnome(variable("XDG_CURRENT_DESKTOP"), variable("XDG_SESSION_DESKTOP"));
    signs.mutterOnBus = mutterOnBus(bus);
    return signs;
}

DesktopPlatform DesktopPlatform::make(const DBusBus& bus) {
    auto seen = signs(bus);
    DesktopPlatform platform;
    platform.kind = choose(seen);
    // This happens when only the session variables point to GNOME, for instance when the host
    // starts before mutter has taken its names. The Mutter backends are chosen all the same.
    if (platform.kind == DesktopKind::gnomeWayland && !seen.mutterOnBus) {
        desktopLog.notice("a GNOME session without mutter on its bus yet: waiting for it");
    }
    // The viewer uses its own default, the session bus, even when make was given another bus.
    platform.fileViewer = std::make_shared<FileManagerFileViewer>();
    // A factory rather than an object: each call makes a new HostFileAuthorization with its own
    // dialog operations.
    platform.fileAuthorization = [] {
        HostFileAuthorization::Operations operations;
        operations.chooseFolder = [] {
            return chooseFolderWithOpenPanel(HostFileAuthorization::panelTitle, HostFileAuthorization::panelMessage);
        };
        operations.reportFailure = [](std::exception_ptr error) {
            auto text = HostFileAuthorization::failureAlertText(error);
            return showFileSharingAlert(text.title, text.text);
        };
        return std::make_shared<HostFileAuthorization>(std::move(operations));
    };
    // The backends of one kind are chosen together, so that capture, input, clipboard and
    // permissions all address the same display system.
    switch (platform.kind) {
    case DesktopKind::x11:
        platform.screen = std::make_shared<X11ScreenCaptureBackend>();
        platform.reconfiguration = std::make_shared<RandRDisplayReconfigurationRegistrar>();
        platform.eventPoster = std::make_shared<XTestEventPoster>();
        platform.clipboard = std::make_shared<QtClipboardBackend>();
        platform.permissions = std::make_shared<X11PermissionsProbe>();
        break;
    case DesktopKind::gnomeWayland:
        platform.screen = std::make_shared<mutter::MutterScreenCaptureBackend>(bus);
        platform.reconfiguration = std::make_shared<mutter::MutterDisplayReconfigurationRegistrar>(bus);
        platform.eventPoster = std::make_shared<mutter::MutterEventPoster>(bus);
        platform.clipboard = std::make_shared<mutter::MutterClipboardBackend>(bus);
        platform.permissions = std::make_shared<mutter::MutterPermissionsProbe>(bus);
        // Asked once now only to say in the log, before the windows wait for the same mutter,
        // that it does not answer yet; the answer decides nothing here.
        platform.permissions->screenRecording();
        break;
    // No backend is assigned for this kind.
    case DesktopKind::unsupported: break;
    }
    return platform;
}

std::optional<std::string> DesktopPlatform::refusal() const {
    // None means that the kind has backends, not that they work or have been granted permission.
    if (kind != DesktopKind::unsupported) return std::nullopt;
    return WaylandSession::unsupportedText;
}

}  // namespace velto::host
