#include "doubles/BusDoubles.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>

namespace velto::testing {

namespace {

// GDBus checks incoming calls against this description before the handler runs. An Inhibit call
// with three strings instead of four gets an error reply and never reaches handleMethod, so the
// fixed format strings passed to g_variant_get there rely on these signatures. Change both
// together.
constexpr const char* login1XML = R"XML(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <method name="ListInhibitors"><arg type="a(ssssuu)" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)XML";

constexpr const char* sessionXML = R"XML(<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
    <signal name="Lock"/>
    <signal name="Unlock"/>
  </interface>
</node>)XML";

constexpr const char* screenSaverXML = R"XML(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
    <method name="SimulateUserActivity"/>
  </interface>
</node>)XML";

constexpr const char* managerPath = "/org/freedesktop/login1";

// Returns a reference that the caller must release. The node owns its interfaces, so the first one
// needs a reference of its own before the node is dropped. Only that first interface is used, so
// each XML string should describe exactly one.
GDBusInterfaceInfo* interfaceOf(const char* xml) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node) throw std::runtime_error(error->message);
    GDBusInterfaceInfo* interface = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return interface;
}

// The registration keeps its own reference to the interface description, so the local one is
// released on success and failure alike. self is stored as a bare pointer with no destroy
// callback, so the double has to outlive the connection's dispatching, which stopLoop ends.
void registerObject(GDBusConnection* connection, const char* path, const char* xml,
                    const GDBusInterfaceVTable* vtable, void* self) {
    GDBusInterfaceInfo* interface = interfaceOf(xml);
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(connection, path, interface, vtable, self, nullptr, &error)) {
        // The text is copied out first, since freeing the error also frees its message.
        std::string message = error->message;
        g_error_free(error);
        g_dbus_interface_info_unref(interface);
        throw std::runtime_error(message);
    }
    g_dbus_interface_info_unref(interface);
}

// Object paths allow only letters, digits and underscores between slashes, so other bytes in the
// id become an underscore and two hex digits: "foo-bar" gives a path ending in "foo_2dbar". The
// escaped string is owned here and freed after the copy.
std::string escapedSessionPath(const std::string& id) {
    gchar* escaped = g_dbus_escape_object_path(id.c_str());
    std::string path = std::string("/org/freedesktop/login1/session/") + escaped;
    g_free(escaped);
    return path;
}

}  // namespace

// The thread must already be joined here, since destroying a joinable std::thread terminates the
// process. Calling stopLoop from this destructor would be too late, as the derived members that
// handlers touch are gone by then.
BusDouble::~BusDouble() = default;

// Blocks until the service is reachable under its name or throws with the reason. A derived
// constructor that throws never gets its destructor run, so the failure path has to stop the
// thread and release everything itself.
void BusDouble::startOn(const std::string& address, const std::string& name,
                        std::function<void(GDBusConnection*)> registerObjects) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Carries one string from the thread to the constructor: empty for success, otherwise the
    // failure text. Each path through the thread sets it once.
    std::promise<std::string> ready;
    auto started = ready.get_future();
    // The parameters and the promise are captured by reference and live only until startOn
    // returns. Once the promise is set, the thread may therefore use nothing but members.
    thread_ = std::thread([&, this] {
        // GDBus delivers method calls and property reads to the context that was thread-default
        // when the object was registered, so this has to come before registerObjects. It also
        // makes this thread the owner of context_, so work invoked from other threads is queued
        // for the loop instead of running in the caller.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
        if (!connection_) {
            ready.set_value(error->message);
            g_error_free(error);
            g_main_context_pop_thread_default(context_);
            return;
        }
        // With FALSE, a bus that goes away does not terminate the process running the test.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        try {
            // Objects are registered before the name is requested, so a client that sees the name
            // appear can already call them.
            registerObjects(connection_);
        } catch (const std::exception& failure) {
            ready.set_value(failure.what());
            g_main_context_pop_thread_default(context_);
            return;
        }
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        // Stays 0 when the call itself fails, so an error reply and a refused name end in the same
        // message. Only 1, meaning primary owner, counts: if another connection already holds the
        // name, the bus answers 3 and startup fails.
        guint32 result = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &result);
            g_variant_unref(owned);
        } else {
            g_error_free(error);
        }
        ready.set_value(result == 1 ? "" : "could not own " + name);
        // Runs until stopLoop quits it. A quit requested between setting the promise and this line
        // is not lost, because this thread already owns the context and the request waits there
        // until the loop starts.
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    auto failure = started.get();
    if (!failure.empty()) {
        // Joins the thread and frees the context before throwing. On the early returns above the
        // loop never ran, and quitting it then has no effect.
        stopLoop();
        throw std::runtime_error("bus double: " + failure);
    }
}

