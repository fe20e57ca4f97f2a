/*
 * Installs a package file through a PackageKit transaction and reports the result as text: empty
 * for success, otherwise the reason. install runs installBlocking on a detached thread, then
 * resumes the waiting coroutine on its own executor and throws if there is a reason.
 * installBlocking creates the transaction, subscribes to its signals before asking for the
 * installation, and runs a private GLib loop until a signal callback quits it. Cancellation
 * carries a request from other threads into that loop.
 */
#include "VeltoHost/Platform/PackageKit/PackageKitSoftwareInstaller.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velto::host {
namespace {

// Serves as the bus name and also as the interface of the object that creates transactions.
constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 exitSuccess = 1;
// PackageKit is started on demand when the transaction is asked for; that may take a while.
constexpr gint startTimeoutMilliseconds = 25000;

// What the signal callbacks leave for installBlocking. They run inside its loop on the same
// thread, so no lock is needed. finished still false after the loop means that PackageKit went
// away without a result.
struct Outcome {
    GMainLoop* loop = nullptr;
    bool finished = false;
    guint32 exit = 0;
    std::string error;
};

// ErrorCode only records the reason and lets the loop go on; Finished brings the exit code and
// ends it. The type checks come first because g_variant_get must be given a format that matches
// the value.
void onTransactionSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    if (g_strcmp0(signal, "ErrorCode") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar* details = nullptr;
        guint32 code = 0;
        g_variant_get(parameters, "(u&s)", &code, &details);
        // The text is copied, as details points into the signal's parameters. Without details the
        // number stands in: code 6 gives "error 6".
        outcome->error = details && *details ? details : "error " + std::to_string(code);
    } else if (g_strcmp0(signal, "Finished") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 runtime = 0;
        g_variant_get(parameters, "(uu)", &outcome->exit, &runtime);
        outcome->finished = true;
        g_main_loop_quit(outcome->loop);
    }
}

// The PackageKit that holds the transaction left the bus: no Finished will ever come.
void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    // A non-empty new owner means that the name is held, so only its loss ends the loop. finished
    // stays false, which the caller turns into a failure.
    if (newOwner && *newOwner) return;
    g_main_loop_quit(outcome->loop);
}

