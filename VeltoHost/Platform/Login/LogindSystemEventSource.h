#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/System/HostSystemEventSource.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace velto::host {

// The host's system events from the login manager: PrepareForSleep (sleep and wake) and this
// process's session (Lock, Unlock and changes of LockedHint). While started it holds a "sleep"
// delay inhibitor, so the system waits for the sleep handlers: the inhibitor is given back
// once every copy of the event's completion is gone, and taken again on wake. Signals are
// accepted only from the login manager. The handler runs on the source's own GLib thread.
// `start` and `stop` belong to the main thread.
class LogindSystemEventSource final : public HostSystemEventSource {
public:
    static constexpr std::string_view inhibitorWho = "Morrowglint";
    static constexpr std::string_view inhibitorWhy = "Remote sessions end their curtain and tell their clients";

    explicit LogindSystemEventSource(DBusBus systemBus = DBusBus::system());
    ~LogindSystemEventSource() override;

    void start(Handler handler) override;
    void stop() override;

    // Whether the source holds its sleep delay inhibitor right now (not handed to a handler).
    bool holdsSleepDelay() const;

private:
    struct Run;
    std::shared_ptr<Run> run_;
    DBusBus bus_;
};

}  // namespace velto::host
