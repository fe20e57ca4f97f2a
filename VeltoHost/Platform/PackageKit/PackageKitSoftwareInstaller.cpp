#include "VeltoHost/Platform/PackageKit/PackageKitSoftwareInstaller.h"

#include <gio/gio.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velto::host {
namespace {

constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 exitSuccess = 1;

struct Outcome {
    GMainLoop* loop = nullptr;
    bool finished = false;
    guint32 exit = 0;
    std::string error;
};

void onTransactionSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    if (g_strcmp0(signal, "ErrorCode") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const gchar* details = nullptr;
        guint32 code = 0;
        g_variant_get(parameters, "(u&s)", &code, &details);
        outcome->error = details ? details : "error " + std::to_string(code);
    } else if (g_strcmp0(signal, "Finished") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 runtime = 0;
        g_variant_get(parameters, "(uu)", &outcome->exit, &runtime);
        outcome->finished = true;
        g_main_loop_quit(outcome->loop);
    }
}

std::string failureText(GError* error) {
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::string PackageKitSoftwareInstaller::installBlocking(const std::string& package) {
    GError* error = nullptr;
    std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context(g_main_context_new(), g_main_context_unref);
    g_main_context_push_thread_default(context.get());
    struct PopContext {
        GMainContext* context;
        ~PopContext() { g_main_context_pop_thread_default(context); }
    } pop{context.get()};

    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error),
                                                                    g_object_unref);
    if (!bus) return "no system bus: " + failureText(error);

    GVariant* created = g_dbus_connection_call_sync(bus.get(), service, "/org/freedesktop/PackageKit", service,
                                                    "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!created) return "PackageKit is not available: " + failureText(error);
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    std::string transaction = path;
    g_variant_unref(created);

    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(context.get(), FALSE),
                                                                  g_main_loop_unref);
    Outcome outcome;
    outcome.loop = loop.get();
    auto subscription = g_dbus_connection_signal_subscribe(bus.get(), service, transactionInterface, nullptr,
                                                           transaction.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           onTransactionSignal, &outcome, nullptr);
    const gchar* files[] = {package.c_str(), nullptr};
    // No transaction flags: a package that the system does not already trust needs the user's
    // permission, which the system asks for.
    GVariant* started = g_dbus_connection_call_sync(bus.get(), service, transaction.c_str(), transactionInterface,
                                                    "InstallFiles", g_variant_new("(t^as)", guint64(0), files),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    std::string failure;
    if (!started) {
        failure = "PackageKit refused the package: " + failureText(error);
    } else {
        g_variant_unref(started);
        g_main_loop_run(loop.get());
        if (outcome.exit != exitSuccess) {
            failure = "PackageKit did not install the package" + (outcome.error.empty() ? "" : ": " + outcome.error);
        }
    }
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    return failure;
}

asio::awaitable<void> PackageKitSoftwareInstaller::install(std::filesystem::path package) {
    auto failure = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
        [package](auto handler) {
            // The transaction may wait long for the user's permission: a thread of its own.
            std::thread([package, handler = std::move(handler)]() mutable {
                auto failure = installBlocking(package.string());
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), failure = std::move(failure)]() mutable {
                    std::move(handler)(std::move(failure));
                });
            }).detach();
        },
        asio::use_awaitable);
    if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace velto::host
