/*
 * Runs one mutter remote-desktop session over D-Bus, with a screen cast tied to it when connectors
 * are given. open() connects, subscribes to signals on a loop thread, then makes the setup calls
 * from the caller's thread and waits until the signals have brought a PipeWire node for each
 * stream. After that, input and clipboard calls go out on the session's path, while signals from
 * mutter reach the owner through the handlers in the options. Paths, streams and the closed flags
 * are shared by both threads under one mutex. The destructor stops the session, then the loop.
 */
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/DBus/GLibLoopThread.h"

namespace velto::host::mutter {

namespace {

constexpr const char* remoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* remoteDesktopInterface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* remoteDesktopSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* screenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* screenCastInterface = "org.gnome.Mutter.ScreenCast";
constexpr const char* screenCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* screenCastStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

// Clipboard calls are small; a stuck compositor must not hold the session long.
constexpr auto sessionCallTimeout = std::chrono::milliseconds(500);

// Built on first use, which C++ makes safe from several threads at once.
const Log& mutterLog() {
    static const Log instance(logsubsystem::host, "mutter");
    return instance;
}

}  // namespace

// What the caller's thread and the loop's thread share. The options and the bus are set before the
// loop starts and not changed afterwards, so both threads read them without the lock.
struct MutterRemoteDesktopSession::State {
    Options options;
    std::shared_ptr<DBusConnection> bus;
    GLibLoopThread loop;
    std::vector<guint> subscriptions;  // loop thread only

    mutable std::mutex mutex;
    // Set while the session is set up; other sessions' signals may come in meanwhile.
    std::string sessionPath;
    std::string screenCastSessionPath;

    std::condition_variable changed;
    std::vector<Stream> streams;  // node ids filled in under mutex
    // Set when mutter ends the session. closedReported is separate because tearDown() sets it
    // alone, to keep the handler quiet for a session mutter did not close.
    bool closed = false;
    bool closedReported = false;

