/*
 * Turns mutter's MonitorsChanged signal into calls to the registered relays. The first
 * registration opens a bus connection and starts a loop thread; each signal makes that thread list
 * the monitors again, compare them with the previous list and forward to a copy of the relays. The
 * registrar's mutex_ guards relays_ and watch_, Watch::mutex guards the copy, and where both are
 * held mutex_ is taken first. Removing the last relay, or destroying the registrar, stops the
 * loop.
 */
#include "VeltoHost/Platform/Mutter/MutterDisplayReconfigurationRegistrar.h"

#include <gio/gio.h>

#include <algorithm>
#include <optional>

#include "VeltoHost/Platform/DBus/GLibLoopThread.h"
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

struct MutterDisplayReconfigurationRegistrar::Watch {
    std::shared_ptr<DBusConnection> bus;
    GLibLoopThread loop;
    guint subscription = 0;
    std::optional<std::vector<MutterMonitor>> known;  // loop thread only

    std::mutex mutex;
    std::vector<std::shared_ptr<ReconfigurationRelay>> relays;  // a copy, under mutex

    // A failed listing clears `known` and still reaches the relays, and so does the next one that
    // succeeds; only a successful listing equal to a successful one before it is dropped.
    void changed() {
        auto now = MutterMonitorDirectory::list(*bus);
        if (now && known && *now == *known) return;
        known = std::move(now);
        std::vector<std::shared_ptr<ReconfigurationRelay>> targets;
        {
            // Copied so that this mutex is not held while relays run: a relay that registers or
            // unregisters takes it too.
            std::lock_guard lock(mutex);
            targets = relays;
        }
        for (const auto& relay : targets) {
            if (relay->forward) relay->forward();
        }
    }

    static void signalArrived(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer self) {
        static_cast<Watch*>(self)->changed();
    }

    // The loop keeps its watch alive, so that a relay may end the watch it runs on.
    void start(const std::shared_ptr<Watch>& self) {
        loop.start(
            [this] {
                subscription = g_dbus_connection_signal_subscribe(
                    bus->get(), displayConfigService, "org.gnome.Mutter.DisplayConfig", "MonitorsChanged",
                    "/org/gnome/Mutter/DisplayConfig", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signalArrived, this, nullptr);
                // Read after subscribing, so that no change falls between the two.
                known = MutterMonitorDirectory::list(*bus);
            },
            [this] { g_dbus_connection_signal_unsubscribe(bus->get(), subscription); }, self);
    }
};

MutterDisplayReconfigurationRegistrar::MutterDisplayReconfigurationRegistrar(DBusBus bus) : bus_(std::move(bus)) {}

MutterDisplayReconfigurationRegistrar::~MutterDisplayReconfigurationRegistrar() {
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(mutex_);
        relays_.clear();
        watch = std::move(watch_);
    }
    if (watch) watch->loop.stop();
}

int MutterDisplayReconfigurationRegistrar::registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) {
    std::lock_guard lock(mutex_);
    if (!watch_) {
        auto watch = std::make_shared<Watch>();
        watch->bus = DBusConnection::open(bus_);
        // A failed open leaves watch_ empty and the relay unstored, so a later call tries again.
        if (!watch->bus) return busUnavailable;
        watch->start(watch);
        watch_ = std::move(watch);
    }
    relays_.push_back(relay);
    std::lock_guard relaysLock(watch_->mutex);
    watch_->relays = relays_;
    return 0;
}

int MutterDisplayReconfigurationRegistrar::unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) {
    std::shared_ptr<Watch> ending;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(relays_.begin(), relays_.end(), relay);
        if (found == relays_.end()) return notRegistered;
        // Removes one entry: a relay registered twice stays until it is unregistered twice.
        relays_.erase(found);
        {
            std::lock_guard relaysLock(watch_->mutex);
            watch_->relays = relays_;
        }
        // watch_ becomes null when the last relay goes, and a later registration starts a fresh
        // Watch.
        if (relays_.empty()) ending = std::move(watch_);
    }
    // Outside the lock: a relay running now may be waiting to register or unregister.
    if (ending) ending->loop.stop();
    return 0;
}

}  // namespace velto::host::mutter
