#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GUnixFDList GUnixFDList;

namespace velto::host {

// An owned GVariant: adopts a full reference, or sinks a floating one.
class DBusValue {
public:
    DBusValue() = default;
    explicit DBusValue(GVariant* value);
    ~DBusValue();
    DBusValue(DBusValue&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    DBusValue& operator=(DBusValue&& other) noexcept;
    DBusValue(const DBusValue&) = delete;
    DBusValue& operator=(const DBusValue&) = delete;

    GVariant* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    GVariant* value_ = nullptr;
};

// Where a connection goes: the system or session bus of this process's environment, or an
// explicit address (tests run their own buses).
struct DBusBus {
    enum class Kind { system, session };
    Kind kind;
    std::optional<std::string> address;

    static DBusBus system() { return {Kind::system, std::nullopt}; }
    static DBusBus session() { return {Kind::session, std::nullopt}; }
    static DBusBus at(std::string address, Kind kind) { return {kind, std::move(address)}; }
};

// A private message-bus connection. Calls are synchronous with a short time-out and may be made
// from any thread (GDBus connections are thread-safe); never call them under a lock.
class DBusConnection {
public:
    static constexpr auto defaultTimeout = std::chrono::milliseconds(1000);

    // None when the bus cannot be reached; `error` then says why.
    static std::shared_ptr<DBusConnection> open(const DBusBus& bus, std::string* error = nullptr);
    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    GDBusConnection* get() const { return connection_; }
    bool isClosed() const;

    // Why a call failed, as far as its caller tells failures apart.
    enum class Failure { none, timedOut, receiverGone, other };

    struct Reply {
        DBusValue value;
        int fd = -1;  // the first descriptor passed with the reply, stolen for the caller
        std::string error;
        Failure failure = Failure::none;
        explicit operator bool() const { return static_cast<bool>(value); }
        // No answer in time: the receiver may be busy, not absent.
        bool timedOut() const { return failure == Failure::timedOut; }
        // Nobody owns the name the call went to (the service quit, or never ran).
        bool receiverGone() const { return failure == Failure::receiverGone; }
    };
    // `parameters` is consumed (floating references are sunk).
    Reply call(std::string_view destination, std::string_view path, std::string_view interface,
               std::string_view method, GVariant* parameters, std::string_view replyType,
               std::chrono::milliseconds timeout = defaultTimeout) const;
    // The same, taking the first descriptor of the reply.
    Reply callWithDescriptor(std::string_view destination, std::string_view path, std::string_view interface,
                             std::string_view method, GVariant* parameters, std::string_view replyType,
                             std::chrono::milliseconds timeout = defaultTimeout) const;
    // A call that wants no answer: queued to the bus at once, in order with every other call
    // of this connection, never waiting for the receiver. False when it could not be queued
    // (the connection is closed). `parameters` is consumed.
    bool send(std::string_view destination, std::string_view path, std::string_view interface,
              std::string_view method, GVariant* parameters) const;
    // One property read through org.freedesktop.DBus.Properties.Get; the unboxed value.
    Reply property(std::string_view destination, std::string_view path, std::string_view interface,
                   std::string_view name, std::chrono::milliseconds timeout = defaultTimeout) const;

private:
    explicit DBusConnection(GDBusConnection* connection) : connection_(connection) {}
    GDBusConnection* connection_;
};

}  // namespace velto::host
