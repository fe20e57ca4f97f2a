/*
 * Lets coroutines wait for a state of the Secret Service by joining D-Bus signals, which arrive on
 * a GLib loop thread, with one asio timer per waiter. A wait registers its timer, checks the state
 * and then sleeps; a signal checks the states again and cancels the timers of the waiters whose
 * wish holds. A timer also runs out by itself, so the end of a wait means "look again" and does
 * not prove the state. Both threads reach the waiter list, so mutex_ guards it, and no bus call is
 * made while it is held.
 */
#include "VeltoHost/Platform/SecretService/SecretServiceUnlockWatch.h"

#include <gio/gio.h>

#include <optional>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::host {

namespace asio = boost::asio;

namespace {

constexpr const char* secretsName = "org.freedesktop.secrets";
constexpr int unlockCallTimeoutMs = 1000;

// A call that never starts a Secret Service that is not running: that would start a locked one.
GVariant* callWithoutStarting(GDBusConnection* connection, const char* path, const char* interface,
                              const char* method, GVariant* parameters, const char* replyType) {
    // No GError is asked for, so a failure of any kind gives null: no service running, no answer
    // within the timeout, or a reply of another type than replyType. A non-null reply belongs to
    // the caller, who must unref it.
    return g_dbus_connection_call_sync(connection, secretsName, path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       unlockCallTimeoutMs, nullptr, nullptr);
}

// `data` is the address of the watch's onChange_, so the watch must outlive the subscription.
void keyringsChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

std::shared_ptr<SecretServiceUnlockWatch> SecretServiceUnlockWatch::make(asio::any_io_executor executor, DBusBus bus) {
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<SecretServiceUnlockWatch>(new SecretServiceUnlockWatch(std::move(executor), std::move(bus)));
}

SecretServiceUnlockWatch::SecretServiceUnlockWatch(asio::any_io_executor executor, DBusBus bus)
    : executor_(std::move(executor)), bus_(std::move(bus)), connection_(DBusConnection::open(bus_)) {}

// Stopped in the body, while all members still exist: the loop's callbacks use onChange_, mutex_
// and waiters_, which are declared after loop_ and so would be destroyed before it.
SecretServiceUnlockWatch::~SecretServiceUnlockWatch() { loop_.stop(); }

std::optional<std::string> SecretServiceUnlockWatch::defaultCollectionPath() const {
    if (!connection_) return std::nullopt;
    GVariant* alias = callWithoutStarting(connection_->get(), "/org/freedesktop/secrets",
                                          "org.freedesktop.Secret.Service", "ReadAlias",
                                          g_variant_new("(s)", "default"), "(o)");
    if (!alias) return std::nullopt;
    const gchar* path = nullptr;
    // "&o" lends a pointer into the reply instead of copying, so the path is copied to a string
    // before the unref.
    g_variant_get(alias, "(&o)", &path);
    std::string found = path ? path : "/";
    g_variant_unref(alias);
    return found;
}

bool SecretServiceUnlockWatch::hasDefaultCollection() const {
    auto path = defaultCollectionPath();
    return path && *path != "/";
}

bool SecretServiceUnlockWatch::defaultCollectionLocked() const {
    auto path = defaultCollectionPath();
    if (!path || *path == "/") return false;
    bool locked = false;
    GVariant* reply = callWithoutStarting(connection_->get(), path->c_str(), "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (reply) {
        GVariant* value = nullptr;
        // Unpacking "v" gives a new reference to the inner value, which needs its own unref
        // besides the reply's.
        g_variant_get(reply, "(v)", &value);
        // The "(v)" reply type says nothing about what is inside, so the type is checked before
        // the value is read as a boolean.
        locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    return locked;
}

bool SecretServiceUnlockWatch::serviceRuns() const {
    if (!connection_) return false;
    // This asks the bus itself who owns the name and does not address the Secret Service, so it
    // starts nothing even without the no-auto-start flag.
    GVariant* reply = g_dbus_connection_call_sync(connection_->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", secretsName),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, unlockCallTimeoutMs,
                                                  nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool SecretServiceUnlockWatch::holds(Want want) const {
    switch (want) {
        case Want::service: return serviceRuns();
        case Want::defaultCollection: return hasDefaultCollection();
        case Want::unlock: break;
    }
    // "Not locked" also covers no service and no default collection: a wait for the unlock then
    // returns at once, and the caller's next read meets the real reason.
    return !defaultCollectionLocked();
}

void SecretServiceUnlockWatch::startWatching() {
    {
        std::lock_guard guard(mutex_);
        if (watching_ || !connection_) return;
        // Set under the lock before the loop starts, so that of two waits beginning together just
        // one subscribes. Without a connection it stays false and the waits rest on their timers.
        watching_ = true;
    }
    // Subscribed on the loop's own thread, where the signals then arrive.
    loop_.start(
        [this] {
            auto* connection = connection_->get();
            auto subscribe = [&](const char* sender, const char* interface, const char* member, const char* path,
                                 const char* arg0) {
                subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                    connection, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE, keyringsChanged,
                    &onChange_, nullptr));
            };
            // Collections locked, unlocked, made or removed; the service itself coming or going.
            subscribe(secretsName, "org.freedesktop.Secret.Service", nullptr, nullptr, nullptr);
            // The last argument filters on the signal's first string, here the interface whose
            // properties changed, so that changes on other interfaces do not come through.
            subscribe(secretsName, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
                      "org.freedesktop.Secret.Collection");
            // The first string of NameOwnerChanged is the name concerned; without this filter each
            // program joining or leaving the bus would set off a check.
            subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                      secretsName);
        },
        [this] {
            for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_->get(), id);
            subscriptions_.clear();
        },
        nullptr);
}

