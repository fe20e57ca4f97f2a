/*
 * Maps the account server's JSON answers to value types and, for some of them, back again. Each
 * fromJSON lays a JSONObjectReader over the value and its coding path and takes the members by
 * key; dates and identifiers also receive the path extended by their key, so a failure can be tied
 * to its place. Decoding failures leave as exceptions, except in ErrorEnvelope::decode, which
 * returns nothing so that its caller can fall back to the status.
 */
#include "VeltoCore/Cloud/AccountResponses.h"

#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSONArray.h"

namespace velto {

namespace {

SystemTime dateOf(const JSONObjectReader& reader, std::string_view key) {
    return rfc3339DateFromJSON(reader.value(key), reader.pathTo(key));
}

DeviceID deviceIDOf(const JSONObjectReader& reader, std::string_view key) {
    return DeviceID::fromJSON(reader.value(key), reader.pathTo(key));
}

}  // namespace

JSON SignInResponse::toJSON() const {
    return JSON{{"accountID", accountID}, {"deviceID", deviceID.toJSON()}, {"sessionToken", sessionToken}};
}

SignInResponse SignInResponse::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    // Braced initialisers run left to right, so when several members are bad, the first one listed
    // is the one reported.
    return {reader.string("accountID"), deviceIDOf(reader, "deviceID"), reader.string("sessionToken")};
}

JSON SessionRefreshResponse::toJSON() const {
    return JSON{{"sessionToken", sessionToken}, {"expiresAt", rfc3339DateString(expiresAt)}};
}

SessionRefreshResponse SessionRefreshResponse::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    return {reader.string("sessionToken"), dateOf(reader, "expiresAt")};
}

JSON RegisteredDevice::toJSON() const {
    // The qualified velto::toJSON is needed for the kind: inside this method the plain name finds
    // the member toJSON, which hides the free function.
    JSON object{{"deviceID", deviceID.toJSON()},
                {"kind", velto::toJSON(kind)},
                {"name", name},
                {"publicKey", base64Encode(publicKey)},
                {"createdAt", rfc3339DateString(createdAt)}};
    // A device without this date gets no key at all, rather than a null.
    if (lastSeenAt) object["lastSeenAt"] = rfc3339DateString(*lastSeenAt);
    return object;
}

RegisteredDevice RegisteredDevice::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    RegisteredDevice device{deviceIDOf(reader, "deviceID"),
                            deviceKindFromJSON(reader.value("kind"), reader.pathTo("kind")),
                            reader.string("name"),
                            reader.bytes("publicKey"),
                            dateOf(reader, "createdAt"),
                            std::nullopt};
    // A missing or null key leaves the field empty, but a value that is present and not a valid
    // date fails the device, and with it the list being read.
    if (const JSON* lastSeen = reader.optionalValue("lastSeenAt")) {
        device.lastSeenAt = rfc3339DateFromJSON(*lastSeen, reader.pathTo("lastSeenAt"));
    }
    return device;
}

DevicesResponse DevicesResponse::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    return {json::readArray<RegisteredDevice>(reader, "devices", RegisteredDevice::fromJSON)};
}

JSON AccountDeletionResponse::toJSON() const { return JSON{{"deleted", deleted}, {"appleRevoked", appleRevoked}}; }

AccountDeletionResponse AccountDeletionResponse::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    return {reader.boolean("deleted"), reader.boolean("appleRevoked")};
}

JSON DeviceRevocationResponse::toJSON() const {
    return JSON{{"deviceID", deviceID.toJSON()}, {"revokedAt", rfc3339DateString(revokedAt)}};
}

DeviceRevocationResponse DeviceRevocationResponse::fromJSON(const JSON& value,
                                                            const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    return {deviceIDOf(reader, "deviceID"), dateOf(reader, "revokedAt")};
}

SignOutResponse SignOutResponse::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    return {JSONObjectReader(value, codingPath).boolean("signedOut")};
}

std::optional<ErrorEnvelope> ErrorEnvelope::decode(ByteView body) {
    try {
        // Static, so the names are built on the first error answer and shared by later ones.
        static const JSONMemberNames names{{"error"}, {}, 16};
        JSON value = parseJSON(body, &names);
        // A body such as [] or "busy" is valid JSON and would not throw in parsing, so it is
        // turned away here. An object without "error" does give an envelope, with the field empty;
        // one whose "error" is a number ends in the handler below.
        if (!value.is_object()) return std::nullopt;
        return ErrorEnvelope{JSONObjectReader(value).optionalString("error")};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::ostream& operator<<(std::ostream& out, const SignInResponse& response) {
    // The marker is fixed text, so the output does not even show whether the token is empty.
    return out << "SignInResponse(accountID: " << response.accountID << ", deviceID: " << response.deviceID
               << ", sessionToken: <redacted>)";
}

std::ostream& operator<<(std::ostream& out, const SessionRefreshResponse& response) {
    return out << "SessionRefreshResponse(sessionToken: <redacted>, expiresAt: "
               << rfc3339DateString(response.expiresAt) << ")";
}

}  // namespace velto
