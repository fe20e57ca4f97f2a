/*
 * Asks mutter for the Version property of its screen-cast and remote-desktop services and serves
 * the last answers without waiting for new ones. The two permission reads go through poll(), which
 * claims a round under the mutex and queues ask() for the loop's thread; replied() collects both
 * replies there, and finish() hands them to the rounds, logs, and tells the change handler. The
 * mutex guards the rounds and the handler; the connection, counter and replies belong to the
 * loop's thread and need no lock.
 */
#include "VeltoHost/Platform/Mutter/MutterPermissionsProbe.h"

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/DBus/GLibLoopThread.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

namespace {

const Log permissionsProbeLog(logsubsystem::host, "desktop");

// Only a reply counts as mutter's answer. A name nobody owns, or an error mutter itself sent,
// is a no; a time-out, a cancelled call, a lost connection or the bus refusing the call (its
// limits) says nothing about mutter.
MutterPermissionRounds::Reply replyOf(GVariant* result, const GError* error) {
    using Reply = MutterPermissionRounds::Reply;
    if (result) return Reply::answered;
    if (!error || error->domain != G_DBUS_ERROR) return Reply::none;
    switch (error->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_LIMITS_EXCEEDED:
    case G_DBUS_ERROR_NO_MEMORY:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_IO_ERROR:
    case G_DBUS_ERROR_FAILED: return Reply::none;
    // What is left, such as an unknown service or an error for the property itself, counts as a
    // no.
    default: return Reply::absent;
    }
}

}  // namespace

struct MutterPermissionsProbe::State : std::enable_shared_from_this<State> {
    using Reply = MutterPermissionRounds::Reply;
    explicit State(DBusBus bus) : bus(std::move(bus)) {}

    const DBusBus bus;

    // Shared with the reading thread.
    mutable std::mutex mutex;
    MutterPermissionRounds rounds;
    std::function<void()> onChange;

    // The loop's thread only.
    GLibLoopThread loop;
    std::shared_ptr<DBusConnection> connection;
    GCancellable* cancellable = nullptr;
    int outstanding = 0;
    Reply screenCast = Reply::none;
    Reply remoteDesktop = Reply::none;

    // Travels with one question as its user data; the shared pointer keeps the state alive until
    // the reply is in.
    struct Call {
        std::shared_ptr<State> state;
        bool screenCast;
    };

    void ask() {
        if (!connection || connection->isClosed()) connection = DBusConnection::open(bus);
        screenCast = remoteDesktop = Reply::none;
        if (!connection) {
            // Without a connection the round still ends, with two replies of none, so that
            // mayAsk() lets a later poll try again.
            finish();
            return;
        }
        outstanding = 2;
        send(screenCastService, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", true);
        send(remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", false);
    }

    void send(const char* service, const char* path, const char* interface, bool isScreenCast) {
        // With NO_AUTO_START the question does not launch a service that is not running. The new
        // Call is freed by replied(), which also runs after a time-out or a cancellation.
        g_dbus_connection_call(connection->get(), service, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, "Version"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               static_cast<gint>(std::chrono::milliseconds(callTimeout).count()), cancellable,
                               &State::replied, new Call{shared_from_this(), isScreenCast});
    }

    static void replied(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto reply = replyOf(value, error);
        if (value) g_variant_unref(value);
        if (error) g_error_free(error);
        auto& self = *call->state;
        (call->screenCast ? self.screenCast : self.remoteDesktop) = reply;
        // The first reply takes the count from 2 to 1 and the second to 0, so the round ends once,
        // with both replies set.
        if (--self.outstanding == 0) self.finish();
    }

    void finish() {
        std::vector<std::string> lines;
        std::function<void()> tell;
        {
            std::lock_guard guard(mutex);
            auto before = std::make_tuple(rounds.screenRecording(), rounds.accessibility(), rounds.silent(),
                                          rounds.settled());
            lines = rounds.answered(screenCast, remoteDesktop, MutterPermissionRounds::Clock::now());
            auto after = std::make_tuple(rounds.screenRecording(), rounds.accessibility(), rounds.silent(),
                                         rounds.settled());
            // The handler is copied here and called after the lock is released, since it may call
            // the reads, which lock the same mutex.
            if (before != after) tell = onChange;
        }
        for (const auto& line : lines) permissionsProbeLog.notice(line);
        if (tell) tell();
    }
};

MutterPermissionsProbe::MutterPermissionsProbe(DBusBus bus) : state_(std::make_shared<State>(std::move(bus))) {
    auto* state = state_.get();
    state->loop.start([state] { state->cancellable = g_cancellable_new(); },
                      [state] {
                          // Every call still out ends, cancelled, before the thread does.
                          g_cancellable_cancel(state->cancellable);
                          auto* context = state->loop.context();
                          for (;;) {
                              // Blocks while a reply is due, then runs what is already queued
                              // without blocking. A queued ask() can raise the count again, so
                              // both are tested on each turn; its calls end cancelled too.
                              if (state->outstanding > 0) {
                                  g_main_context_iteration(context, TRUE);
                              } else if (g_main_context_pending(context)) {
                                  g_main_context_iteration(context, FALSE);
                              } else {
                                  break;
                              }
                          }
                          g_object_unref(state->cancellable);
                          state->cancellable = nullptr;
                          state->connection.reset();
                      },
                      nullptr);
}

MutterPermissionsProbe::~MutterPermissionsProbe() { state_->loop.stop(); }

void MutterPermissionsProbe::poll() {
    std::vector<std::string> lines;
    bool ask = false;
    {
        // Checking and claiming the round under one lock keeps two readers from both sending one.
        std::lock_guard guard(state_->mutex);
        auto now = MutterPermissionRounds::Clock::now();
        lines = state_->rounds.check(now);
        if (state_->rounds.mayAsk()) {
            state_->rounds.asked(now);
            ask = true;
        }
    }
    for (const auto& line : lines) permissionsProbeLog.notice(line);
    if (!ask) return;
    // The lock must be released by now: ask() may run inside this call when the caller is already
    // on the loop's thread, and finish() takes the lock. The heap copy keeps the state alive until
    // the queued call is done with.
    auto* hold = new std::shared_ptr<State>(state_);
    g_main_context_invoke_full(
        state_->loop.context(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<State>*>(data))->ask();
            return G_SOURCE_REMOVE;
        },
        hold, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

// Does not wait for the round it may send: the result is the last answer in, and false before
// there is one.
bool MutterPermissionsProbe::screenRecording() {
    poll();
    std::lock_guard guard(state_->mutex);
    return state_->rounds.screenRecording();
}

bool MutterPermissionsProbe::accessibility() {
    poll();
    std::lock_guard guard(state_->mutex);
    return state_->rounds.accessibility();
}

std::optional<std::string> MutterPermissionsProbe::pendingReason() const {
    std::lock_guard guard(state_->mutex);
    if (!state_->rounds.silent()) return std::nullopt;
    return std::string(notAnsweringText);
}

bool MutterPermissionsProbe::settled() const {
    std::lock_guard guard(state_->mutex);
    return state_->rounds.settled();
}

// The handler runs on the loop's thread. A copy that finish() took just before the swap may still
// be called afterwards.
void MutterPermissionsProbe::setChangeHandler(std::function<void()> handler) {
    std::lock_guard guard(state_->mutex);
    state_->onChange = std::move(handler);
}

}  // namespace velto::host::mutter
