/*
 * Turns the session into JSON bytes for storage and back, and prints it with the token redacted.
 * The keys that encoded writes are the ones decode requires, so a change to one must be made in
 * both.
 */
#include "VeltoCore/Cloud/StoredSession.h"

namespace velto {

Bytes StoredSession::encoded() const {
    OrderedJSON object{{"accountID", accountID},
                       {"deviceID", deviceID.rawValue()},
                       {"sessionToken", sessionToken},
                       {"expiresAt", rfc3339DateString(expiresAt)}};
    return writeJSONBytes(object);
}

StoredSession StoredSession::decode(ByteView data) {
    static const JSONMemberNames names{{"accountID", "deviceID", "sessionToken", "expiresAt"}, {}, 16};
    JSON value = parseJSON(data, &names);
    JSONObjectReader reader(value);
    // Braced initialisation evaluates left to right, so with several bad members the first in this
    // order is the one reported.
    return {reader.string("accountID"), DeviceID::fromJSON(reader.value("deviceID"), reader.pathTo("deviceID")),
            reader.string("sessionToken"),
            rfc3339DateFromJSON(reader.value("expiresAt"), reader.pathTo("expiresAt"))};
}

std::ostream& operator<<(std::ostream& out, const StoredSession& session) {
    return out << "StoredSession(accountID: " << session.accountID << ", deviceID: " << session.deviceID
               << ", sessionToken: <redacted>, expiresAt: " << rfc3339DateString(session.expiresAt) << ")";
}

}  // namespace velto