void SecretServiceUnlockWatch::changed() {
    // Each state is read once, and only when someone waits for it.
    std::optional<bool> known[3];
    // The enum value is the index into `known`, so a new Want needs a larger array. With three
    // waiters for the unlock and one for the service, two states are read, not four.
    wakeWaiters([&](Want want) {
        auto& state = known[static_cast<int>(want)];
        if (!state) state = holds(want);
        return *state;
    });
}

void SecretServiceUnlockWatch::wakeWaiters(const std::function<bool(Want)>& met) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard guard(mutex_);
        // Taking the whole list lets new waiters register during the checks. They land in the
        // emptied list, check the state themselves, and are joined by those put back below.
        waiters.swap(waiters_);
    }
    // Asked without the lock: the checks are bus calls.
    std::vector<Waiter> woken, staying;
    for (auto& waiter : waiters) {
        if (waiter.timer.expired()) continue;  // gone past its recheck
        (!met || met(waiter.want) ? woken : staying).push_back(std::move(waiter));
    }
    if (!staying.empty()) {
        std::lock_guard guard(mutex_);
        waiters_.insert(waiters_.end(), staying.begin(), staying.end());
    }
    // Asio timers may not be used from two threads at once, and this may run on the loop thread,
    // so the cancelling is posted to the waiters' executor. The handler holds weak pointers and
    // not `this`, so it may run after the watch is gone.
    asio::post(executor_, [woken = std::move(woken)] {
        for (const auto& waiter : woken) {
            if (auto timer = waiter.timer.lock()) timer->cancel();
        }
    });
}

// The bus subscriptions are left as they are; just the present waiters are let go.
void SecretServiceUnlockWatch::stop() { wakeWaiters(); }

asio::awaitable<void> SecretServiceUnlockWatch::untilUnlocked() { return until(Want::unlock); }

asio::awaitable<void> SecretServiceUnlockWatch::untilServiceRuns() { return until(Want::service); }

asio::awaitable<void> SecretServiceUnlockWatch::untilDefaultCollection() { return until(Want::defaultCollection); }

asio::awaitable<void> SecretServiceUnlockWatch::until(Want want) {
    startWatching();
    // The coroutine holds the one lasting reference to the timer, so its entry in waiters_ expires
    // when the wait ends. The interval counts from here, including the time the check below takes.
    auto timer = std::make_shared<asio::steady_timer>(
        executor_, want == Want::defaultCollection ? defaultCollectionRecheckInterval : recheckInterval);
    {
        std::lock_guard guard(mutex_);
        waiters_.push_back({want, timer});
    }
    // Read after the waiter is known, so that a change in between still wakes it.
    if (holds(want)) co_return;
    boost::system::error_code ignored;
    // A cancel completes the wait with an error; redirecting it makes waking and running out end
    // alike, without an exception.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace velto::host
