#include "VeltoHost/Platform/Login/LogindSystemEventSource.h"

#include <gio/gio.h>
#include <unistd.h>

#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/DBus/GLibLoopThread.h"
#include "VeltoHost/Platform/Login/LoginSession.h"

namespace velto::host {

namespace {

const Log serviceLog(logsubsystem::host, "service");

// Closes a sleep delay inhibitor when the last holder lets go.
struct DelayInhibitor {
    int fd;
    explicit DelayInhibitor(int descriptor) : fd(descriptor) {}
    ~DelayInhibitor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// One observation, from start to stop: a GLib loop thread with its subscriptions.
struct LogindSystemEventSource::Run {
    Handler handler;
    std::unique_ptr<LoginSession> login;
    std::shared_ptr<DBusConnection> bus;
    GLibLoopThread loop;
    std::vector<guint> subscriptions;
    mutable std::mutex mutex;       // guards delay only
    int delay = -1;                 // the held sleep delay inhibitor
    std::optional<bool> lastLocked;  // loop thread only

    ~Run() {
        if (delay >= 0) close(delay);
    }

    void takeDelay() {
        {
            std::lock_guard lock(mutex);
            if (delay >= 0) return;
        }
        std::string error;
        int fd = login->inhibit("sleep", inhibitorWho, inhibitorWhy, "delay", &error);
        if (fd < 0) {
            serviceLog.notice("sleep delay inhibitor refused: " + error);
            return;
        }
        std::lock_guard lock(mutex);
        delay = fd;
    }

    SystemEventCompletion handOverDelay() {
        std::lock_guard lock(mutex);
        if (delay < 0) return {};
        auto hold = std::make_shared<DelayInhibitor>(delay);
        delay = -1;
        return SystemEventCompletion(std::move(hold));
    }

    void deliver(HostSystemEvent event, SystemEventCompletion completion = {}) {
        if (handler) handler(event, std::move(completion));
    }

    void lockChanged(bool locked) {
        if (lastLocked == locked) return;
        lastLocked = locked;
        deliver(locked ? HostSystemEvent::screenLocked : HostSystemEvent::screenUnlocked);
    }

    void onSignal(const std::string& interface, const std::string& signal, GVariant* parameters) {
        if (interface == "org.freedesktop.login1.Manager" && signal == "PrepareForSleep") {
            gboolean start = FALSE;
            g_variant_get(parameters, "(b)", &start);
            if (start) {
                deliver(HostSystemEvent::willSleep, handOverDelay());
            } else {
                takeDelay();
                deliver(HostSystemEvent::didWake);
            }
        } else if (interface == "org.freedesktop.login1.Session" && signal == "Lock") {
            lockChanged(true);
        } else if (interface == "org.freedesktop.login1.Session" && signal == "Unlock") {
            lockChanged(false);
        } else if (interface == "org.freedesktop.DBus.Properties" && signal == "PropertiesChanged") {
            const gchar* changedInterface = nullptr;
            GVariant* changed = nullptr;
            g_variant_get(parameters, "(&s@a{sv}@as)", &changedInterface, &changed, nullptr);
            if (std::string(changedInterface) == "org.freedesktop.login1.Session") {
                gboolean locked = FALSE;
                if (g_variant_lookup(changed, "LockedHint", "b", &locked)) lockChanged(locked);
            }
            g_variant_unref(changed);
        }
    }

    static void signalArrived(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
                              GVariant* parameters, gpointer self) {
        static_cast<Run*>(self)->onSignal(interface, signal, parameters);
    }

    void subscribe(const char* interface, const char* member, const char* path) {
        subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus->get(), std::string(LoginSession::service).c_str(), interface, member, path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, signalArrived, this, nullptr));
    }

    // Loop thread: subscribes before anything is read, so no change falls between the two.
    void setUp() {
        std::string error;
        bus = login->connection(&error);
        if (!bus) {
            serviceLog.notice("system events unavailable: " + error);
            return;
        }
        subscribe("org.freedesktop.login1.Manager", "PrepareForSleep", std::string(LoginSession::managerPath).c_str());
        takeDelay();
        auto session = login->sessionPath();
        if (!session) {
            serviceLog.notice("screen lock events unavailable: no login session found for this process");
            return;
        }
        subscribe("org.freedesktop.login1.Session", "Lock", session->c_str());
        subscribe("org.freedesktop.login1.Session", "Unlock", session->c_str());
        subscribe("org.freedesktop.DBus.Properties", "PropertiesChanged", session->c_str());
        auto state = login->lockState();
        if (state != LoginLockState::unknown) lastLocked = state == LoginLockState::locked;
    }

    void tearDown() {
        if (bus) {
            for (auto id : subscriptions) g_dbus_connection_signal_unsubscribe(bus->get(), id);
        }
        subscriptions.clear();
        bus.reset();
        login.reset();
    }
};

LogindSystemEventSource::LogindSystemEventSource(DBusBus systemBus) : bus_(std::move(systemBus)) {}

LogindSystemEventSource::~LogindSystemEventSource() { stop(); }

void LogindSystemEventSource::start(Handler handler) {
    stop();
    auto run = std::make_shared<Run>();
    run->handler = std::move(handler);
    run->login = std::make_unique<LoginSession>(bus_);
    // The thread keeps its run alive, so a stop from inside the handler can let it finish alone.
    Run* running = run.get();
    running->loop.start([running] { running->setUp(); }, [running] { running->tearDown(); }, run);
    run_ = std::move(run);
}

void LogindSystemEventSource::stop() {
    // From the run's own handler the loop ends once the handler returns.
    if (auto run = std::move(run_)) run->loop.stop();
}

bool LogindSystemEventSource::holdsSleepDelay() const {
    if (!run_) return false;
    std::lock_guard lock(run_->mutex);
    return run_->delay >= 0;
}

}  // namespace velto::host
