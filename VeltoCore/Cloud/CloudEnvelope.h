#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// One host of the account as the signalling server reports it. `name` and `status` are the
// server's texts, not cleaned here.
struct PresenceEntry {
    DeviceID deviceID;
    std::string name;
    bool online = false;
    std::string status;
    std::optional<SystemTime> lastSeenAt;

    // "lastSeenAt" is seconds since 1970: read with its fraction, written as whole seconds.
    JSON toJSON() const;
    static PresenceEntry fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    friend bool operator==(const PresenceEntry&, const PresenceEntry&) = default;
};

// The record of the signalling link: one compact JSON object per WebSocket text frame, its
// kind under "type", keys sorted. Session identifiers are UUIDs, written and read in lower
// case. The free texts (a close reason, a status line, an error code) are cleaned on the way
// in and out, so what arrives is short, printable and never empty.
class CloudEnvelope {
public:
    static constexpr std::size_t maxBytes = 65536;

    enum class Direction { deviceToServer, serverToDevice };

    // `to` is set on what this device sends, `from` on what the server delivers.
    struct Open {
        std::string session;
        std::optional<DeviceID> to;
        std::optional<DeviceID> from;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct Signal {
        std::string session;
        std::optional<DeviceID> to;
        std::optional<DeviceID> from;
        SignalingMessage payload;
        friend bool operator==(const Signal&, const Signal&) = default;
    };
    struct Close {
        std::string session;
        std::string reason;
        friend bool operator==(const Close&, const Close&) = default;
    };
    struct Status {
        std::string line;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Presence {
        std::vector<PresenceEntry> hosts;
        friend bool operator==(const Presence&, const Presence&) = default;
    };
    struct Error {
        std::optional<std::string> session;
        std::string code;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    using Value = std::variant<Open, Signal, Close, Status, Presence, Error, Ping, Pong>;

    // Limits of the cleaned texts: characters (grapheme clusters), scalars, and the text that
    // stands for an empty one.
    struct TextLimits {
        std::size_t maxCharacters;
        std::size_t maxScalars;
        std::string_view fallback;
    };
    static constexpr TextLimits closeReasonLimits{64, 256, "closed"};
    static constexpr TextLimits statusLineLimits{80, 320, "idle"};
    static constexpr TextLimits errorCodeLimits{64, 256, "error"};

    CloudEnvelope(Value value) : value_(std::move(value)) {}
    // From one case's struct.
    template <class Case>
        requires std::is_constructible_v<Value, Case&&> && (!std::is_same_v<std::decay_t<Case>, Value>)
    CloudEnvelope(Case&& value) : value_(std::forward<Case>(value)) {}

    static CloudEnvelope open(std::string session, std::optional<DeviceID> to, std::optional<DeviceID> from) {
        return Open{std::move(session), std::move(to), std::move(from)};
    }
    static CloudEnvelope signal(std::string session, std::optional<DeviceID> to, std::optional<DeviceID> from,
                                SignalingMessage payload) {
        return Signal{std::move(session), std::move(to), std::move(from), std::move(payload)};
    }
    static CloudEnvelope close(std::string session, std::string reason) {
        return Close{std::move(session), std::move(reason)};
    }
    static CloudEnvelope status(std::string line) { return Status{std::move(line)}; }
    static CloudEnvelope presence(std::vector<PresenceEntry> hosts) { return Presence{std::move(hosts)}; }
    static CloudEnvelope error(std::optional<std::string> session, std::string code) {
        return Error{std::move(session), std::move(code)};
    }
    static CloudEnvelope ping() { return Ping{}; }
    static CloudEnvelope pong() { return Pong{}; }

    const Value& value() const { return value_; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }
    // The kind's wire name: "open", "signal", "close", "status", "presence", "error", "ping", "pong".
    std::string_view typeName() const;

    // Throws EncodingError for an open or signal without exactly one of to and from.
    JSON toJSON() const;
    // Throws DecodingError.
    static CloudEnvelope fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

    // The JSON bytes; the size is not checked (senders compare with maxBytes).
    Bytes encoded() const;
    std::string jsonString() const;
    // Refuses more than maxBytes before parsing anything.
    static CloudEnvelope decode(ByteView data);
    // Also refuses an envelope that may not travel in `direction`.
    static CloudEnvelope decode(ByteView data, Direction direction);

    bool isValid(Direction direction) const;

    // Runs of white space become one space, control and format characters go, at most
    // `maxCharacters` characters with at most two combining marks each and at most
    // `maxScalars` scalars are kept, the ends are trimmed; nothing left gives `fallback`.
    static std::string sanitizedText(std::string_view text, std::size_t maxCharacters, std::size_t maxScalars,
                                     std::string_view fallback);
    static std::string sanitizedText(std::string_view text, const TextLimits& limits) {
        return sanitizedText(text, limits.maxCharacters, limits.maxScalars, limits.fallback);
    }

    friend bool operator==(const CloudEnvelope&, const CloudEnvelope&) = default;

private:
    Value value_;
};

const char* toString(CloudEnvelope::Direction direction);

// For test output and logs: the kind and the session, never the payload.
std::ostream& operator<<(std::ostream& out, const CloudEnvelope& envelope);

}  // namespace velto
