/*
 * Pins the JSON form of input events and of the envelope that ties an event to a session. Literal
 * JSON goes through decode and is compared with a value, and values go through encoded and are
 * compared with literal text, so a change in either direction shows up. Text that breaks a rule
 * must end in DecodingError, a value JSON cannot hold in EncodingError. The modifier set is tested
 * separately, because its raw number is what travels in a key event.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoCore/Protocol/InputEvent.h"

namespace velto {
namespace {

InputEvent decodeEvent(std::string_view text) {
    return InputEvent::decode(bytesOf(text));
}

// The second row shows that a member foreign to the event kind, here a button on a move, is
// ignored. Modifiers 9 is 8 for command plus 1 for shift, while 16 must survive decoding as a raw
// number. Key code 65535 is the highest accepted value.
TEST(InputEvent, ReadsEveryCase) {
    struct Case {
        std::string json;
        InputEvent expected;
    };
    std::vector<Case> cases = {
        {R"({"type":"pointerMove","x":0.5,"y":0.25})", InputEvent::PointerMove{0.5, 0.25}},
        {R"({"type":"pointerMove","x":0.5,"y":0.25,"button":"left"})", InputEvent::PointerMove{0.5, 0.25}},
        {R"({"type":"pointerButton","button":"middle","down":false,"x":1,"y":0})",
         InputEvent::PointerButton{MouseButton::middle, false, 1, 0}},
        {R"({"type":"key","keyCode":36,"down":true,"modifiers":9})",
         InputEvent::Key{36, true, {KeyModifiers::command, KeyModifiers::shift}}},
        {R"({"type":"key","keyCode":65535,"down":false,"modifiers":16})", InputEvent::Key{65535, false, KeyModifiers(16)}},
        {R"({"type":"text","text":""})", InputEvent::Text{""}},
        {R"({"type":"scroll","dx":0,"dy":-12.5,"x":0.5,"y":0.5})", InputEvent::Scroll{0, -12.5, 0.5, 0.5}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEvent(c.json), c.expected) << c.json;
}

// Each text departs from an accepted form in one way: button names are case-sensitive, 65536 and
// -1 fall just outside the key code range, and strings are not converted to numbers or booleans.
// The scroll lacks x, and the last text is cut off before its closing brace.
TEST(InputEvent, RefusesMalformedEvents) {
    for (const char* bad : {
             R"({"type":"pointerButton","button":"MIDDLE","down":false,"x":1,"y":0})",
             R"({"type":"key","keyCode":65536,"down":true,"modifiers":0})",
             R"({"type":"key","keyCode":-1,"down":true,"modifiers":0})",
             R"({"type":"key","keyCode":1,"down":"yes","modifiers":0})",
             R"({"type":"scroll","dx":0,"dy":-12.5,"y":0.5})",
             R"({"type":"hover","x":0,"y":0})",
             R"({"x":0,"y":0})",
             R"({"type":"pointerMove","x":"0","y":0})",
             R"([])",
             R"({"type":"text")",
         }) {
        EXPECT_THROW(decodeEvent(bad), DecodingError) << bad;
    }
}

TEST(InputEvent, WritesSortedKeysWithEscapedSlash) {
    struct Case {
        InputEvent event;
        std::string json;
    };
    // Whole doubles are written without a fraction, so 1 and -3 appear as plain integers, and the
    // slash in a/b becomes \/.
    std::vector<Case> cases = {
        {InputEvent::Key{0, true, {}}, R"({"down":true,"keyCode":0,"modifiers":0,"type":"key"})"},
        {InputEvent::PointerButton{MouseButton::left, true, 0.5, 1},
         R"({"button":"left","down":true,"type":"pointerButton","x":0.5,"y":1})"},
        {InputEvent::Scroll{1.25, -3, 0, 0}, R"({"dx":1.25,"dy":-3,"type":"scroll","x":0,"y":0})"},
        {InputEvent::Text{"a/b"}, R"({"text":"a\/b","type":"text"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringOf(c.event.encoded()), c.json);
        EXPECT_EQ(InputEvent::decode(c.event.encoded()), c.event);
    }
    // JSON has no spelling for NaN, so encoding must throw instead of writing text that no decoder
    // could read.
    EXPECT_THROW(InputEvent(InputEvent::PointerMove{NAN, 0}).encoded(), EncodingError);
}

TEST(KeyModifiers, BehavesAsASet) {
    KeyModifiers held{KeyModifiers::shift, KeyModifiers::command};
    // Shift is 1 and command is 8, which gives 9. Dropping shift leaves 8, and adding option,
    // which is 4, gives the 12 expected further down.
    EXPECT_EQ(held.rawValue, 9);
    EXPECT_TRUE(held.contains(KeyModifiers::command));
    EXPECT_FALSE(held.contains(KeyModifiers::option));
    EXPECT_TRUE(KeyModifiers{KeyModifiers::shift}.isSubset(held));
    EXPECT_TRUE(held.isDisjoint(KeyModifiers::control));
    EXPECT_EQ(held.symmetricDifference(KeyModifiers::shift), KeyModifiers::command);
    held.remove(KeyModifiers::shift);
    held.insert(KeyModifiers::option);
    EXPECT_EQ(held.rawValue, 12);
    EXPECT_EQ(held.intersection(KeyModifiers::option), KeyModifiers::option);
    EXPECT_TRUE(KeyModifiers().isEmpty());
}

TEST(DesktopInput, CarriesTheSessionIdentifier) {
    const auto session = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    DesktopInput input(session, InputEvent::PointerMove{0.5, 0.25});
    EXPECT_EQ(stringOf(input.encoded()),
              R"({"event":{"type":"pointerMove","x":0.5,"y":0.25},"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    // Key order and the letter case of the UUID do not matter on reading, although writing uses
    // sorted keys and upper case.
    EXPECT_EQ(DesktopInput::decode(bytesOf(
                  R"({"sessionID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","event":{"type":"pointerMove","x":0.5,"y":0.25}})")),
              input);
    EXPECT_NE(input, DesktopInput(UUID::random(), InputEvent::PointerMove{0.5, 0.25}));
    // The last text has a valid session but a text event without its text, so a failure inside the
    // nested event must surface from the envelope as well.
    for (const char* bad : {R"({"sessionID":"not-a-uuid","event":{"type":"text","text":"a"}})",
                            R"({"event":{"type":"text","text":"a"}})",
                            R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","event":{"type":"text"}})"}) {
        EXPECT_THROW(DesktopInput::decode(bytesOf(bad)), DecodingError) << bad;
    }
}

}  // namespace
}  // namespace velto
