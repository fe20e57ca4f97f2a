/*
 * Converts a session-bound input event to and from JSON bytes, with decode parsing under the
 * member names of both levels before fromJSON reads the tree.
 */
#include "VeltoCore/Protocol/DesktopInput.h"

namespace velto {

JSON DesktopInput::toJSON() const { return JSON{{"event", event.toJSON()}, {"sessionID", sessionID.uuidString()}}; }

DesktopInput DesktopInput::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    // Read before the session ID, so a message with both parts bad reports the event.
    auto event = InputEvent::fromJSON(r.value("event"), r.pathTo("event"));
    return DesktopInput(r.uuid("sessionID"), std::move(event));
}

Bytes DesktopInput::encoded() const { return writeJSONBytes(toJSON(), JSONStyle::sortedKeysEscapedSlash); }

DesktopInput DesktopInput::decode(ByteView data) {
    static const JSONMemberNames names{{"event", "sessionID"}, {&InputEvent::memberNames()}};
    return fromJSON(parseJSON(data, &names));
}

}  // namespace velto
