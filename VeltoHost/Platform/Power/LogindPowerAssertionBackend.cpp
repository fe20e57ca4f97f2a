/*
 * Keeps the display on while an assertion is held, and passes on user activity to wake it.
 * createAssertion() takes the login manager's idle inhibitor, or the session's screen saver
 * service if that is refused, and in both cases also suspends the X screen saver; one success is
 * enough. The grants stay in held_ until releaseAssertion() or the destructor returns them. The X
 * suspension belongs to the calling thread's connection, so create and release should happen on
 * the same thread. declareUserActivity() holds nothing.
 */
#include "VeltoHost/Platform/Power/LogindPowerAssertionBackend.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <unistd.h>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/Login/LoginSession.h"
#include "VeltoHost/Platform/X11/X11Display.h"

namespace velto::host {

namespace {

constexpr std::string_view screenSaverService = "org.freedesktop.ScreenSaver";
constexpr std::string_view screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr std::string_view screenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr auto assertionCallTimeout = std::chrono::milliseconds(500);

// Suspends the X screen saver and DPMS timers for as long as this connection lives or until
// resumed; none when there is no X display.
std::optional<std::uint64_t> suspendScreenSaver() {
    Display* display = X11Display::forThisThread();
    if (!display) return std::nullopt;
    int event = 0, error = 0;
    // Suspending is a request of this extension, so a server without it counts as giving no
    // suspension.
    if (!XScreenSaverQueryExtension(display, &event, &error)) return std::nullopt;
    XScreenSaverSuspend(display, True);
    // Xlib buffers requests; this sends the suspension and waits until the server has handled it.
    XSync(display, False);
    // Marks which connection carries the suspension, for resumeScreenSaver() to compare.
    return X11Display::generationForThisThread();
}

void resumeScreenSaver(std::uint64_t generation) {
    // A connection that has been replaced took its suspension with it.
    if (X11Display::generationForThisThread() != generation) return;
    Display* display = X11Display::forThisThread();
    // Compared again because forThisThread() may have replaced the connection just now, and a new
    // one has no suspension to undo.
    if (!display || X11Display::generationForThisThread() != generation) return;
    // The server counts suspensions per client: with two assertions on one connection, the timers
    // run again only after the second resume.
    XScreenSaverSuspend(display, False);
    XSync(display, False);
}

}  // namespace

// Members are initialised in the order of their declaration, so buses_ must be declared before
// login_, which reads it.
LogindPowerAssertionBackend::LogindPowerAssertionBackend(Buses buses)
    : buses_(std::move(buses)), login_(std::make_unique<LoginSession>(buses_.system)) {}

LogindPowerAssertionBackend::~LogindPowerAssertionBackend() {
    for (auto& [id, held] : held_) releaseHeld(held);
}

std::shared_ptr<DBusConnection> LogindPowerAssertionBackend::sessionBus(std::string* error) {
    // `error` goes only to open(), so it stays untouched when the open connection is reused.
    if (!sessionBus_ || sessionBus_->isClosed()) sessionBus_ = DBusConnection::open(buses_.session, error);
    return sessionBus_;
}

std::optional<std::uint32_t> LogindPowerAssertionBackend::createAssertion(std::string_view reason) {
    Held held;
    std::string loginError;
    held.inhibitorFD = login_->inhibit("idle", inhibitorWho, reason, "block", &loginError);
    std::string screenSaverError;
    // A negative descriptor means the login manager refused.
    if (held.inhibitorFD < 0) {
        if (auto bus = sessionBus(&screenSaverError)) {
            auto reply = bus->call(
                screenSaverService, screenSaverPath, screenSaverInterface, "Inhibit",
                g_variant_new("(ss)", std::string(inhibitorWho).c_str(), std::string(reason).c_str()), "(u)",
                assertionCallTimeout);
            if (reply) {
                guint32 cookie = 0;
                g_variant_get(reply.value.get(), "(u)", &cookie);
                held.screenSaverCookie = cookie;
            } else {
                screenSaverError = reply.error;
            }
        }
    }
    // Done even with an inhibitor in hand, since the X server runs its own screen saver and DPMS
    // timers, which take no notice of the login manager.
    held.suspendedConnection = suspendScreenSaver();
    if (held.inhibitorFD < 0 && !held.screenSaverCookie && !held.suspendedConnection) {
        powerLog.error("display sleep inhibitor refused: login manager: " + loginError +
                       "; screen saver: " + screenSaverError + "; no X display");
        return std::nullopt;
    }
    // The counter is shared with declareUserActivity(), so the first id is 1 and the two kinds do
    // not get the same number.
    auto id = ++nextID_;
    held_.emplace(id, held);
    return id;
}

// Empties each field as it goes. A screen saver cookie is dropped even when the service did not
// take it back: the failure is logged and not tried again, as the callers forget the entry
// afterwards.
void LogindPowerAssertionBackend::releaseHeld(Held& held) {
    if (held.inhibitorFD >= 0) {
        close(held.inhibitorFD);
        held.inhibitorFD = -1;
    }
    if (held.screenSaverCookie) {
        std::string error;
        auto bus = sessionBus(&error);
        // Without a bus an empty reply takes the same failure path, and `error` keeps what
        // sessionBus() put there.
        auto reply = bus ? bus->call(screenSaverService, screenSaverPath, screenSaverInterface, "UnInhibit",
                                     g_variant_new("(u)", *held.screenSaverCookie), "", assertionCallTimeout)
                         : DBusConnection::Reply{};
        if (!reply && bus) error = reply.error;
        if (!reply) powerLog.error("screen saver inhibition " + std::to_string(*held.screenSaverCookie) +
                                   " not released: " + error);
        held.screenSaverCookie.reset();
    }
    if (held.suspendedConnection) {
        resumeScreenSaver(*held.suspendedConnection);
        held.suspendedConnection.reset();
    }
}

void LogindPowerAssertionBackend::releaseAssertion(std::uint32_t assertion) {
    auto found = held_.find(assertion);
    // A second release of the same id ends up here, as the first erased the entry.
    if (found == held_.end()) {
        powerLog.error("display assertion " + std::to_string(assertion) + " not released: unknown");
        return;
    }
    releaseHeld(found->second);
    held_.erase(found);
}

// Returns an id when the activity was passed on, and nothing when there was no taker. The session
// bus is tried only where there is no X display.
std::optional<std::uint32_t> LogindPowerAssertionBackend::declareUserActivity(std::string_view) {
    Display* display = X11Display::forThisThread();
    if (!display) {
        // Without X (GNOME on Wayland): the session's screen saver, where the desktop has one.
        std::string error = "no session bus";
        if (auto bus = sessionBus(&error)) {
            auto reply = bus->call(screenSaverService, screenSaverPath, screenSaverInterface, "SimulateUserActivity",
                                   nullptr, "", assertionCallTimeout);
            if (reply) return ++nextID_;
            error = reply.error;
        }
        // Nothing here to declare it through: the inhibitor alone keeps the screens on.
        if (!userActivityUnavailableTold_) {
            // Logged once per object, however often activity is declared.
            userActivityUnavailableTold_ = true;
            powerLog.debug("user activity not declared: no X display, and no screen saver takes it: " + error);
        }
        return std::nullopt;
    }
    // Restarts the X screen saver's idle time; the monitor's power level is dealt with separately
    // below.
    XResetScreenSaver(display);
    int event = 0, error = 0;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    // Forcing a level while DPMS is disabled is a protocol error.
    if (DPMSQueryExtension(display, &event, &error) && DPMSCapable(display) && DPMSInfo(display, &level, &enabled) &&
        enabled) {
        // Brings a monitor back from standby, suspend or off. The checks before it run in order,
        // so `enabled` is read only after DPMSInfo() has filled it.
        DPMSForceLevel(display, DPMSModeOn);
    }
    XSync(display, False);
    // Nothing is held: the nudge is over once sent.
    return ++nextID_;
}

// The id stands for a nudge already sent, so there is nothing to give back.
void LogindPowerAssertionBackend::releaseUserActivity(std::uint32_t) {}

}  // namespace velto::host