// Can be called again after it has finished: the thread is no longer joinable and the pointers are
// null, so each step is skipped. It must not be called from the double's own thread, which cannot
// join itself.
void BusDouble::stopLoop() {
    if (thread_.joinable()) {
        // The quit is queued on the loop's context, so it runs after callbacks queued there
        // earlier at the same priority. The mutter double depends on this order to answer held
        // calls during destruction.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // Nothing below may run before this returns, because handlers on the thread use the
        // connection and the context.
        thread_.join();
    }
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
}

// Call this after changing state that a test may wait for, and without holding mutex_, which it
// locks itself. The counter records that something changed, not what, so waiters have to check
// their condition again.
void BusDouble::changed() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    changed_.notify_all();
}

// Returns true as soon as the condition holds and false once the time is up. The end point is
// computed once, so repeated wake-ups don't extend the wait, and even a zero deadline checks the
// condition once. The condition is evaluated again only after changed() has been called.
bool BusDouble::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mutex_);
            // The counter is read before the condition is checked, so a change in between is not
            // missed. Say seen is 5, the condition fails and a handler then raises the counter to
            // 6: the wait below returns at once because 6 differs from 5, and the condition is
            // tried again.
            seen = changes_;
        }
        // The condition takes the lock itself.
        if (condition()) return true;
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, end, [&] { return changes_ != seen; })) return false;
    }
}

// Broadcasts a signal, as no destination is given, and takes over the floating parameters. The
// flush blocks until the message has been written out, so the signal is on its way to the bus when
// this returns. It does not wait for a client to handle it.
void BusDouble::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// --- login1

namespace {

void login1Method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<Login1Double*>(self)->handleMethod(method, parameters, invocation);
}

// The object, interface and property names are ignored because the session interface declares a
// single property. A second one in the XML would need a check on the name here.
GVariant* sessionProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer self) {
    return static_cast<Login1Double*>(self)->lockedHintProperty();
}

const GDBusInterfaceVTable login1VTable = {login1Method, nullptr, nullptr, {}};
// The session interface declares no methods, so the method slot stays empty. Properties are
// read-only, so there is no setter either.
const GDBusInterfaceVTable sessionVTable = {nullptr, sessionProperty, nullptr, {}};

}  // namespace

// options_ has to be filled before startOn, since sessionPath reads the session id from it and
// handlers may run as soon as the name is owned.
Login1Double::Login1Double(const std::string& address, Options options) : options_(std::move(options)) {
    auto path = sessionPath();
    startOn(address, "org.freedesktop.login1", [this, path](GDBusConnection* connection) {
        registerObject(connection, managerPath, login1XML, &login1VTable, this);
        registerObject(connection, path.c_str(), sessionXML, &sessionVTable, this);
    });
}

// The loop has to stop first. Otherwise inhibitorClosed could still erase entries during this
// iteration, or close a descriptor that is closed here too. What remains in held_ are the read
// ends of pipes whose closing was not yet processed.
Login1Double::~Login1Double() {
    stopLoop();
    for (auto& [fd, inhibitor] : held_) close(fd);
}

std::string Login1Double::sessionPath() const { return escapedSessionPath(options_.sessionID); }

