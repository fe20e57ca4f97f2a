/*
 * Listens for RandR events on one process-wide thread and passes real changes of the monitor list
 * on to the registered relays. The registrar itself holds no state; its methods go to the shared
 * watcher, where the first add starts the thread and removing the last relay stops it. The thread
 * compares each new list with the last one it saw and calls the relays itself, so `forward` runs
 * on the watcher's thread.
 */
#include "VeltoHost/Platform/X11/RandRDisplayReconfigurationRegistrar.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"

namespace velto::host {

namespace {

// The listening thread and its relays. Relays are held strongly while registered: the owner
// keeps its own reference too, and removal drops ours.
class DisplayChangeWatcher {
public:
    static DisplayChangeWatcher& shared() {
        static DisplayChangeWatcher* instance = new DisplayChangeWatcher();  // outlives static teardown
        return *instance;
    }

    int add(const std::shared_ptr<ReconfigurationRelay>& relay) {
        std::lock_guard serial(registrationLock_);
        if (!thread_.joinable()) {
            // Started before the relay is stored, so a failed start returns its status and leaves
            // nothing registered.
            int status = startThread();
            if (status != 0) return status;
        }
        std::lock_guard lock(relaysLock_);
        relays_.push_back(relay);
        return 0;
    }

    int remove(const std::shared_ptr<ReconfigurationRelay>& relay) {
        std::lock_guard serial(registrationLock_);
        bool empty = false;
        {
            std::lock_guard lock(relaysLock_);
            // Matched by pointer. A relay added twice has two entries, and each removal takes out
            // one.
            auto found = std::find(relays_.begin(), relays_.end(), relay);
            if (found == relays_.end()) return RandRDisplayReconfigurationRegistrar::notRegistered;
            relays_.erase(found);
            empty = relays_.empty();
        }
        // The join happens after relaysLock_ is released, because run takes that lock to copy the
        // relays and would otherwise never finish. A relay that removes itself from within
        // `forward` is on the watcher's thread, which cannot join itself; the thread then keeps
        // running and the next add uses it.
        if (empty && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) stopThread();
        return 0;
    }

private:
    int startThread() {
        auto connection = X11Connection::open();
        if (!connection) return RandRDisplayReconfigurationRegistrar::displayUnavailable;
        Display* display = connection->display();
        int errorBase = 0;
        if (!XRRQueryExtension(display, &eventBase_, &errorBase)) return RandRDisplayReconfigurationRegistrar::randrUnavailable;
        auto monitors = X11MonitorDirectory::list(display);
        if (!monitors) return RandRDisplayReconfigurationRegistrar::randrUnavailable;
        XRRSelectInput(display, DefaultRootWindow(display),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XFlush(display);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return RandRDisplayReconfigurationRegistrar::displayUnavailable;
        // An earlier stopThread left this true, and run would return at once.
        stopping_ = false;
        // The thread takes over the connection and the first monitor list, against which the first
        // event is compared.
        thread_ = std::thread([this, connection = std::shared_ptr<X11Connection>(std::move(connection)),
                               last = std::move(*monitors)]() mutable { run(*connection, std::move(last)); });
        return 0;
    }

    void stopThread() {
        stopping_ = true;
        std::uint64_t one = 1;
        // Wakes a poll that waits without a timeout; an eventfd takes writes of exactly eight
        // bytes. The flag set before it ends the loop when run is busy with X events instead of
        // waiting.
        [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
        thread_.join();
        close(wake_);
        wake_ = -1;
    }

    void run(X11Connection& connection, std::vector<CaptureDisplay> last) {
        Display* display = connection.display();
        while (!stopping_) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
            // Events that Xlib has already read into its queue no longer make the socket readable,
            // so waiting is right only when none are pending.
            if (XPending(display) == 0) {
                if (poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents & POLLIN) break;
            }
            bool sawRandR = false;
            while (!connection.isLost() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == eventBase_ + RRScreenChangeNotify || event.type == eventBase_ + RRNotify) {
                    // Brings the screen size that Xlib keeps for this connection up to date.
                    XRRUpdateConfiguration(&event);
                    sawRandR = true;
                }
            }
            if (connection.isLost()) {
                captureLog().error("display change watcher lost its X connection");
                break;
            }
            if (!sawRandR) continue;
            auto now = X11MonitorDirectory::list(display);
            // One change can send several notifications, and some leave the monitors as they were;
            // only a list that differs is passed on. An unreadable list keeps the old one for the
            // next comparison.
            if (!now || *now == last) continue;
            last = std::move(*now);
            std::vector<std::shared_ptr<ReconfigurationRelay>> relays;
            {
                // Copied so that `forward` runs without the lock, which remove takes too. A relay
                // removed in the meantime can still get this call, and the copy keeps it alive for
                // it.
                std::lock_guard lock(relaysLock_);
                relays = relays_;
            }
            for (const auto& relay : relays) {
                if (relay->forward) relay->forward();
            }
        }
    }

    // Serialises add and remove together with the thread's start and stop; taken before
    // relaysLock_.
    std::mutex registrationLock_;
    std::mutex relaysLock_;
    std::vector<std::shared_ptr<ReconfigurationRelay>> relays_;
    std::thread thread_;
    std::atomic<bool> stopping_ = false;
    int wake_ = -1;
    int eventBase_ = 0;
};

}  // namespace

int RandRDisplayReconfigurationRegistrar::registerRelay(const std::shared_ptr<ReconfigurationRelay>& relay) {
    return DisplayChangeWatcher::shared().add(relay);
}

int RandRDisplayReconfigurationRegistrar::unregisterRelay(const std::shared_ptr<ReconfigurationRelay>& relay) {
    return DisplayChangeWatcher::shared().remove(relay);
}

}  // namespace velto::host
