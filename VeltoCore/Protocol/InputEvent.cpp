/*
 * Converts input events to and from JSON objects whose "type" member names the alternative held.
 * Writing visits the variant and emits that alternative's members; reading looks at "type" first
 * and then asks for just the members that belong to it. The type strings and member names appear
 * in both directions and must stay the same in both, and the name list given to the parser must
 * cover what the reader asks for.
 */
#include "VeltoCore/Protocol/InputEvent.h"

#include "VeltoCore/Support/PeerText.h"

namespace velto {

std::string_view toString(MouseButton button) {
    switch (button) {
        case MouseButton::left: return "left";
        case MouseButton::right: return "right";
        case MouseButton::middle: return "middle";
    }
    // Reached only for a value outside the enum; the switch covers the declared buttons.
    return "left";
}

std::optional<MouseButton> mouseButtonFromString(std::string_view text) {
    // Compares against toString, so each spelling is kept in one place. A new button must be added
    // to this list as well as to the switch.
    for (auto button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
        if (toString(button) == text) return button;
    }
    return std::nullopt;
}

JSON InputEvent::toJSON() const {
    struct Writer {
        JSON operator()(const PointerMove& e) const {
            return JSON{{"type", "pointerMove"}, {"x", json::number(e.x, {"x"})}, {"y", json::number(e.y, {"y"})}};
        }
        JSON operator()(const PointerButton& e) const {
            return JSON{{"type", "pointerButton"},
                        {"button", std::string(toString(e.button))},
                        {"down", e.down},
                        {"x", json::number(e.x, {"x"})},
                        {"y", json::number(e.y, {"y"})}};
        }
        JSON operator()(const Scroll& e) const {
            return JSON{{"type", "scroll"},
                        {"dx", json::number(e.dx, {"dx"})},
                        {"dy", json::number(e.dy, {"dy"})},
                        {"x", json::number(e.x, {"x"})},
                        {"y", json::number(e.y, {"y"})}};
        }
        JSON operator()(const Text& e) const { return JSON{{"type", "text"}, {"text", e.text}}; }
        JSON operator()(const Key& e) const {
            // Modifiers travel as the raw integer, so shift with command is written as 9 and
            // unnamed bits survive the trip.
            return JSON{{"type", "key"}, {"keyCode", e.keyCode}, {"down", e.down}, {"modifiers", e.modifiers.rawValue}};
        }
    };
    return std::visit(Writer{}, value_);
}

const JSONMemberNames& InputEvent::memberNames() {
    // Built on the first call and kept for the life of the program. A member newly read in
    // fromJSON has to be added here too.
    static const JSONMemberNames names{"type",   "x",    "y",    "dx",      "dy",
                                       "button", "down", "text", "keyCode", "modifiers"};
    return names;
}

InputEvent InputEvent::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader r(value, codingPath);
    auto type = r.string("type");
    // Braced initialisation evaluates left to right, so x is read before y and a problem with x is
    // reported first.
    if (type == "pointerMove") return PointerMove{r.number("x"), r.number("y")};
    if (type == "pointerButton") {
        auto name = r.string("button");
        auto button = mouseButtonFromString(name);
        // The dereference below relies on fail not returning.
        if (!button) r.fail("button", json::invalidCaseDescription("MouseButton", name));
        return PointerButton{*button, r.boolean("down"), r.number("x"), r.number("y")};
    }
    if (type == "scroll") return Scroll{r.number("dx"), r.number("dy"), r.number("x"), r.number("y")};
    if (type == "text") return Text{r.string("text")};
    if (type == "key") return Key{r.uint16("keyCode"), r.boolean("down"), KeyModifiers(r.int64("modifiers"))};
    // The type text comes from the peer, so an excerpt of it goes into the message.
    r.fail("type", "Unknown input event type \"" + peerTextExcerpt(type) + "\".");
}

Bytes InputEvent::encoded() const { return writeJSONBytes(toJSON(), JSONStyle::sortedKeysEscapedSlash); }

InputEvent InputEvent::decode(ByteView data) { return fromJSON(parseJSON(data, &memberNames())); }

}  // namespace velto