    // Calls the owner's handler at most once, however often it runs. The handler is called without
    // the lock, because it may call isClosed() or destroy the session, and both take the mutex.
    void reportClosed() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            closed = true;
            if (!closedReported) {
                closedReported = true;
                handler = options.onClosed;
            }
        }
        // Wakes setUp(), so that a session closed during its start fails at once and not after the
        // full timeout.
        changed.notify_all();
        if (handler) handler();
    }

    void onSignal(const char* path, const char* interface, const char* member, GVariant* parameters) {
        const std::string_view iface(interface), name(member);
        std::string sessionPath, screenCastSessionPath;
        {
            // Copies the paths, since setUp() may be writing them on the other thread, and so that
            // no handler below runs with the mutex held.
            std::lock_guard lock(mutex);
            sessionPath = this->sessionPath;
            screenCastSessionPath = this->screenCastSessionPath;
        }
        if (iface == "org.gnome.Mutter.DisplayConfig" && name == "MonitorsChanged") {
            if (options.onMonitorsChanged) options.onMonitorsChanged();
        } else if (iface == screenCastStreamInterface && name == "PipeWireStreamAdded") {
            guint32 node = 0;
            g_variant_get(parameters, "(u)", &node);
            {
                std::lock_guard lock(mutex);
                for (auto& stream : streams) {
                    // The subscription also delivers streams of other sessions; their paths match
                    // no entry here and are passed over.
                    if (stream.path == path) stream.nodeId = node;
                }
            }
            changed.notify_all();
        } else if (name == "Closed" && ((iface == remoteDesktopSessionInterface && sessionPath == path) ||
                                        (iface == screenCastSessionInterface && screenCastSessionPath == path))) {
            reportClosed();
        } else if (iface == remoteDesktopSessionInterface && sessionPath == path && name == "SelectionOwnerChanged") {
            // The @ format yields a reference of our own, released at the end of this branch. If
            // session-is-owner is missing, the lookup leaves ownedHere at FALSE.
            GVariant* options = nullptr;
            g_variant_get(parameters, "(@a{sv})", &options);
            gboolean ownedHere = FALSE;
            g_variant_lookup(options, "session-is-owner", "b", &ownedHere);
            // Mutter wraps the list in a tuple; a bare list is taken as well.
            std::vector<std::string> mimeTypes;
            if (GVariant* types = g_variant_lookup_value(options, "mime-types", nullptr)) {
                // Both cases give a new reference: the tuple's first child, or the value itself
                // once more. That is why list and types are each released below.
                GVariant* list = g_variant_is_of_type(types, G_VARIANT_TYPE("(as)")) ? g_variant_get_child_value(types, 0)
                                                                                     : g_variant_ref(types);
                if (g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
                    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
                        const gchar* type = nullptr;
                        // The &s format borrows the text from the list, so it is copied into the
                        // vector before the list is released.
                        g_variant_get_child(list, i, "&s", &type);
                        mimeTypes.emplace_back(type);
                    }
                }
                g_variant_unref(list);
                g_variant_unref(types);
            }
            g_variant_unref(options);
            if (this->options.onSelectionOwnerChanged) {
                this->options.onSelectionOwnerChanged(ownedHere, std::move(mimeTypes));
            }
        } else if (iface == remoteDesktopSessionInterface && sessionPath == path && name == "SelectionTransfer") {
            const gchar* mimeType = nullptr;
            guint32 serial = 0;
            // The type's text is borrowed from the parameters and lasts only as long as they do.
            // The serial names this transfer in the later selectionWrite() and
            // selectionWriteDone().
            g_variant_get(parameters, "(&su)", &mimeType, &serial);
            if (options.onSelectionTransfer) options.onSelectionTransfer(mimeType, serial);
        }
    }

    static void signalArrived(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                              const gchar* member, GVariant* parameters, gpointer self) {
        static_cast<State*>(self)->onSignal(path, interface, member, parameters);
    }

    // Loop thread, before any object exists, so that no signal falls between creation and
    // subscription. Signals are matched by sender and interface; paths are checked above.
    void subscribe() {
        auto add = [&](const char* sender, const char* interface) {
            subscriptions.push_back(g_dbus_connection_signal_subscribe(bus->get(), sender, interface, nullptr, nullptr,
                                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signalArrived,
                                                                       this, nullptr));
        };
        add(remoteDesktopService, remoteDesktopSessionInterface);
        add(screenCastService, screenCastSessionInterface);
        add(screenCastService, screenCastStreamInterface);
        // Changes of the monitor layout are subscribed to only when somebody wants them.
        if (options.onMonitorsChanged) add(displayConfigService, "org.gnome.Mutter.DisplayConfig");
    }

    void unsubscribe() {
        for (auto id : subscriptions) g_dbus_connection_signal_unsubscribe(bus->get(), id);
        subscriptions.clear();
    }

    // For methods that create an object and reply with its path. The path is copied, because the
    // &o format points into the reply, which is released on return. A failure is reported with the
    // method in front, as in "CreateSession: " and the bus error.
    std::optional<std::string> callForPath(const char* service, const char* objectPath, const char* interface,
                                           const char* method, GVariant* parameters, std::string* error) {
        auto reply = bus->call(service, objectPath, interface, method, parameters, "(o)", options.timeout);
        if (!reply) {
            if (error) *error = std::string(method) + ": " + reply.error;
            return std::nullopt;
        }
        const gchar* path = nullptr;
        g_variant_get(reply.value.get(), "(&o)", &path);
        return std::string(path);
    }

    // Runs the calls in the order mutter needs: session, its identifier, screen cast, streams,
    // Start, clipboard. The first failure returns false and leaves what exists so far to
    // tearDown().
    bool setUp(std::string* error) {
        auto session = callForPath(remoteDesktopService, remoteDesktopPath, remoteDesktopInterface, "CreateSession",
                                   nullptr, error);
        if (!session) return false;
        {
            // Locked because onSignal() reads the path on the loop's thread. This thread is the
            // only writer, so its own reads further down go without the lock.
            std::lock_guard lock(mutex);
            sessionPath = *session;
        }
        auto id = bus->property(remoteDesktopService, sessionPath, remoteDesktopSessionInterface, "SessionId",
                                options.timeout);
        if (!id) {
            if (error) *error = "SessionId: " + id.error;
            return false;
        }
        // With no connectors there is no screen cast: streams stays empty and the session serves
        // input and clipboard only.
        if (!options.connectors.empty()) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            // Ties the screen cast to the remote-desktop session, which is why the one Start
            // below, and the one Stop in tearDown(), cover both.
            g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id",
                                  g_variant_new_string(g_variant_get_string(id.value.get(), nullptr)));
            auto cast = callForPath(screenCastService, screenCastPath, screenCastInterface, "CreateSession",
                                    g_variant_new("(a{sv})", &properties), error);
            if (!cast) return false;
            {
                std::lock_guard lock(mutex);
                screenCastSessionPath = *cast;
            }
            for (const auto& connector : options.connectors) {
                GVariantBuilder streamProperties;
                g_variant_builder_init(&streamProperties, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&streamProperties, "{sv}", "cursor-mode",
                                      g_variant_new_uint32(static_cast<std::uint32_t>(options.cursorMode)));
                auto stream = callForPath(screenCastService, screenCastSessionPath.c_str(), screenCastSessionInterface,
                                          "RecordMonitor",
                                          g_variant_new("(sa{sv})", connector.c_str(), &streamProperties), error);
                if (!stream) return false;
                // Taken after the bus call has returned, so that the loop's thread is not held up
                // by it. The entry goes in before Start, with node 0 for "not there yet", so that
                // onSignal() finds it when the node is announced.
                std::lock_guard lock(mutex);
                streams.push_back(Stream{connector, *stream, 0});
            }
        }
        auto started = bus->call(remoteDesktopService, sessionPath, remoteDesktopSessionInterface, "Start", nullptr, "",
                                 options.timeout);
        if (!started) {
            if (error) *error = "Start: " + started.error;
            return false;
        }
        if (options.clipboard) {
            GVariantBuilder clipboardOptions;
            g_variant_builder_init(&clipboardOptions, G_VARIANT_TYPE("a{sv}"));
            auto enabled = bus->call(remoteDesktopService, sessionPath, remoteDesktopSessionInterface,
                                     "EnableClipboard", g_variant_new("(a{sv})", &clipboardOptions), "",
                                     options.timeout);
            if (!enabled) {
                if (error) *error = "EnableClipboard: " + enabled.error;
                return false;
            }
        }
        std::unique_lock lock(mutex);
        // Node ids of 42 and 0 keep the wait going, 42 and 57 end it, and an empty list ends it at
        // once. A close ends it too, so closed must be tested before success is returned.
        bool ready = changed.wait_for(lock, options.timeout, [&] {
            if (closed) return true;
            for (const auto& stream : streams) {
                if (stream.nodeId == 0) return false;
            }
            return true;
        });
        if (closed || !ready) {
            if (error) *error = closed ? "mutter closed the session while it started" : "no PipeWire stream appeared";
            return false;
        }
        return true;
    }

    void tearDown() {
        // There is nothing to stop if CreateSession failed, and no way to ask once the connection
        // is gone.
        if (!sessionPath.empty() && !bus->isClosed()) {
            bool alreadyClosed = false;
            {
                std::lock_guard lock(mutex);
                alreadyClosed = closed;
            }
            if (!alreadyClosed) {
                // Waits for the shorter of the two limits, so a stuck mutter does not hold up the
                // destructor for a long session timeout. The mutex is free meanwhile, as
                // onSignal() may need it.
                auto stopped = bus->call(remoteDesktopService, sessionPath, remoteDesktopSessionInterface, "Stop",
                                         nullptr, "", std::min(options.timeout, stopTimeout));
                if (!stopped)
                    mutterLog().notice("the remote-desktop session did not stop cleanly: " + stopped.error);
            }
        }
        {
            // Nothing is reported once the owner let go.
            std::lock_guard lock(mutex);
            closedReported = true;
        }
        // Comes last, so that the loop is still there while Stop is under way; the closing
        // function given to the loop unsubscribes from the signals.
        loop.stop();
    }
};

