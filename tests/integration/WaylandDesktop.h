#pragma once
// What the tests on the headless GNOME desktop of scripts/test share: its bus, the test
// client's log and command fifo, and mutter's monitor layout. The desktop has two virtual
// monitors, Meta-0 1280x720 at the origin and Meta-1 1024x768 beside it, and a full-screen test
// client on Meta-0 that paints itself orange and logs its input.

#include <fcntl.h>
#include <signal.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeltoCore/Capture/CaptureDisplay.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::waylandtest {

using namespace std::chrono_literals;

inline const DesktopRect firstMonitor{0, 0, 1280, 720};
inline const DesktopRect secondMonitor{1280, 0, 1024, 768};

// The client's colour as a video-range luma.
inline constexpr int clientLuma = 155;

inline std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The desktop's session bus; none when scripts/test started no desktop.
inline std::optional<std::string> gnomeBusAddress() { return environment("VELTO_GNOME_BUS"); }
inline DBusBus gnomeBus(const std::string& address) { return DBusBus::at(address, DBusBus::Kind::session); }

// Mutter's process id, as scripts/test recorded it; none without the desktop.
inline std::optional<pid_t> mutterPid() {
    auto text = environment("VELTO_MUTTER_PID");
    if (!text) return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
}

// Mutter stopped (SIGSTOP) from now until `outage` has passed, as a compositor busy at login
// stands still; it continues then, and at the latest when this object goes, whatever the test
// did meanwhile.
class StoppedMutter {
public:
    StoppedMutter(pid_t pid, std::chrono::milliseconds outage) : pid_(pid) {
        stopped_ = kill(pid_, SIGSTOP) == 0;
        if (stopped_) resumer_ = std::thread([this, outage] {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, outage, [this] { return done_; });
            lock.unlock();
            resume();
        });
    }
    ~StoppedMutter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (resumer_.joinable()) resumer_.join();
        resume();
    }
    StoppedMutter(const StoppedMutter&) = delete;
    StoppedMutter& operator=(const StoppedMutter&) = delete;

    bool stopped() const { return stopped_; }
    // Lets mutter go on before the outage has passed.
    void resumeNow() { resume(); }
    // Whether mutter runs again.
    bool resumed() const { return resumed_.load(); }
    std::chrono::steady_clock::time_point resumedAt() const {
        std::lock_guard lock(mutex_);
        return resumedAt_;
    }

private:
    void resume() {
        if (!stopped_ || resumed_.exchange(true)) return;
        kill(pid_, SIGCONT);
        std::lock_guard lock(mutex_);
        resumedAt_ = std::chrono::steady_clock::now();
    }

    pid_t pid_;
    bool stopped_ = false;
    std::atomic<bool> resumed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::chrono::steady_clock::time_point resumedAt_{};
    std::thread resumer_;
};

// Polls `condition` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::nanoseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Keeps every processor busy for the life of this object, as a loaded desktop is: the threads
// that start a capture stream then wake late.
class BusyProcessors {
public:
    BusyProcessors() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t spin = 0;
                while (!done_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~BusyProcessors() {
        done_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyProcessors(const BusyProcessors&) = delete;
    BusyProcessors& operator=(const BusyProcessors&) = delete;

private:
    std::atomic<bool> done_ = false;
    std::vector<std::thread> threads_;
};

// The test client's log from the moment this object was made, and its command fifo.
class ClientLog {
public:
    ClientLog()
        : path_(environment("VELTO_WAYLAND_CLIENT_LOG").value_or("")),
          commands_(environment("VELTO_WAYLAND_CLIENT_COMMANDS").value_or("")) {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        start_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }

    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(start_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    bool has(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    bool waitFor(const std::string& line, std::chrono::nanoseconds limit = 20s) const {
        return eventually([&] { return has(line); }, limit);
    }

    // Lines starting with `prefix`, in order.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) result.push_back(line);
        }
        return result;
    }

    void command(const std::string& line) const {
        int fd = open(commands_.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << "the test client's command fifo cannot be opened";
        std::string text = line + "\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

private:
    std::string path_;
    std::string commands_;
    std::streamoff start_ = 0;
};

inline std::optional<CaptureDisplay> displayAt(const std::vector<CaptureDisplay>& displays, const DesktopRect& bounds) {
    for (const auto& display : displays) {
        if (display.bounds == bounds) return display;
    }
    return std::nullopt;
}

// Applies a monitor layout through mutter's display configuration (temporarily): Meta-0 alone,
// or with Meta-1 beside it.
inline bool applyLayout(const std::string& address, bool withSecond) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    GVariant* state = g_dbus_connection_call_sync(connection, "org.gnome.Mutter.DisplayConfig",
                                                  "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                                  "GetCurrentState", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
    bool applied = false;
    if (state) {
        guint32 serial = 0;
        g_variant_get_child(state, 0, "u", &serial);
        g_variant_unref(state);
        GVariantBuilder monitors;
        g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
        g_variant_builder_add_parsed(&monitors, "(0, 0, 1.0, uint32 0, true, [('Meta-0', '1280x720@60.000', @a{sv} {})])");
        if (withSecond) {
            g_variant_builder_add_parsed(&monitors,
                                         "(1280, 0, 1.0, uint32 0, false, [('Meta-1', '1024x768@60.000', @a{sv} {})])");
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
            "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig",
            g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&monitors),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            applied = true;
            g_variant_unref(reply);
        }
    }
    g_object_unref(connection);
    return applied;
}

// Takes Meta-1 away for the life of this object; puts it back when it goes.
class SecondMonitorRemoved {
public:
    explicit SecondMonitorRemoved(std::string address) : address_(std::move(address)) {
        removed_ = applyLayout(address_, false);
    }
    ~SecondMonitorRemoved() { restore(); }
    SecondMonitorRemoved(const SecondMonitorRemoved&) = delete;
    SecondMonitorRemoved& operator=(const SecondMonitorRemoved&) = delete;

    bool removed() const { return removed_; }
    bool restore() {
        if (!removed_) return true;
        removed_ = !applyLayout(address_, true);
        return !removed_;
    }

private:
    std::string address_;
    bool removed_ = false;
};

}  // namespace velto::host::waylandtest
