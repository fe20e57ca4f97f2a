/*
 * Holds off automatic suspend by asking services on the system and session buses, and keeps what
 * they granted under one id. createAssertion() turns to the power management service only when the
 * session manager gives nothing, and a single grant is enough for success. releaseAssertion() has
 * release() give the parts back; a cookie that could not be returned stays, so that the same id
 * can be tried again. Bus connections are opened at first use and again after they close.
 */
#include "VeltoHost/Platform/Power/IdleSuspendInhibitor.h"

#include <gio/gio.h>
#include <unistd.h>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/Login/LoginSession.h"

namespace velto::host {

namespace {

// Applies to each call: createAssertion() makes up to three, so silent services can hold it up for
// about 1.5 s.
constexpr auto inhibitCallTimeout = std::chrono::milliseconds(500);

constexpr const char* sessionManagerService = "org.gnome.SessionManager";
constexpr const char* sessionManagerPath = "/org/gnome/SessionManager";
constexpr const char* sessionManagerInterface = "org.gnome.SessionManager";
constexpr const char* powerManagementService = "org.freedesktop.PowerManagement";
constexpr const char* powerManagementPath = "/org/freedesktop/PowerManagement/Inhibit";
constexpr const char* powerManagementInterface = "org.freedesktop.PowerManagement.Inhibit";
constexpr const char* applicationID = "morrowglint-host";

// Empty means refused. A cookie of 0 is a grant like another, so it cannot serve as the mark for
// none.
std::optional<std::uint32_t> cookieOf(const DBusConnection::Reply& reply) {
    if (!reply) return std::nullopt;
    guint32 cookie = 0;
    g_variant_get(reply.value.get(), "(u)", &cookie);
    return cookie;
}

// A service that is gone took its inhibitions with it.
bool released(const DBusConnection::Reply& reply) {
    return reply || reply.receiverGone();
}

}  // namespace

IdleSuspendInhibitor::IdleSuspendInhibitor(Buses buses) : buses_(std::move(buses)) {}

IdleSuspendInhibitor::~IdleSuspendInhibitor() {
    // There is no second try here, but login descriptors are closed whatever the services answer.
    for (auto& [id, held] : held_) release(held);
}

std::shared_ptr<DBusConnection> IdleSuspendInhibitor::sessionBus() {
    if (!session_ || session_->isClosed()) session_ = DBusConnection::open(buses_.session);
    return session_;
}

std::shared_ptr<DBusConnection> IdleSuspendInhibitor::systemBus() {
    if (!system_ || system_->isClosed()) system_ = DBusConnection::open(buses_.system);
    return system_;
}

std::optional<std::uint32_t> IdleSuspendInhibitor::createAssertion() {
    Held held;
    if (auto system = systemBus()) {
        auto reply = system->callWithDescriptor(
            LoginSession::service, LoginSession::managerPath, LoginSession::managerInterface, "Inhibit",
            g_variant_new("(ssss)", "idle", std::string(who).c_str(), std::string(why).c_str(), "block"),
            "(h)", inhibitCallTimeout);
        // The login manager's inhibition lasts while this descriptor is open, so closing it is the
        // whole release.
        if (reply && reply.fd >= 0) held.loginFD = reply.fd;
    }
    if (auto session = sessionBus()) {
        // The 0 is the window the request belongs to, here none.
        held.sessionManagerCookie = cookieOf(session->call(
            sessionManagerService, sessionManagerPath, sessionManagerInterface, "Inhibit",
            g_variant_new("(susu)", applicationID, 0u, std::string(why).c_str(), sessionManagerSuspendFlag),
            "(u)", inhibitCallTimeout));
        if (!held.sessionManagerCookie) {
            held.powerManagementCookie = cookieOf(session->call(
                powerManagementService, powerManagementPath, powerManagementInterface, "Inhibit",
                g_variant_new("(ss)", applicationID, std::string(why).c_str()), "(u)", inhibitCallTimeout));
        }
    }
    if (held.loginFD < 0 && !held.sessionManagerCookie && !held.powerManagementCookie) return std::nullopt;
    auto id = ++nextID_;
    held_.emplace(id, held);
    return id;
}

// Clears each part as it is given back, so a repeated call deals only with the rest. If returning
// cookie 7 fails, the descriptor is already closed, 7 stays, the result is false, and the next
// call sends 7 alone.
bool IdleSuspendInhibitor::release(Held& held) {
    if (held.loginFD >= 0) {
        ::close(held.loginFD);
        held.loginFD = -1;
    }
    if (held.sessionManagerCookie) {
        auto session = sessionBus();
        if (session && released(session->call(
                           sessionManagerService, sessionManagerPath, sessionManagerInterface, "Uninhibit",
                           g_variant_new("(u)", *held.sessionManagerCookie), "", inhibitCallTimeout))) {
            held.sessionManagerCookie.reset();
        }
    }
    if (held.powerManagementCookie) {
        auto session = sessionBus();
        // This interface spells the method UnInhibit and the session manager Uninhibit; D-Bus
        // names are case-sensitive.
        if (session && released(session->call(
                           powerManagementService, powerManagementPath, powerManagementInterface, "UnInhibit",
                           g_variant_new("(u)", *held.powerManagementCookie), "", inhibitCallTimeout))) {
            held.powerManagementCookie.reset();
        }
    }
    return !held.sessionManagerCookie && !held.powerManagementCookie;
}

bool IdleSuspendInhibitor::releaseAssertion(std::uint32_t id) {
    auto found = held_.find(id);
    // An unknown id counts as released, so releasing twice succeeds.
    if (found == held_.end()) return true;
    if (!release(found->second)) {
        powerLog.error("stay-reachable assertion release failed");
        return false;
    }
    held_.erase(found);
    return true;
}

}  // namespace velto::host