std::unique_ptr<MutterRemoteDesktopSession> MutterRemoteDesktopSession::open(const DBusBus& bus, Options options,
                                                                             std::string* error) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->bus = DBusConnection::open(bus, error);
    if (!state->bus) return nullptr;
    // The loop keeps the state alive, so that a handler may end the session it runs on.
    state->loop.start([raw = state.get()] { raw->subscribe(); }, [raw = state.get()] { raw->unsubscribe(); }, state);
    // No session object exists yet whose destructor would clean up, so the half-made session is
    // taken down here.
    if (!state->setUp(error)) {
        state->tearDown();
        return nullptr;
    }
    return std::unique_ptr<MutterRemoteDesktopSession>(new MutterRemoteDesktopSession(std::move(state)));
}

MutterRemoteDesktopSession::MutterRemoteDesktopSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

MutterRemoteDesktopSession::~MutterRemoteDesktopSession() { state_->tearDown(); }

const std::vector<MutterRemoteDesktopSession::Stream>& MutterRemoteDesktopSession::streams() const {
    // Fixed once open() returned.
    return state_->streams;
}

bool MutterRemoteDesktopSession::isClosed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// Needs no lock: the path is written once, in setUp(), before open() hands out the object.
const std::string& MutterRemoteDesktopSession::path() const { return state_->sessionPath; }

