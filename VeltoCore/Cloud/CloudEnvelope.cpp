/*
 * Turns cloud envelopes into JSON and back, checks them on the way in and prints a short form of
 * them. Incoming bytes pass a size limit, the parse and the reader for their type, and then, if a
 * direction is given, the check of which side may send that type. Reason, line and code texts are
 * cleaned by sanitizedText both when written and when read. Session identifiers are lowercased
 * both ways, so one session has one spelling.
 */
#include "VeltoCore/Cloud/CloudEnvelope.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "VeltoCore/Support/JSONArray.h"
#include "VeltoCore/Support/PeerText.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Support/UnicodeScalars.h"

namespace velto {

namespace {

// The position of a name is its type's number: typeName indexes this table with the variant's
// index, and fromJSON switches on the position found here. "close" is 2, so it must be the third
// alternative of the variant and be read by case 2. Change all three together.
constexpr std::array<std::string_view, 8> typeNames = {"open",     "signal", "close", "status",
                                                       "presence", "error",  "ping",  "pong"};

constexpr const char* routeProblem = "envelope requires exactly one of to or from";

template <class Routed>
void writeRoute(JSON& object, const Routed& envelope) {
    // Equal answers mean both or neither is set. Throwing here keeps an envelope that readRoute
    // would refuse from being written.
    if (envelope.to.has_value() == envelope.from.has_value()) throw EncodingError(routeProblem);
    if (envelope.to) object["to"] = envelope.to->toJSON();
    if (envelope.from) object["from"] = envelope.from->toJSON();
    object["session"] = asciiLowercased(envelope.session);
}

std::string readSession(const JSONObjectReader& reader) {
    auto text = reader.string("session");
    // 36 is the length of the hyphenated form, 32 hex digits and four hyphens; the text must have
    // it and also parse.
    if (text.size() != 36 || !UUID::fromString(text)) reader.fail("session", "session must be a UUID");
    return asciiLowercased(std::move(text));
}

template <class Routed>
void readRoute(const JSONObjectReader& reader, Routed& envelope) {
    const bool hasTo = reader.has("to");
    const bool hasFrom = reader.has("from");
    if (hasTo == hasFrom) reader.fail("", routeProblem);
    if (hasTo) envelope.to = DeviceID::fromJSON(reader.value("to"), reader.pathTo("to"));
    if (hasFrom) envelope.from = DeviceID::fromJSON(reader.value("from"), reader.pathTo("from"));
}

template <class Routed>
bool routeValid(const Routed& envelope, CloudEnvelope::Direction direction) {
    // An envelope built in memory may carry both or neither; it is then valid in no direction.
    const bool toOnly = envelope.to && !envelope.from;
    const bool fromOnly = envelope.from && !envelope.to;
    return direction == CloudEnvelope::Direction::deviceToServer ? toOnly : fromOnly;
}

const JSONMemberNames& envelopeMemberNames() {
    // Gathers the member names that the readers here use, including those of presence entries, and
    // links to the set for signal payloads. A new member belongs here too. The static is built on
    // the first call and lives on, so the pointer decode hands to the parser stays good.
    static const JSONMemberNames names{
        {"type", "session", "to", "from", "payload", "reason", "line", "hosts", "code", "deviceID", "name",
         "online", "status", "lastSeenAt"},
        {&SignalingMessage::memberNames()}};
    return names;
}

}  // namespace

JSON PresenceEntry::toJSON() const {
    JSON object{{"deviceID", deviceID.toJSON()}, {"name", name}, {"online", online}, {"status", status}};
    if (lastSeenAt) {
        // Fractions of a second are cut off, so a date of 12.9 s is written as 12 and does not
        // come back equal.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lastSeenAt->time_since_epoch());
        object["lastSeenAt"] = std::int64_t(seconds.count());
    } else {
        object["lastSeenAt"] = nullptr;
    }
    return object;
}

PresenceEntry PresenceEntry::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    PresenceEntry entry{DeviceID::fromJSON(reader.value("deviceID"), reader.pathTo("deviceID")),
                        reader.string("name"), reader.boolean("online"), reader.string("status"), std::nullopt};
    if (auto seconds = reader.optionalNumber("lastSeenAt")) {
        entry.lastSeenAt = dateFromSecondsSince1970(*seconds);
    }
    return entry;
}