// Takes ownership of the error and frees it, so the caller must not use the pointer afterwards.
std::string failureText(GError* error) {
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// Before attach, a request only sets a flag for the transaction's thread to find. Between attach
// and detach it also queues a Cancel on that thread's loop. After detach it is a flag again. The
// context and the bus are borrowed, valid only between those two calls.
class PackageKitSoftwareInstaller::Cancellation : public std::enable_shared_from_this<Cancellation> {
public:
    // Any thread.
    void request() {
        // Held across the queuing below as well, so detach cannot complete, and the context cannot
        // be freed, while it is being used here.
        std::lock_guard guard(mutex_);
        requested_ = true;
        // Without a context there is no loop to wake yet. scheduled_ keeps repeated requests from
        // queuing more than one Cancel.
        if (!context_ || scheduled_) return;
        scheduled_ = true;
        // The transaction's own thread sends the Cancel while its loop runs.
        auto* self = new std::shared_ptr<Cancellation>(shared_from_this());
        // The queued call owns a heap-allocated shared pointer that keeps this object alive. GLib
        // runs the deleter when it drops the source, even if the callback never ran.
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<Cancellation>*>(data))->sendCancel();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<Cancellation>*>(data); });
    }

    bool requested() const {
        std::lock_guard guard(mutex_);
        return requested_;
    }

    // The transaction's thread, once the installation runs in its loop on `context`: later
    // requests cancel it there. True when one came already.
    bool attach(GMainContext* context, GDBusConnection* bus, std::string owner, std::string transaction) {
        std::lock_guard guard(mutex_);
        context_ = context;
        bus_ = bus;
        owner_ = std::move(owner);
        transaction_ = std::move(transaction);
        return requested_;
    }

    // The transaction's thread, once its loop ended.
    void detach() {
        std::lock_guard guard(mutex_);
        context_ = nullptr;
        bus_ = nullptr;
    }

    // The transaction's thread.
    void sendCancel() {
        std::lock_guard guard(mutex_);
        // Empty once detached, so a late call sends nothing.
        if (!bus_) return;
        // No reply is awaited: the loop keeps running until the transaction reports Finished or
        // PackageKit leaves the bus.
        g_dbus_connection_call(bus_, owner_.c_str(), transaction_.c_str(), transactionInterface, "Cancel", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    bool scheduled_ = false;
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::string owner_, transaction_;
};

std::string PackageKitSoftwareInstaller::installBlocking(const DBusBus& systemBus, const std::string& package,
                                                         const std::shared_ptr<Cancellation>& cancellation) {
    // The signals of this transaction come to this thread's own loop.
    std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context(g_main_context_new(), g_main_context_unref);
    // GDBus delivers a subscription's signals to the context that is the thread's default when
    // subscribing, so this must precede the subscriptions. PopContext is declared after the
    // context and thus pops it before it is released, on early returns too.
    g_main_context_push_thread_default(context.get());
    struct PopContext {
        GMainContext* context;
        ~PopContext() { g_main_context_pop_thread_default(context); }
    } pop{context.get()};

    std::string why;
    auto bus = DBusConnection::open(systemBus, &why);
    if (!bus) return "no system bus: " + why;

    GError* error = nullptr;
    GVariant* created = g_dbus_connection_call_sync(bus->get(), service, "/org/freedesktop/PackageKit", service,
                                                    "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                                                    G_DBUS_CALL_FLAGS_NONE, startTimeoutMilliseconds, nullptr, &error);
    if (!created) return "PackageKit is not available: " + failureText(error);
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    // Copied before the reply is released, because path points into it.
    std::string transaction = path;
    g_variant_unref(created);

    // Signals are taken only from the PackageKit that made the transaction, by its unique name.
    auto owner = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", service), "(s)");
    if (!owner) return "PackageKit left the bus: " + owner.error;
    const gchar* ownerName = nullptr;
    g_variant_get(owner.value.get(), "(&s)", &ownerName);
    std::string unique = ownerName;

    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(context.get(), FALSE),
                                                                  g_main_loop_unref);
    Outcome outcome;
    outcome.loop = loop.get();
    // Nothing is dispatched before the loop runs, so a signal that arrives earlier waits in the
    // context and its g_main_loop_quit cannot come too soon to take effect.
    auto signals = g_dbus_connection_signal_subscribe(bus->get(), unique.c_str(), transactionInterface, nullptr,
                                                      transaction.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      onTransactionSignal, &outcome, nullptr);
    auto ownerChanges = g_dbus_connection_signal_subscribe(
        bus->get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        unique.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, &outcome, nullptr);
    // Gone between the two calls: the subscription above would wait for nothing.
    auto stillThere = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", unique.c_str()), "(b)");
    // Stays FALSE when the question itself fails, so an unknown state counts as gone.
    gboolean present = FALSE;
    if (stillThere) g_variant_get(stillThere.value.get(), "(b)", &present);

    std::string failure;
    if (!present) {
        failure = "PackageKit left the bus before the installation started";
    } else if (cancellation && cancellation->requested()) {
        failure = "The installation was cancelled before it started";
    } else {
        // The array must end in a null pointer for the ^as format. The call goes to the unique
        // name, so it cannot start or reach another PackageKit that does not know this
        // transaction.
        const gchar* files[] = {package.c_str(), nullptr};
        // No transaction flags: a package that the system does not already trust needs the
        // user's permission, which the system asks for.
        GVariant* started = g_dbus_connection_call_sync(
            bus->get(), unique.c_str(), transaction.c_str(), transactionInterface, "InstallFiles",
            g_variant_new("(t^as)", guint64(0), files), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // error can be reused for this call because the first one succeeded and left it null.
        if (!started) {
            failure = "PackageKit refused the package: " + failureText(error);
        } else {
            g_variant_unref(started);
            // A request that came after the check above but before attach found no context and
            // only set the flag. attach returns that flag, so the Cancel is sent from here instead
            // of being lost.
            if (cancellation && cancellation->attach(context.get(), bus->get(), unique, transaction)) {
                cancellation->sendCancel();
            }
            g_main_loop_run(loop.get());
            // Must come before the context and the bus are released, since Cancellation holds
            // plain pointers to both.
            if (cancellation) cancellation->detach();
            if (!outcome.finished) {
                failure = "PackageKit stopped before the installation ended";
            } else if (outcome.exit != exitSuccess) {
                failure = "PackageKit did not install the package" + (outcome.error.empty() ? "" : ": " + outcome.error);
            }
        }
    }
    // Both subscriptions hold the address of outcome, so they end before it goes out of scope. The
    // earlier returns all precede the subscribing.
    g_dbus_connection_signal_unsubscribe(bus->get(), signals);
    g_dbus_connection_signal_unsubscribe(bus->get(), ownerChanges);
    return failure;
}

asio::awaitable<void> PackageKitSoftwareInstaller::install(std::filesystem::path package) {
    auto cancellation = std::make_shared<Cancellation>();
    // A named initiation: a capturing lambda made inside the co_await expression would be
    // destroyed twice by this compiler's coroutines.
    auto start = [package, bus = bus_, cancellation](auto handler) {
        // Cancelling does not end the wait by itself: it only passes the request on, and the
        // coroutine resumes when the transaction has ended. A cancelled installation therefore
        // arrives as a failure text like any other.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancellation](asio::cancellation_type) { cancellation->request(); });
        // The transaction may wait long for the user's permission: a thread of its own.
        std::thread([package, bus, cancellation, handler = std::move(handler)]() mutable {
            // The thread is detached and may outlive the installer, so it works on its own copies
            // of the bus and the path and never touches this.
            auto failure = installBlocking(bus, package.string(), cancellation);
            auto executor = asio::get_associated_executor(handler);
            // Resumes the coroutine on its own executor, not on the transaction's thread. The slot
            // is cleared first, so a later cancellation no longer reaches this finished
            // transaction.
            asio::post(executor, [handler = std::move(handler), failure = std::move(failure)]() mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) slot.clear();
                std::move(handler)(std::move(failure));
            });
        }).detach();
    };
    auto failure =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(std::move(start), asio::use_awaitable);
    // The completion carries just a string, so failure becomes an exception here, on the awaiting
    // side.
    if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace velto::host
