/*
 * Converts a device's kind, name and public key to JSON and back. Both directions of the kind use
 * the same two words, so what is written can be read again. Reading hands the coding path down, so
 * a DecodingError can point at the member that failed.
 */
#include "VeltoCore/Cloud/DeviceRegistration.h"

#include "VeltoCore/Support/Base64.h"

namespace velto {

const char* toString(DeviceKind kind) { return kind == DeviceKind::host ? "host" : "client"; }

std::optional<DeviceKind> deviceKindFromString(std::string_view text) {
    // The match is exact: "Host" or an empty text gives nothing.
    if (text == "host") return DeviceKind::host;
    if (text == "client") return DeviceKind::client;
    return std::nullopt;
}

JSON toJSON(DeviceKind kind) { return toString(kind); }

DeviceKind deviceKindFromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    auto text = json::asString(value, codingPath);
    auto kind = deviceKindFromString(text);
    if (!kind) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                            json::invalidCaseDescription("DeviceKind", text));
    }
    return *kind;
}

JSON DeviceRegistration::toJSON() const {
    // The call is qualified because a plain toJSON here would find only the member function, which
    // takes no argument.
    return JSON{{"kind", velto::toJSON(kind)}, {"name", name}, {"publicKey", base64Encode(publicKey)}};
}

DeviceRegistration DeviceRegistration::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    return {deviceKindFromJSON(reader.value("kind"), reader.pathTo("kind")), reader.string("name"),
            reader.bytes("publicKey")};
}

}  // namespace velto