std::string_view CloudEnvelope::typeName() const { return typeNames[value_.index()]; }

JSON CloudEnvelope::toJSON() const {
    JSON object{{"type", std::string(typeName())}};
    // Ping and Pong match no branch below and are written with their type alone.
    std::visit(
        [&](const auto& envelope) {
            using T = std::decay_t<decltype(envelope)>;
            if constexpr (std::is_same_v<T, Open>) {
                writeRoute(object, envelope);
            } else if constexpr (std::is_same_v<T, Signal>) {
                writeRoute(object, envelope);
                object["payload"] = envelope.payload.toJSON();
            } else if constexpr (std::is_same_v<T, Close>) {
                object["session"] = asciiLowercased(envelope.session);
                object["reason"] = sanitizedText(envelope.reason, closeReasonLimits);
            } else if constexpr (std::is_same_v<T, Status>) {
                object["line"] = sanitizedText(envelope.line, statusLineLimits);
            } else if constexpr (std::is_same_v<T, Presence>) {
                JSON hosts = JSON::array();
                for (const auto& entry : envelope.hosts) hosts.push_back(entry.toJSON());
                object["hosts"] = std::move(hosts);
            } else if constexpr (std::is_same_v<T, CloudEnvelope::Error>) {
                object["session"] = envelope.session ? JSON(asciiLowercased(*envelope.session)) : JSON(nullptr);
                object["code"] = sanitizedText(envelope.code, errorCodeLimits);
            }
        },
        value_);
    return object;
}

CloudEnvelope CloudEnvelope::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    const auto type = reader.string("type");
    const auto found = std::find(typeNames.begin(), typeNames.end(), type);
    if (found == typeNames.end()) {
        reader.fail("type", json::invalidCaseDescription("CloudEnvelope.Kind", type));
    }
    // The numbers are positions in typeNames. An unknown name has already failed above, so the
    // default case can only be 7, "pong".
    switch (found - typeNames.begin()) {
        case 0: {
            Open open{readSession(reader), std::nullopt, std::nullopt};
            readRoute(reader, open);
            return open;
        }
        case 1: {
            auto session = readSession(reader);
            // Serves only to hold `to` and `from` for readRoute, because the Signal is built in
            // one step once its payload has been read.
            Open route;
            readRoute(reader, route);
            auto payload = SignalingMessage::fromJSON(reader.value("payload"), reader.pathTo("payload"));
            return Signal{std::move(session), std::move(route.to), std::move(route.from), std::move(payload)};
        }
        case 2: {
            auto session = readSession(reader);
            return Close{std::move(session), sanitizedText(reader.string("reason"), closeReasonLimits)};
        }
        case 3: return Status{sanitizedText(reader.string("line"), statusLineLimits)};
        case 4: return Presence{json::readArray<PresenceEntry>(reader, "hosts", PresenceEntry::fromJSON)};
        case 5: {
            std::optional<std::string> session;
            if (reader.has("session")) session = readSession(reader);
            return Error{std::move(session), sanitizedText(reader.string("code"), errorCodeLimits)};
        }
        case 6: return Ping{};
        default: return Pong{};
    }
}

// Sorted keys make the output independent of the order in which toJSON adds the members.
Bytes CloudEnvelope::encoded() const { return writeJSONBytes(toJSON(), JSONStyle::sortedKeys); }

// The writer replaces bytes that are not UTF-8, so the text is always valid.
std::string CloudEnvelope::jsonString() const { return writeJSON(toJSON(), JSONStyle::sortedKeys); }

CloudEnvelope CloudEnvelope::decode(ByteView data) {
    // Checked before parsing, so an oversized input costs no parse. Exactly maxBytes still passes.
    if (data.size() > maxBytes) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "CloudEnvelope exceeds maxBytes (" + std::to_string(maxBytes) + ")");
    }
    return fromJSON(parseJSON(data, &envelopeMemberNames()));
}

CloudEnvelope CloudEnvelope::decode(ByteView data, Direction direction) {
    auto envelope = decode(data);
    if (!envelope.isValid(direction)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            std::string("CloudEnvelope not valid in direction ") + toString(direction));
    }
    return envelope;
}

