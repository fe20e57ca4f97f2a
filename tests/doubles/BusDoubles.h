#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace velto::testing {

// Serves one well-known name on a bus from a GLib loop thread of its own; the base of the two
// doubles below. Their state is read and waited for from the test thread.
class BusDouble {
public:
    virtual ~BusDouble();
    BusDouble(const BusDouble&) = delete;
    BusDouble& operator=(const BusDouble&) = delete;

    // Waits until `condition` holds, asking again after each change; false after `deadline`.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20));

protected:
    BusDouble() = default;
    // Connects, registers the objects (called on the loop thread) and owns `name`.
    void startOn(const std::string& address, const std::string& name, std::function<void(GDBusConnection*)> registerObjects);
    void stopLoop();
    void changed();
    void emit(const char* path, const char* interface, const char* signal, GVariant* parameters);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

// The login manager: Inhibit hands out the write end of a pipe and forgets the inhibitor when
// its holder closes it; ListInhibitors, GetSessionByPID, GetSession and the PrepareForSleep
// signal; one session object with LockedHint and the Lock and Unlock signals.
class Login1Double final : public BusDouble {
public:
    struct Options {
        bool answersSessionByPID = true;   // else NoSessionForPID, as outside a login session
        std::string sessionID = "c1";      // what GetSession answers for (and "auto")
        bool refusesInhibitors = false;
        bool lockedHint = false;
    };
    struct Inhibitor {
        std::string what, who, why, mode;
        friend bool operator==(const Inhibitor&, const Inhibitor&) = default;
    };

    Login1Double(const std::string& address, Options options);
    ~Login1Double() override;

    std::string sessionPath() const;
    // The inhibitors whose descriptors are still open somewhere.
    std::vector<Inhibitor> inhibitors() const;
    std::size_t inhibitorCount(const std::string& what, const std::string& mode) const;

    // Changes LockedHint and announces it with PropertiesChanged.
    void setLockedHint(bool locked);
    void emitLock();
    void emitUnlock();
    void emitPrepareForSleep(bool start);
    // How many LockedHint reads were answered.
    int lockedHintReads() const;

    // Loop thread only.
    void handleMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* lockedHintProperty();
    void inhibitorClosed(int fd);

private:
    Options options_;
    std::map<int, Inhibitor> held_;  // by the read end of each pipe
    int lockedHintReads_ = 0;
};

// org.freedesktop.ScreenSaver on the session bus: Inhibit cookies, UnInhibit and
// SimulateUserActivity.
class ScreenSaverDouble final : public BusDouble {
public:
    explicit ScreenSaverDouble(const std::string& address);
    ~ScreenSaverDouble() override;

    // Cookies handed out and not yet given back.
    std::vector<std::uint32_t> activeCookies() const;
    // SimulateUserActivity calls so far.
    int userActivityCount() const;

    // Loop thread only.
    void handleMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

private:
    std::map<std::uint32_t, std::string> active_;
    std::uint32_t nextCookie_ = 0;
    int userActivity_ = 0;
};

// UPower: the OnBattery property, its changes announced with PropertiesChanged.
class UPowerDouble final : public BusDouble {
public:
    UPowerDouble(const std::string& address, bool onBattery);
    ~UPowerDouble() override;

    void setOnBattery(bool onBattery);

    // Loop thread only.
    GVariant* onBatteryProperty();

private:
    bool onBattery_;
};

// The desktop's file manager: records every ShowItems call, its URIs in order.
class FileManager1Double final : public BusDouble {
public:
    explicit FileManager1Double(const std::string& address);
    ~FileManager1Double() override;

    std::vector<std::vector<std::string>> shownItems() const;

    // Loop thread only.
    void handleMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

private:
    std::vector<std::vector<std::string>> shown_;
};

// Mutter's remote-desktop API as far as an event poster uses it: a display configuration with no
// monitors, sessions that start and stop, and every input call recorded in the order it came.
// While stalled it answers no input call, as a compositor too busy to get to its messages.
class MutterRemoteDesktopDouble final : public BusDouble {
public:
    struct InputCall {
        std::string method;
        std::uint32_t code = 0;  // key code, keysym or button
        bool pressed = false;
    };

    explicit MutterRemoteDesktopDouble(const std::string& address);
    ~MutterRemoteDesktopDouble() override;

    // Holds back the answers to input calls until `resume()`.
    void stall();
    void resume();
    std::vector<InputCall> inputCalls() const;
    int sessionsStarted() const;

    // Loop thread only.
    void handleMethod(const std::string& path, const std::string& method, GVariant* parameters,
                      GDBusMethodInvocation* invocation);
    GVariant* sessionId(const std::string& path);

private:
    void answerHeld();

    GDBusConnection* registered_ = nullptr;  // loop thread
    bool stalled_ = false;
    std::vector<GDBusMethodInvocation*> held_;
    std::vector<InputCall> calls_;
    int sessions_ = 0;
    int started_ = 0;
};

// PackageKit: CreateTransaction hands out one transaction, whose InstallFiles is recorded with
// what each file held at that moment and then ends as `outcome` says. Installs nothing and runs
// nothing.
class PackageKitDouble final : public BusDouble {
public:
    enum class Outcome {
        installs,     // Finished with success
        fails,        // ErrorCode, then Finished with failure
        refuses,      // InstallFiles answered with a D-Bus error
        leavesTheBus,  // the daemon disconnects without Finished
        waits          // Finished only after Cancel, as cancelled
    };
    struct InstallCall {
        std::uint64_t flags = 0;
        std::vector<std::string> files;
        std::vector<std::string> contents;
    };
    static constexpr const char* transactionPath = "/org/freedesktop/PackageKit/Transactions/1";
    static constexpr const char* errorDetails = "The package is not signed by a trusted key";

    PackageKitDouble(const std::string& address, Outcome outcome);
    ~PackageKitDouble() override;

    // Every method called, in order ("CreateTransaction", "InstallFiles", ...).
    std::vector<std::string> calls() const;
    std::vector<InstallCall> installs() const;

    // Loop thread only.
    void handleMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

private:
    Outcome outcome_;
    std::vector<std::string> calls_;
    std::vector<InstallCall> installs_;
};

}  // namespace velto::testing