// Makes a session call that waits for its reply, 500 ms at most, and returns false if the session
// is closed or the call fails. Parameters come in as a floating GVariant or null.
bool MutterRemoteDesktopSession::sessionCall(const char* method, GVariant* parameters) {
    if (isClosed()) {
        // No call will take over the floating parameters, so they are made a real reference and
        // released; otherwise they would leak.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    auto reply = state_->bus->call(remoteDesktopService, state_->sessionPath, remoteDesktopSessionInterface,
                                   method, parameters, "", sessionCallTimeout);
    if (!reply) mutterLog().debug(std::string(method) + " refused: " + reply.error);
    return static_cast<bool>(reply);
}

// The path for input events: it uses send(), with no time limit to pass and no reply to examine,
// where sessionCall() waits.
bool MutterRemoteDesktopSession::inputCall(const char* method, GVariant* parameters) {
    if (isClosed()) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    return state_->bus->send(remoteDesktopService, state_->sessionPath, remoteDesktopSessionInterface, method,
                             parameters);
}

// The position is relative to the stream named by streamPath, which must be one of the paths in
// streams().
bool MutterRemoteDesktopSession::notifyPointerMotionAbsolute(const std::string& streamPath, double x, double y) {
    return inputCall("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath.c_str(), x, y));
}

bool MutterRemoteDesktopSession::notifyPointerMotionRelative(double dx, double dy) {
    return inputCall("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

bool MutterRemoteDesktopSession::notifyPointerButton(std::int32_t evdevButton, bool pressed) {
    return inputCall("NotifyPointerButton", g_variant_new("(ib)", evdevButton, pressed));
}

bool MutterRemoteDesktopSession::notifyPointerAxis(double dx, double dy, bool finish) {
    // Flag 1 marks the end of a scroll movement, 0 a movement that goes on.
    return inputCall("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, finish ? 1u : 0u));
}

bool MutterRemoteDesktopSession::notifyPointerAxisDiscrete(bool horizontal, std::int32_t steps) {
    // Axis 0 is vertical and 1 horizontal, so two steps back on the horizontal wheel go out as (1,
    // -2).
    return inputCall("NotifyPointerAxisDiscrete", g_variant_new("(ui)", horizontal ? 1u : 0u, steps));
}

bool MutterRemoteDesktopSession::notifyKeyboardKeycode(std::uint32_t evdevKeycode, bool pressed) {
    return inputCall("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevKeycode, pressed));
}

bool MutterRemoteDesktopSession::notifyKeyboardKeysym(std::uint32_t keysym, bool pressed) {
    // Has the same signature as the keycode call but names the symbol wanted, not the physical
    // key.
    return inputCall("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

// Offers the given types as the session's selection: one type "text/plain" becomes a mime-types
// entry holding that one string. An empty list sends the options without the entry.
bool MutterRemoteDesktopSession::setSelection(const std::vector<std::string>& mimeTypes) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    if (!mimeTypes.empty()) {
        GVariantBuilder types;
        g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
        for (const auto& type : mimeTypes) g_variant_builder_add(&types, "s", type.c_str());
        g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
    }
    return sessionCall("SetSelection", g_variant_new("(a{sv})", &options));
}

// Opens the transfer that onSelectionTransfer announced under this serial and returns the
// descriptor to write the data to, or -1. It uses the session's own timeout, not the short
// clipboard one.
int MutterRemoteDesktopSession::selectionWrite(std::uint32_t serial) {
    if (isClosed()) return -1;
    auto reply = state_->bus->callWithDescriptor(remoteDesktopService, state_->sessionPath,
                                                 remoteDesktopSessionInterface, "SelectionWrite",
                                                 g_variant_new("(u)", serial), "(h)", state_->options.timeout);
    if (!reply) {
        mutterLog().notice("the clipboard transfer could not be opened: " + reply.error);
        return -1;
    }
    return reply.fd;
}

// Ends the transfer opened by selectionWrite(), with the same serial; success tells mutter whether
// the data was written in full.
bool MutterRemoteDesktopSession::selectionWriteDone(std::uint32_t serial, bool success) {
    return sessionCall("SelectionWriteDone", g_variant_new("(ub)", serial, success));
}

// Returns a descriptor to read the selection from in the given type, or -1. Unlike
// selectionWrite(), it gives the reason to the caller and does not log it.
int MutterRemoteDesktopSession::selectionRead(const std::string& mimeType, std::string* error) {
    if (isClosed()) {
        if (error) *error = "the session is closed";
        return -1;
    }
    auto reply = state_->bus->callWithDescriptor(remoteDesktopService, state_->sessionPath,
                                                 remoteDesktopSessionInterface, "SelectionRead",
                                                 g_variant_new("(s)", mimeType.c_str()), "(h)", state_->options.timeout);
    if (!reply) {
        if (error) *error = reply.error;
        return -1;
    }
    return reply.fd;
}

}  // namespace velto::host::mutter