bool CloudEnvelope::isValid(Direction direction) const {
    const bool toServer = direction == Direction::deviceToServer;
    return std::visit(
        [&](const auto& envelope) {
            using T = std::decay_t<decltype(envelope)>;
            // Routed types may go either way, but the direction decides which end they name: `to`
            // towards the server, `from` towards the device.
            if constexpr (std::is_same_v<T, Open> || std::is_same_v<T, Signal>) {
                return routeValid(envelope, direction);
            } else if constexpr (std::is_same_v<T, Close>) {
                return true;
            } else if constexpr (std::is_same_v<T, Status> || std::is_same_v<T, Ping>) {
                return toServer;
            } else {
                return !toServer;  // presence, error, pong
            }
        },
        value_);
}

// Makes a text fit for one line in three steps: white space is collapsed and control characters
// dropped, then whole characters are kept up to both limits, then the ends are trimmed. If nothing
// is left, the result is the fallback.
std::string CloudEnvelope::sanitizedText(std::string_view text, std::size_t maxCharacters, std::size_t maxScalars,
                                         std::string_view fallback) {
    std::vector<char32_t> collapsed;
    bool spacePending = false;
    for (char32_t c : unicodeScalars(text)) {
        // Tested before control characters because a line break is both: "a\nb" must become "a b",
        // not "ab".
        if (isUnicodeWhiteSpace(c)) {
            // A space is only noted here and added once another character follows, so white space
            // at either end vanishes and a run becomes one space.
            spacePending = !collapsed.empty();
            continue;
        }
        if (isControlOrFormat(c)) continue;
        if (spacePending) {
            collapsed.push_back(U' ');
            spacePending = false;
        }
        collapsed.push_back(c);
    }

    std::vector<char32_t> kept;
    for (const auto& character : graphemeClusters(collapsed, maxCharacters)) {
        std::vector<char32_t> scalars;
        std::size_t marks = 0;
        for (char32_t c : character) {
            // Only marks are counted. A letter with five combining marks keeps the first two,
            // which bounds how far marks can stack.
            if (isNonspacingOrEnclosingMark(c) && ++marks > 2) continue;
            scalars.push_back(c);
        }
        // A character goes in whole or not at all, and the first that does not fit ends the text.
        // With 4 scalars kept and a limit of 5, a character of 2 stops it at 4, even if a shorter
        // one follows.
        if (kept.size() + scalars.size() > maxScalars) break;
        kept.insert(kept.end(), scalars.begin(), scalars.end());
    }

    // The limits can cut right after a space: "ab cd" held to three characters is "ab " and must
    // lose its end again. The backward search stops at `first`, so a text of spaces alone gives an
    // empty range and the fallback.
    auto first = std::find_if_not(kept.begin(), kept.end(), isHorizontalSpace);
    auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), isHorizontalSpace).base();
    if (first >= last) return std::string(fallback);
    return utf8String(std::vector<char32_t>(first, last));
}

const char* toString(CloudEnvelope::Direction direction) {
    return direction == CloudEnvelope::Direction::deviceToServer ? "deviceToServer" : "serverToDevice";
}

std::ostream& operator<<(std::ostream& out, const CloudEnvelope& envelope) {
    out << "CloudEnvelope(" << envelope.typeName();
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Picks the types that have a session by the member itself, so a new type with a
            // session is printed without a change here. Error's is optional and needs its own
            // branch.
            if constexpr (requires { value.session; }) {
                if constexpr (std::is_same_v<T, CloudEnvelope::Error>) {
                    if (value.session) out << " " << *value.session;
                } else {
                    out << " " << value.session;
                }
            }
            // Reason and code go through peerTextExcerpt before they are printed. Status lines,
            // signal payloads and host lists are not printed at all.
            if constexpr (std::is_same_v<T, CloudEnvelope::Close>) out << " \"" << peerTextExcerpt(value.reason) << "\"";
            if constexpr (std::is_same_v<T, CloudEnvelope::Error>) out << " \"" << peerTextExcerpt(value.code) << "\"";
        },
        envelope.value());
    return out << ")";
}

}  // namespace velto