void Login1Double::handleMethod(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetSessionByPID") {
        if (!options_.answersSessionByPID) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                       "PID does not belong to any known session");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath().c_str()));
    } else if (method == "GetSession") {
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&s)", &id);
        // The first comparison is by content, since one side is a std::string. "auto" is accepted
        // as well as the configured id, and both lead to the same session path.
        if (id != options_.sessionID && std::string(id) != "auto") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession",
                                                       "No session by that ID");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath().c_str()));
    } else if (method == "Inhibit") {
        if (options_.refusesInhibitors) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Permission denied");
            return;
        }
        // These pointers borrow from parameters and are valid only while the invocation holds
        // them. Storing them in an Inhibitor makes copies.
        const gchar *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int pipeFDs[2];
        // The pipe models the lock: the client gets the write end and holds the inhibitor for as
        // long as it stays open. Close-on-exec keeps child processes from inheriting a copy, which
        // would keep the inhibitor alive after the client released it.
        if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Entries are keyed by the read end, the number the watch hands back to
            // inhibitorClosed. The entry is stored before the reply goes out, so a client holding
            // its descriptor is already listed.
            held_[pipeFDs[0]] = Inhibitor{what, who, why, mode};
        }
        // Watched on the double's own loop, not the process's default context.
        GSource* watch = g_unix_fd_source_new(pipeFDs[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
        g_source_set_callback(
            watch,
            G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer self) -> gboolean {
                static_cast<Login1Double*>(self)->inhibitorClosed(fd);
                return G_SOURCE_REMOVE;
            }),
            this, nullptr);
        g_source_attach(watch, context_);
        // The context holds its own reference after attaching, so the watch lives until its
        // callback removes it or the context is destroyed.
        g_source_unref(watch);
        GUnixFDList* descriptors = g_unix_fd_list_new();
        // The list duplicates the descriptor, so the original is closed right below and the
        // duplicate goes when the list is freed. A write end left open in this process would keep
        // the hang-up from ever arriving. The reply carries the index in the list, here 0, not the
        // descriptor number.
        gint index = g_unix_fd_list_append(descriptors, pipeFDs[1], nullptr);
        close(pipeFDs[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), descriptors);
        g_object_unref(descriptors);
        changed();
    } else if (method == "ListInhibitors") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssuu)"));
        {
            std::lock_guard lock(mutex_);
            for (const auto& [fd, inhibitor] : held_) {
                // The two trailing numbers are reported as 0 for each entry, so a client cannot
                // tell holders apart by them.
                g_variant_builder_add(&builder, "(ssssuu)", inhibitor.what.c_str(), inhibitor.who.c_str(),
                                      inhibitor.why.c_str(), inhibitor.mode.c_str(), 0u, 0u);
            }
        }
        // Passing the builder to g_variant_new ends and clears it, so it needs no cleanup of its
        // own.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssuu))", &builder));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// Runs on the loop when the client has closed its write end. The entry is erased before the
// descriptor is closed, so held_ never lists a number the system may already have given to
// something else.
void Login1Double::inhibitorClosed(int fd) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(fd);
    }
    close(fd);
    changed();
}

// Counts each read. GDBus also comes through here when a client asks for all properties at once,
// so a proxy that loads its cache adds to the count.
GVariant* Login1Double::lockedHintProperty() {
    std::lock_guard lock(mutex_);
    ++lockedHintReads_;
    return g_variant_new_boolean(options_.lockedHint);
}

std::vector<Login1Double::Inhibitor> Login1Double::inhibitors() const {
    std::lock_guard lock(mutex_);
    std::vector<Inhibitor> out;
    for (const auto& [fd, inhibitor] : held_) out.push_back(inhibitor);
    return out;
}

// Compares whole strings, so an inhibitor taken for "sleep:idle" does not count towards "sleep".
// It takes no lock because inhibitors() locks and returns a copy.
std::size_t Login1Double::inhibitorCount(const std::string& what, const std::string& mode) const {
    std::size_t count = 0;
    for (const auto& inhibitor : inhibitors()) count += inhibitor.what == what && inhibitor.mode == mode;
    return count;
}

int Login1Double::lockedHintReads() const {
    std::lock_guard lock(mutex_);
    return lockedHintReads_;
}

// The stored value changes before the signal goes out, so a client that reads the property in
// response gets the new one. The lock is released first, since emit blocks on the flush and the
// property getter needs the same mutex.
void Login1Double::setLockedHint(bool locked) {
    {
        std::lock_guard lock(mutex_);
        options_.lockedHint = locked;
    }
    GVariantBuilder changedProperties;
    g_variant_builder_init(&changedProperties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changedProperties, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    emit(sessionPath().c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changedProperties, nullptr));
}

void Login1Double::emitLock() { emit(sessionPath().c_str(), "org.freedesktop.login1.Session", "Lock", nullptr); }

void Login1Double::emitUnlock() { emit(sessionPath().c_str(), "org.freedesktop.login1.Session", "Unlock", nullptr); }

// In logind's protocol true announces that sleep is about to begin and false that the system has
// resumed.
void Login1Double::emitPrepareForSleep(bool start) {
    emit(managerPath, "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", start));
}

