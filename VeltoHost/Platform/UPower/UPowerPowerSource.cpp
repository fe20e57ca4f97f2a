/*
 * Asks UPower over D-Bus whether the computer runs on battery, and watches for changes of its
 * properties. isOnAC keeps its connection between calls and opens it again once closed, while
 * observe opens one for the notification it returns. That notification subscribes on a GLib loop
 * thread and calls `changed` there without the new value, so the receiver has to ask for the state
 * again.
 */
#include "VeltoHost/Platform/UPower/UPowerPowerSource.h"

#include <gio/gio.h>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/DBus/GLibLoopThread.h"

namespace velto::host {

namespace {

std::optional<bool> onBattery(const DBusConnection& connection) {
    auto reply = connection.property(UPowerPowerSource::service, UPowerPowerSource::path, UPowerPowerSource::interface,
                                     "OnBattery", UPowerPowerSource::callTimeout);
    // A failed call and a reply of another type both give nullopt, so callers can tell no answer
    // from "not on battery".
    if (!reply || !g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(reply.value.get()) != FALSE;
}

// UPower's property changes, from a GLib loop thread of its own, until dropped.
class UPowerNotification final : public PowerSourceNotification {
public:
    UPowerNotification(std::shared_ptr<DBusConnection> bus, std::function<void()> changed)
        : state_(std::make_shared<State>()) {
        state_->bus = std::move(bus);
        state_->changed = std::move(changed);
        State* state = state_.get();
        // Started last: subscribe and arrived use `bus` and `changed` on the loop's thread, so
        // both must be set by now.
        state_->loop.start([state] { state->subscribe(); }, [state] { state->unsubscribe(); }, state_);
    }
    ~UPowerNotification() override { state_->loop.stop(); }

private:
    struct State {
        std::shared_ptr<DBusConnection> bus;
        std::function<void()> changed;
        GLibLoopThread loop;
        guint subscription = 0;

        static void arrived(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            gpointer self) {
            static_cast<State*>(self)->changed();
        }
        void subscribe() {
            // GDBus delivers a signal in the thread-default main context of the thread that
            // subscribed, so this has to run on the loop's thread. `this` is passed unowned: State
            // must outlive the subscription.
            subscription = g_dbus_connection_signal_subscribe(bus->get(), UPowerPowerSource::service,
                                                              "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                                              UPowerPowerSource::path, UPowerPowerSource::interface,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, arrived, this, nullptr);
        }
        void unsubscribe() {
            if (subscription) g_dbus_connection_signal_unsubscribe(bus->get(), subscription);
            subscription = 0;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace

bool UPowerPowerSource::isOnAC() {
    if (!connection_ || connection_->isClosed()) connection_ = DBusConnection::open(bus_);
    if (!connection_) return false;
    auto battery = onBattery(*connection_);
    return battery.has_value() && !*battery;
}

std::unique_ptr<PowerSourceNotification> UPowerPowerSource::observe(std::function<void()> changed) {
    std::string error;
    auto bus = DBusConnection::open(bus_, &error);
    if (!bus) {
        powerLog.error("power source changes cannot be observed: " + error);
        return nullptr;
    }
    // Tests for an answer, not its value: an optional holding false passes, and only nullopt is
    // refused.
    if (!onBattery(*bus)) {
        powerLog.error("power source changes cannot be observed: UPower does not answer");
        return nullptr;
    }
    return std::make_unique<UPowerNotification>(std::move(bus), std::move(changed));
}

}  // namespace velto::host
