#include "VeltoHost/Platform/Login/LoginSession.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

namespace velto::host {

LoginSession::LoginSession(DBusBus systemBus) : bus_(std::move(systemBus)) {}

LoginSession& LoginSession::system() {
    static LoginSession instance;
    return instance;
}

SessionLock LoginSession::systemLocked() {
    switch (system().lockState()) {
    case LoginLockState::unlocked: return SessionLock::State::unlocked;
    case LoginLockState::locked: return SessionLock::State::locked;
    case LoginLockState::unknown: break;
    }
    return SessionLock::State::unknown;
}

std::shared_ptr<DBusConnection> LoginSession::connection(std::string* error) {
    {
        std::lock_guard lock(mutex_);
        if (connection_ && !connection_->isClosed()) return connection_;
    }
    auto opened = DBusConnection::open(bus_, error);
    std::lock_guard lock(mutex_);
    if (opened) connection_ = opened;
    return opened;
}

std::optional<std::string> LoginSession::sessionPath() {
    {
        std::lock_guard lock(mutex_);
        if (sessionPath_) return sessionPath_;
    }
    auto bus = connection();
    if (!bus) return std::nullopt;
    auto pathOf = [](const DBusConnection::Reply& reply) -> std::optional<std::string> {
        if (!reply) return std::nullopt;
        const gchar* path = nullptr;
        g_variant_get(reply.value.get(), "(&o)", &path);
        return std::string(path);
    };
    auto found = pathOf(bus->call(service, managerPath, managerInterface, "GetSessionByPID",
                                  g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)", callTimeout));
    if (!found) {
        if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
            found = pathOf(
                bus->call(service, managerPath, managerInterface, "GetSession", g_variant_new("(s)", id), "(o)", callTimeout));
        }
    }
    if (!found) {
        found = pathOf(
            bus->call(service, managerPath, managerInterface, "GetSession", g_variant_new("(s)", "auto"), "(o)", callTimeout));
    }
    if (found) {
        std::lock_guard lock(mutex_);
        sessionPath_ = found;
    }
    return found;
}

LoginLockState LoginSession::lockState() {
    auto path = sessionPath();
    if (!path) return LoginLockState::unknown;
    auto bus = connection();
    if (!bus) return LoginLockState::unknown;
    auto reply = bus->property(service, *path, sessionInterface, "LockedHint", callTimeout);
    if (!reply || !g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        // The session may have ended and its path with it; look it up again next time.
        std::lock_guard lock(mutex_);
        sessionPath_.reset();
        return LoginLockState::unknown;
    }
    return g_variant_get_boolean(reply.value.get()) ? LoginLockState::locked : LoginLockState::unlocked;
}

int LoginSession::inhibit(std::string_view what, std::string_view who, std::string_view why, std::string_view mode,
                          std::string* error) {
    auto bus = connection(error);
    if (!bus) return -1;
    auto reply = bus->callWithDescriptor(service, managerPath, managerInterface, "Inhibit",
                                         g_variant_new("(ssss)", std::string(what).c_str(), std::string(who).c_str(),
                                                       std::string(why).c_str(), std::string(mode).c_str()),
                                         "(h)", callTimeout);
    if (!reply) {
        if (error) *error = reply.error;
        return -1;
    }
    return reply.fd;
}

}  // namespace velto::host