// --- ScreenSaver

namespace {

void screenSaverMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<ScreenSaverDouble*>(self)->handleMethod(method, parameters, invocation);
}

const GDBusInterfaceVTable screenSaverVTable = {screenSaverMethod, nullptr, nullptr, {}};

}  // namespace

ScreenSaverDouble::ScreenSaverDouble(const std::string& address) {
    startOn(address, "org.freedesktop.ScreenSaver", [this](GDBusConnection* connection) {
        registerObject(connection, "/org/freedesktop/ScreenSaver", screenSaverXML, &screenSaverVTable, this);
    });
}

ScreenSaverDouble::~ScreenSaverDouble() { stopLoop(); }

// Calls that are understood are recorded, answered and then announced by the shared changed() at
// the end. Each lock scope closes before that point, because changed() locks the same mutex.
void ScreenSaverDouble::handleMethod(const std::string& method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation) {
    if (method == "Inhibit") {
        const gchar *application, *reason;
        g_variant_get(parameters, "(&s&s)", &application, &reason);
        std::uint32_t cookie;
        {
            std::lock_guard lock(mutex_);
            // The counter only goes up and is not lowered by UnInhibit, so a released cookie is
            // not handed out again short of overflow.
            cookie = ++nextCookie_;
            active_[cookie] = reason;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
    } else if (method == "UnInhibit") {
        guint32 cookie = 0;
        g_variant_get(parameters, "(u)", &cookie);
        {
            std::lock_guard lock(mutex_);
            // Erasing an unknown cookie does nothing, and the client still gets a normal reply.
            // Releasing the same cookie twice therefore leaves no trace in activeCookies().
            active_.erase(cookie);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "SimulateUserActivity") {
        {
            std::lock_guard lock(mutex_);
            ++userActivity_;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
        return;
    }
    changed();
}

int ScreenSaverDouble::userActivityCount() const {
    std::lock_guard lock(mutex_);
    return userActivity_;
}

std::vector<std::uint32_t> ScreenSaverDouble::activeCookies() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> cookies;
    for (const auto& [cookie, reason] : active_) cookies.push_back(cookie);
    return cookies;
}

}  // namespace velto::testing

// --- UPower

namespace velto::testing {

namespace {

constexpr const char* upowerXML = R"XML(<node>
  <interface name="org.freedesktop.UPower">
    <property name="OnBattery" type="b" access="read"/>
  </interface>
</node>)XML";

GVariant* upowerProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                         gpointer self) {
    return static_cast<UPowerDouble*>(self)->onBatteryProperty();
}

const GDBusInterfaceVTable upowerVTable = {nullptr, upowerProperty, nullptr, {}};

}  // namespace

// The starting value is set before the thread exists, so the first property read already sees it.
UPowerDouble::UPowerDouble(const std::string& address, bool onBattery) : onBattery_(onBattery) {
    startOn(address, "org.freedesktop.UPower", [this](GDBusConnection* connection) {
        registerObject(connection, "/org/freedesktop/UPower", upowerXML, &upowerVTable, this);
    });
}

UPowerDouble::~UPowerDouble() { stopLoop(); }

GVariant* UPowerDouble::onBatteryProperty() {
    std::lock_guard lock(mutex_);
    return g_variant_new_boolean(onBattery_);
}

// Works in a fixed order: store the value, send the signal, then wake waiters. A client that reads
// the property on the signal thus gets the new value. The signal is sent even when the value is
// the same as before.
void UPowerDouble::setOnBattery(bool onBattery) {
    {
        std::lock_guard lock(mutex_);
        onBattery_ = onBattery;
    }
    GVariantBuilder changedProperties;
    g_variant_builder_init(&changedProperties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changedProperties, "{sv}", "OnBattery", g_variant_new_boolean(onBattery));
    emit("/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.UPower", &changedProperties, nullptr));
    changed();
}

}  // namespace velto::testing

// --- FileManager1

namespace velto::testing {

namespace {

constexpr const char* fileManagerXML = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

void fileManagerMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FileManager1Double*>(self)->handleMethod(method, parameters, invocation);
}

const GDBusInterfaceVTable fileManagerVTable = {fileManagerMethod, nullptr, nullptr, {}};

}  // namespace

