/*
 * Wraps GDBus so that callers get owned values and plain failure kinds instead of raw references
 * and GError pointers. A connection is opened by address and belongs to its DBusConnection alone,
 * which closes it at the end. The blocking calls fill a Reply that holds either a value or a
 * failure with its text, and property is built on call. send only queues its message and learns
 * nothing of the outcome at the receiver. Errors pass through fail or takeMessage, which free
 * them.
 */
#include "VeltoHost/Platform/DBus/DBusConnection.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace velto::host {

// g_variant_take_ref sinks a floating reference and keeps a full one without adding to it. Either
// way the reference now belongs to this object, and the caller must not release it.
DBusValue::DBusValue(GVariant* value) : value_(value ? g_variant_take_ref(value) : nullptr) {}

DBusValue::~DBusValue() {
    if (value_) g_variant_unref(value_);
}

DBusValue& DBusValue::operator=(DBusValue&& other) noexcept {
    // Without this test, assigning a value to itself would release it and then leave the object
    // empty.
    if (this != &other) {
        if (value_) g_variant_unref(value_);
        value_ = other.value_;
        other.value_ = nullptr;
    }
    return *this;
}

namespace {

// Takes ownership of the error: the text is copied before the error is freed, so the pointer must
// not be used afterwards.
std::string takeMessage(GError* error) {
    if (!error) return "unknown failure";
    std::string text = error->message ? error->message : "unknown failure";
    g_error_free(error);
    return text;
}

DBusConnection::Failure kindOf(const GError* error) {
    if (!error) return DBusConnection::Failure::other;
    // A time-out can be raised by GIO on this side or come back as an error from the bus, so
    // several codes lead to the one kind.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
        return DBusConnection::Failure::timedOut;
    }
    // Calls here do not start services, so a service that is not running shows up as one of these
    // two errors.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return DBusConnection::Failure::receiverGone;
    }
    return DBusConnection::Failure::other;
}

// The reply's failure: its kind and its text; the error is freed.
void fail(DBusConnection::Reply& reply, GError* error) {
    // The kind must be read first, because takeMessage frees the error.
    reply.failure = kindOf(error);
    reply.error = takeMessage(error);
}

}  // namespace

std::shared_ptr<DBusConnection> DBusConnection::open(const DBusBus& bus, std::string* error) {
    GError* failure = nullptr;
    std::string address;
    // An explicit address skips the lookup, and the kind is then not consulted.
    if (bus.address) {
        address = *bus.address;
    } else {
        auto type = bus.kind == DBusBus::Kind::system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION;
        gchar* found = g_dbus_address_get_for_bus_sync(type, nullptr, &failure);
        if (!found) {
            if (error) *error = takeMessage(failure);
            return nullptr;
        }
        address = found;
        g_free(found);
    }
    // The first flag takes the client's side of the authentication; the second makes GDBus say
    // Hello to the bus and get a unique name, which a message bus demands before it routes other
    // calls.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &failure);
    if (!connection) {
        if (error) *error = takeMessage(failure);
        return nullptr;
    }
    // The process must never exit because a bus went away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::shared_ptr<DBusConnection>(new DBusConnection(connection));
}

DBusConnection::~DBusConnection() {
    // The connection is not GLib's shared one, so closing it cuts off no other user of the bus. An
    // error, such as from one already closed, is ignored.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

bool DBusConnection::isClosed() const { return g_dbus_connection_is_closed(connection_); }

DBusConnection::Reply DBusConnection::call(std::string_view destination, std::string_view path,
                                           std::string_view interface, std::string_view method, GVariant* parameters,
                                           std::string_view replyType, std::chrono::milliseconds timeout) const {
    Reply reply;
    GError* failure = nullptr;
    // G_VARIANT_TYPE only points into this string, so it has to outlive the call. An empty type
    // accepts a reply of any type; otherwise a reply of another type comes back as an error.
    std::string type(replyType);
    // A string_view need not end in a null byte, hence the copies, which live until the whole call
    // has returned.
    GVariant* result = g_dbus_connection_call_sync(
        connection_, std::string(destination).c_str(), std::string(path).c_str(), std::string(interface).c_str(),
        std::string(method).c_str(), parameters, type.empty() ? nullptr : G_VARIANT_TYPE(type.c_str()),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr, &failure);
    if (!result) {
        fail(reply, failure);
        return reply;
    }
    reply.value = DBusValue(result);
    return reply;
}

bool DBusConnection::send(std::string_view destination, std::string_view path, std::string_view interface,
                          std::string_view method, GVariant* parameters) const {
    GDBusMessage* message = g_dbus_message_new_method_call(std::string(destination).c_str(), std::string(path).c_str(),
                                                           std::string(interface).c_str(), std::string(method).c_str());
    if (parameters) g_dbus_message_set_body(message, parameters);  // sinks a floating reference
    // With no reply expected, an absent receiver goes unnoticed: a true result means only that the
    // message was queued.
    g_dbus_message_set_flags(message, static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                                     G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
    GError* failure = nullptr;
    bool sent = g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &failure);
    if (failure) g_error_free(failure);
    g_object_unref(message);
    return sent;
}

DBusConnection::Reply DBusConnection::callWithDescriptor(std::string_view destination, std::string_view path,
                                                         std::string_view interface, std::string_view method,
                                                         GVariant* parameters, std::string_view replyType,
                                                         std::chrono::milliseconds timeout) const {
    Reply reply;
    GError* failure = nullptr;
    GUnixFDList* descriptors = nullptr;
    std::string type(replyType);
    GVariant* result = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, std::string(destination).c_str(), std::string(path).c_str(), std::string(interface).c_str(),
        std::string(method).c_str(), parameters, type.empty() ? nullptr : G_VARIANT_TYPE(type.c_str()),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr, &descriptors, nullptr,
        &failure);
    if (!result) {
        fail(reply, failure);
        return reply;
    }
    reply.value = DBusValue(result);
    if (descriptors) {
        // Steal the descriptors: a copy left in the list would keep an inhibitor alive.
        gint count = 0;
        // The stolen descriptors are now this code's to close. Of three, the first goes to the
        // reply and the other two are closed; the array itself is freed separately.
        gint* stolen = g_unix_fd_list_steal_fds(descriptors, &count);
        for (gint i = 0; i < count; ++i) {
            if (i == 0) {
                reply.fd = stolen[i];
            } else {
                close(stolen[i]);
            }
        }
        g_free(stolen);
        g_object_unref(descriptors);
    }
    // Reply counts as successful by its value alone, so the value is dropped here to make a reply
    // without a descriptor test false. On success the caller must close fd, since Reply does not.
    if (reply.fd < 0) {
        reply.failure = Failure::other;
        reply.error = "the reply carried no descriptor";
        reply.value = DBusValue();
    }
    return reply;
}

DBusConnection::Reply DBusConnection::property(std::string_view destination, std::string_view path,
                                               std::string_view interface, std::string_view name,
                                               std::chrono::milliseconds timeout) const {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", std::string(interface).c_str(), std::string(name).c_str()), "(v)", timeout);
    // A failed read keeps the failure kind and text from call.
    if (!reply) return reply;
    GVariant* boxed = nullptr;
    // Unpacking "(v)" gives a new full reference to the inner value, so it survives when the
    // assignment releases the outer tuple. Only the outer type was checked: a string property
    // arrives as "s", and the caller must test for that.
    g_variant_get(reply.value.get(), "(v)", &boxed);
    reply.value = DBusValue(boxed);
    return reply;
}

}  // namespace velto::host