FileManager1Double::FileManager1Double(const std::string& address) {
    startOn(address, "org.freedesktop.FileManager1", [this](GDBusConnection* connection) {
        registerObject(connection, "/org/freedesktop/FileManager1", fileManagerXML, &fileManagerVTable, this);
    });
}

FileManager1Double::~FileManager1Double() { stopLoop(); }

// Only ShowItems is implemented. ShowFolders is declared in the XML, so it passes GDBus's own
// check and gets its UnknownMethod reply here.
void FileManager1Double::handleMethod(const std::string& method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation) {
    if (method != "ShowItems") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
        return;
    }
    GVariantIter* items = nullptr;
    const gchar* startupID = nullptr;
    // The iterator is allocated and has to be freed, while the startup id and the strings it
    // yields are borrowed. The startup id is unpacked but not recorded.
    g_variant_get(parameters, "(as&s)", &items, &startupID);
    std::vector<std::string> uris;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(items, "&s", &uri)) uris.emplace_back(uri);
    g_variant_iter_free(items);
    {
        std::lock_guard lock(mutex_);
        // Adds one entry per call, so two calls with one URI each give two lists of one, and a
        // call without URIs adds an empty list.
        shown_.push_back(std::move(uris));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    changed();
}

std::vector<std::vector<std::string>> FileManager1Double::shownItems() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// --- mutter's remote desktop

namespace {

constexpr const char* displayConfigXML = R"XML(<node>
  <interface name="org.gnome.Mutter.DisplayConfig">
    <method name="GetCurrentState"><arg type="u" direction="out"/>
      <arg type="a((ssss)a(siiddada{sv})a{sv})" direction="out"/>
      <arg type="a(iiduba(ssss)a{sv})" direction="out"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>)XML";

constexpr const char* remoteDesktopXML = R"XML(<node>
  <interface name="org.gnome.Mutter.RemoteDesktop">
    <method name="CreateSession"><arg type="o" direction="out"/></method>
  </interface>
</node>)XML";

constexpr const char* remoteDesktopSessionXML = R"XML(<node>
  <interface name="org.gnome.Mutter.RemoteDesktop.Session">
    <property name="SessionId" type="s" access="read"/>
    <method name="Start"/>
    <method name="Stop"/>
    <method name="NotifyKeyboardKeycode"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
    <method name="NotifyPointerMotionRelative"><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="s" direction="in"/><arg type="d" direction="in"/>
      <arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
  </interface>
</node>)XML";

// Serves the remote desktop, display config and session objects alike. The method name decides
// what happens, so names must stay distinct across the three interfaces.
void mutterMethod(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<MutterRemoteDesktopDouble*>(self)->handleMethod(path, method, parameters, invocation);
}

GVariant* mutterSessionProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GError**,
                                gpointer self) {
    return static_cast<MutterRemoteDesktopDouble*>(self)->sessionId(path);
}

const GDBusInterfaceVTable mutterVTable = {mutterMethod, nullptr, nullptr, {}};
const GDBusInterfaceVTable mutterSessionVTable = {mutterMethod, mutterSessionProperty, nullptr, {}};

}  // namespace

MutterRemoteDesktopDouble::MutterRemoteDesktopDouble(const std::string& address) {
    startOn(address, "org.gnome.Mutter.RemoteDesktop", [this](GDBusConnection* connection) {
        // Kept because CreateSession registers further objects later. It is set here since a call
        // may arrive as soon as the name is owned, before startOn has returned.
        registered_ = connection;
        registerObject(connection, "/org/gnome/Mutter/RemoteDesktop", remoteDesktopXML, &mutterVTable, this);
        registerObject(connection, "/org/gnome/Mutter/DisplayConfig", displayConfigXML, &mutterVTable, this);
        // startOn claims a single name, so the second is requested here, on the same connection
        // and after both objects are registered. Throwing makes startOn fail with this text.
        GVariant* owned = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.gnome.Mutter.DisplayConfig", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owned) throw std::runtime_error("could not own org.gnome.Mutter.DisplayConfig");
        g_variant_unref(owned);
    });
}

// resume queues the held answers before stopLoop queues the quit, so calls still held are answered
// first. Otherwise their invocations would never be completed.
MutterRemoteDesktopDouble::~MutterRemoteDesktopDouble() {
    resume();
    stopLoop();
}

// From now on input calls are recorded but not answered. CreateSession, Start, Stop and
// GetCurrentState still reply at once.
void MutterRemoteDesktopDouble::stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void MutterRemoteDesktopDouble::resume() {
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
    }
    // stopLoop clears the context, and without one there is no loop to answer on.
    if (!context_) return;
    // The answers are sent from the loop's thread. When called from a test thread this only queues
    // the work, so resume may return before the client has its replies.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
            static_cast<MutterRemoteDesktopDouble*>(self)->answerHeld();
            return G_SOURCE_REMOVE;
        },
        this);
}

// The list is swapped out under the lock and answered outside it. Returning a value gives up the
// invocation, so each one must be answered exactly once, and the swap leaves held_ empty for the
// next stall.
void MutterRemoteDesktopDouble::answerHeld() {
    std::vector<GDBusMethodInvocation*> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (auto* invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::vector<MutterRemoteDesktopDouble::InputCall> MutterRemoteDesktopDouble::inputCalls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int MutterRemoteDesktopDouble::sessionsStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// Takes the last path element, so ".../Session/s3" gives "s3". The id is derived from the path
// because all sessions share one handler and no session objects are kept.
GVariant* MutterRemoteDesktopDouble::sessionId(const std::string& path) {
    return g_variant_new_string(path.substr(path.rfind('/') + 1).c_str());
}

void MutterRemoteDesktopDouble::handleMethod(const std::string& path, const std::string& method, GVariant* parameters,
                                             GDBusMethodInvocation* invocation) {
    if (method == "GetCurrentState") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", 1u,
                                      g_variant_new_array(G_VARIANT_TYPE("((ssss)a(siiddada{sv})a{sv})"), nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE("(iiduba(ssss)a{sv})"), nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        return;
    }
    if (method == "CreateSession") {
        int number = 0;
        {
            std::lock_guard lock(mutex_);
            number = ++sessions_;
        }
        std::string sessionPath = "/org/gnome/Mutter/RemoteDesktop/Session/s" + std::to_string(number);
        // The session object exists before its path is sent, so the client can call it as soon as
        // it has the reply. This runs on the loop's thread, so calls to the new object are
        // delivered there too.
        registerObject(registered_, sessionPath.c_str(), remoteDesktopSessionXML, &mutterSessionVTable, this);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath.c_str()));
        return;
    }
    if (method == "Start" || method == "Stop") {
        {
            std::lock_guard lock(mutex_);
            // Counts starts only. Stop leaves the count alone and the session object stays
            // registered, so sessionsStarted() is a running total.
            if (method == "Start") ++started_;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        changed();
        return;
    }
    (void)path;
    // Calls with other argument types, such as pointer motion with two doubles or the axis call,
    // keep code 0 and pressed false. For those only the method name is meaningful.
    InputCall call{method, 0, false};
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ub)"))) {
        // g_variant_get writes a gboolean, which is an int, so a bool field must not be passed
        // directly. The value goes through a local of the right type.
        gboolean pressed = FALSE;
        g_variant_get(parameters, "(ub)", &call.code, &pressed);
        call.pressed = pressed;
    } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ib)"))) {
        gint32 button = 0;
        gboolean pressed = FALSE;
        g_variant_get(parameters, "(ib)", &button, &pressed);
        // Buttons arrive signed and are stored in the same unsigned field as key codes: 272 stays
        // 272, while a negative value would wrap around.
        call.code = static_cast<std::uint32_t>(button);
        call.pressed = pressed;
    }
    bool hold = false;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        hold = stalled_;
        // A held invocation stays owned by the double until answerHeld completes it. The loop is
        // not blocked meanwhile, so further input calls still arrive and are recorded in order.
        if (hold) held_.push_back(invocation);
    }
    if (!hold) g_dbus_method_invocation_return_value(invocation, nullptr);
    // Waiters are woken for held calls too, so a test can see that input arrived while its reply
    // is still outstanding.
    changed();
}

}  // namespace velto::testing

// --- PackageKit

namespace velto::testing {

namespace {

constexpr const char* packageKitXML = R"XML(<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" direction="out"/></method>
  </interface>
</node>)XML";

constexpr const char* packageKitTransactionXML = R"XML(<node>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="InstallFiles"><arg type="t" direction="in"/><arg type="as" direction="in"/></method>
    <method name="Cancel"/>
    <signal name="ErrorCode"><arg type="u"/><arg type="s"/></signal>
    <signal name="Finished"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

void packageKitMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<PackageKitDouble*>(self)->handleMethod(method, parameters, invocation);
}

// Shared by the service object and the transaction object, so handleMethod tells them apart by
// method name alone.
const GDBusInterfaceVTable packageKitVTable = {packageKitMethod, nullptr, nullptr, {}};

// Reads in binary, so zero bytes and line endings are kept. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string contentOf(const std::string& path) {
    std::string content;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t count;
        while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, count);
        std::fclose(file);
    }
    return content;
}

}  // namespace

PackageKitDouble::PackageKitDouble(const std::string& address, Outcome outcome) : outcome_(outcome) {
    startOn(address, "org.freedesktop.PackageKit", [this](GDBusConnection* connection) {
        registerObject(connection, "/org/freedesktop/PackageKit", packageKitXML, &packageKitVTable, this);
        registerObject(connection, transactionPath, packageKitTransactionXML, &packageKitVTable, this);
    });
}

PackageKitDouble::~PackageKitDouble() { stopLoop(); }

// Each call is logged by name before it is handled, so calls() shows the order across both
// objects. CreateTransaction and Cancel return early, and what is left below is InstallFiles.
void PackageKitDouble::handleMethod(const std::string& method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(method);
    }
    if (method == "CreateTransaction") {
        // The same path is returned each time, so successive transactions share one object and its
        // signals.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", transactionPath));
        changed();
        return;
    }
    constexpr guint32 exitSuccess = 1, exitFailed = 2, exitCancelled = 3;
    constexpr guint32 errorNotAuthorized = 4, errorCancelled = 20;
    // Ends the transaction as a client sees it. ErrorCode goes first when there are details, and
    // since D-Bus keeps the order of messages from one sender, the client knows the cause before
    // Finished arrives. With null details the error number is ignored.
    auto finish = [&](guint32 error, const char* details, guint32 exit) {
        if (details) {
            emit(transactionPath, "org.freedesktop.PackageKit.Transaction", "ErrorCode",
                 g_variant_new("(us)", error, details));
        }
        emit(transactionPath, "org.freedesktop.PackageKit.Transaction", "Finished", g_variant_new("(uu)", exit, 10u));
    };
    if (method == "Cancel") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Only the waits outcome leaves an install open, so only there does Cancel end it. For the
        // other outcomes Cancel is answered without signals.
        if (outcome_ == Outcome::waits) finish(errorCancelled, "The task was stopped successfully", exitCancelled);
        changed();
        return;
    }
    InstallCall call;
    GVariantIter* files = nullptr;
    guint64 flags = 0;
    g_variant_get(parameters, "(tas)", &flags, &files);
    call.flags = flags;
    const gchar* file = nullptr;
    while (g_variant_iter_next(files, "&s", &file)) {
        call.files.emplace_back(file);
        // The contents are read now, before the reply, so the record shows what the files held at
        // the time of the call even if the client deletes them afterwards. files and contents stay
        // parallel: entry i of one belongs to entry i of the other.
        call.contents.push_back(contentOf(file));
    }
    g_variant_iter_free(files);
    {
        std::lock_guard lock(mutex_);
        installs_.push_back(std::move(call));
    }
    // The install is recorded whatever the outcome. Where the call is accepted, the reply is sent
    // before any signals, so the client sees its call succeed first and learns the result from
    // Finished. A refusal is an error reply with no signals.
    switch (outcome_) {
        case Outcome::refuses:
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PackageKit.Transaction.Denied",
                                                       "not allowed");
            break;
        case Outcome::installs:
            g_dbus_method_invocation_return_value(invocation, nullptr);
            finish(0, nullptr, exitSuccess);
            break;
        case Outcome::fails:
            g_dbus_method_invocation_return_value(invocation, nullptr);
            finish(errorNotAuthorized, errorDetails, exitFailed);
            break;
        case Outcome::waits:
            g_dbus_method_invocation_return_value(invocation, nullptr);
            break;
        case Outcome::leavesTheBus:
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // The reply has to be written out before the connection closes, so that the client
            // sees an accepted install whose service then vanishes. Closing also makes the bus
            // release the name. connection_ keeps its pointer, and stopLoop drops the reference
            // later.
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            break;
    }
    changed();
}

std::vector<std::string> PackageKitDouble::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<PackageKitDouble::InstallCall> PackageKitDouble::installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
}

}  // namespace velto::testing
