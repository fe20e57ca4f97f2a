/*
 * Feeds scripted input events to an InputInjector whose poster only records them, then compares
 * the recorded system events with a list written by hand. Most behaviour sits in one table: a
 * row's steps run in order against a fake clock, and the row also picks the tier and whether a
 * display layout is set. Separate tests cover over-long text, a poster that refuses events, and
 * copies of one injector. The log sink is shared by the whole process, so a test that captures
 * logs swaps in its own sink and puts the previous one back afterwards.
 */
#include "VeltoHost/Input/InputInjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Input/RecordingEventPoster.h"

namespace velto::host {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr auto L = MouseButton::left;
constexpr auto R = MouseButton::right;
constexpr auto M = MouseButton::middle;

// Bounds of 1024 x 512 points at (100, 50): whole points are exact normalized positions.
const DesktopRect bounds{100, 50, 1024, 512};
// Undoes the injector's mapping: 612 gives (612 - 100) / 1024 = 0.5. Dividing by a power of two
// loses nothing, so the expected points can be compared for exact equality.
constexpr double nx(double x) { return (x - 100) / 1024; }
// The far edge is y = 50 + 512 = 562 and lies outside the display. That is why the clamping row,
// with a normalized y of 2, expects the largest double below 562.
constexpr double ny(double y) { return (y - 50) / 512; }

// Two displays side by side, the right one half as tall: the canvas's lower right is empty.
DesktopLayout twoDisplayLayout() {
    DesktopLayout layout;
    layout.sessionID = UUID::random();
    // Frame and desktop have the same size, so a normalized position times 2000 x 500 is directly
    // the desktop point: (0.75, 0.25) is (1500, 125), on the second display, and (0.75, 0.9) is
    // (1500, 450), in the empty corner.
    layout.frameWidth = 2000;
    layout.frameHeight = 500;
    layout.desktopBounds = {0, 0, 2000, 500};
    layout.displays = {{1, {0, 0, 1000, 500}, {0, 0, 1000, 500}, 1000, 500, true},
                       {2, {1000, 0, 1000, 250}, {1000, 0, 1000, 250}, 1000, 250, false}};
    return layout;
}

// Moves the fake clock forward. Steps without one between them happen at the same instant, which
// matters for click counting.
struct Advance {
    double seconds;
};
// An empty tag that makes the test call releaseAll(). Rows often end with it to show what the
// injector still believes is held; a second one in a row must post nothing.
struct ReleaseAll {};
using Step = std::variant<InputEvent, Advance, ReleaseAll>;

// Pointer events at desktop points.
InputEvent move(double x, double y) { return InputEvent::PointerMove{nx(x), ny(y)}; }
// The default point (612, 306) is the centre of the bounds, 0.5 in both directions, and the
// expected-event helpers below that share this default must stay in step with it.
InputEvent button(MouseButton b, bool down, double x = 612, double y = 306) {
    return InputEvent::PointerButton{b, down, nx(x), ny(y)};
}
// Takes the horizontal delta first, while the expected scroll() below takes the vertical one
// first. So scrollAt(2.5, -2.5) is matched by scroll(-3, 3), and scrollAt(0.49, -0.5) by
// scroll(-1, 0).
InputEvent scrollAt(double dx, double dy, double x = 612, double y = 306) {
    return InputEvent::Scroll{dx, dy, nx(x), ny(y)};
}
// The modifiers may hold bits outside the four named ones: the table presses a key with 9 | 16 and
// expects just shift and command, so the 16 must not reach the posted event.
InputEvent key(std::uint16_t code, bool down, KeyModifiers modifiers = {}) {
    return InputEvent::Key{code, down, modifiers};
}

// The click count stays 0 for moves and drags; only presses and releases carry one. A plain move
// still needs a button value, and the rows expect left there.
SystemInputEvent mouse(MouseEventType type, MouseButton b, double x, double y, std::int64_t clicks = 0) {
    return MouseEvent{type, b, {x, y}, clicks};
}
// An empty modifier set and nullopt are different expectations. Keys sent by a client carry a set,
// even an empty one, while the key releases made by releaseAll() carry nullopt.
SystemInputEvent keyboard(std::uint16_t code, bool down, std::optional<KeyModifiers> modifiers = KeyModifiers{}) {
    return KeyboardEvent{code, down, modifiers};
}
SystemInputEvent scroll(std::int32_t vertical, std::int32_t horizontal, double x = 612, double y = 306) {
    return ScrollWheelEvent{vertical, horizontal, {x, y}};
}
// Each chunk appears twice in a row, down then up, before the next chunk starts; an injector that
// sent all the downs first would fail the comparison.
std::vector<SystemInputEvent> typed(const std::vector<std::u16string>& chunks) {
    std::vector<SystemInputEvent> events;
    for (const auto& chunk : chunks) {
        events.push_back(TextEvent{chunk, true});
        events.push_back(TextEvent{chunk, false});
    }
    return events;
}

using enum MouseEventType;

// One table row. The members are filled by position, so a row that needs a layout or a log message
// must spell out the tier before it.
struct InjectorCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<SystemInputEvent> posted;
    AuthorizationTier tier = AuthorizationTier::full;
    bool layout = false;
    // Left empty, the row makes no claim about logging, and stray log lines do not fail it.
    std::string logged = {};
};

// The expected lists are complete and ordered: an extra event, a missing one or a swapped pair
// fails the row. Rows about dropped events therefore need nothing more than an empty or shorter
// list.
std::vector<InjectorCase> injectorCases() {
    // Twenty-five units split into a chunk of 20 and a chunk of 5.
    const std::string letters25(25, 'a');
    const std::u16string units20(20, u'a');
    // Nineteen letters and a surrogate pair make 21 units. Filling the first chunk to 20 would
    // separate the halves of the pair, so it stops at 19 and the pair travels whole in the second.
    const std::u16string units19(19, u'a');
    // Click counting compares a press with the one before it. In the row with distances, 617 is 5
    // points from 612 and starts again at 1, 614 is 3 points from 617 and counts 2, the 0.6 s
    // pause exceeds the 0.5 s interval and gives 1, and the right button starts its own count at
    // 1. In the layout row with a press outside every display, the first left release is posted at
    // (500, 250), the last good point; the later ones find nothing held and have no display under
    // them, so they vanish.
    return {
        {"view only posts nothing and release all finds nothing",
         {move(612, 306), button(L, true), key(0, true), InputEvent::Text{"hi"}, scrollAt(0, 10), ReleaseAll{}},
         {},
         AuthorizationTier::viewOnly},
        {"desktop only injects",
         {move(612, 306)},
         {mouse(mouseMoved, L, 612, 306)},
         AuthorizationTier::desktopOnly},
        {"quick presses in place count 1, 2, 3 and releases carry their press's count",
         {button(L, true), button(L, false), Advance{0.2}, button(L, true), button(L, false), Advance{0.2},
          button(L, true), button(L, false)},
         {mouse(leftMouseDown, L, 612, 306, 1), mouse(leftMouseUp, L, 612, 306, 1),
          mouse(leftMouseDown, L, 612, 306, 2), mouse(leftMouseUp, L, 612, 306, 2),
          mouse(leftMouseDown, L, 612, 306, 3), mouse(leftMouseUp, L, 612, 306, 3)}},
        {"a press 5 points away, after the interval or of another button counts 1; 3 points away counts on",
         {button(L, true, 612), button(L, false, 612), Advance{0.1}, button(L, true, 617), button(L, false, 617),
          Advance{0.1}, button(L, true, 614), button(L, false, 614), Advance{0.6}, button(L, true, 614),
          button(L, false, 614), button(R, true, 614), button(R, false, 614)},
         {mouse(leftMouseDown, L, 612, 306, 1), mouse(leftMouseUp, L, 612, 306, 1),
          mouse(leftMouseDown, L, 617, 306, 1), mouse(leftMouseUp, L, 617, 306, 1),
          mouse(leftMouseDown, L, 614, 306, 2), mouse(leftMouseUp, L, 614, 306, 2),
          mouse(leftMouseDown, L, 614, 306, 1), mouse(leftMouseUp, L, 614, 306, 1),
          mouse(rightMouseDown, R, 614, 306, 1), mouse(rightMouseUp, R, 614, 306, 1)}},
        {"a release of a button not held is posted with click state 1",
         {button(M, false, 100, 50)},
         {mouse(otherMouseUp, M, 100, 50, 1)}},
        {"moves drag the held button: left first, then right, then middle",
         {button(L, true), move(700, 306), button(L, false, 700), button(M, true, 700), button(R, true, 700),
          move(800, 306), button(R, false, 800), move(900, 306), button(M, false, 900), move(1000, 306)},
         {mouse(leftMouseDown, L, 612, 306, 1), mouse(leftMouseDragged, L, 700, 306),
          mouse(leftMouseUp, L, 700, 306, 1), mouse(otherMouseDown, M, 700, 306, 1),
          mouse(rightMouseDown, R, 700, 306, 1), mouse(rightMouseDragged, R, 800, 306),
          mouse(rightMouseUp, R, 800, 306, 1), mouse(otherMouseDragged, M, 900, 306),
          mouse(otherMouseUp, M, 900, 306, 1), mouse(mouseMoved, L, 1000, 306)}},
        {"positions outside the frame clamp into the display",
         {InputEvent::PointerMove{-0.5, 2}},
         {mouse(mouseMoved, L, 100, std::nextafter(562.0, 0.0))}},
        {"non-finite positions are dropped and logged",
         {InputEvent::PointerMove{nan, 0.5}, InputEvent::PointerButton{L, true, 0.5, infinity},
          InputEvent::Scroll{0, 5, -infinity, 0}},
         {},
         AuthorizationTier::full,
         false,
         "dropped a pointer event with non-finite coordinates"},
        {"scroll deltas round half away from zero, NaN scrolls nothing, large ones clamp",
         {scrollAt(2.5, -2.5), scrollAt(nan, 25000.4), scrollAt(-25000, nan), scrollAt(0.49, -0.5)},
         {scroll(-3, 3), scroll(10000, 0), scroll(0, -10000), scroll(-1, 0)}},
        {"scrolls leave the last point alone",
         {button(L, true, 200, 100), scrollAt(0, 1, 1000, 500), ReleaseAll{}},
         {mouse(leftMouseDown, L, 200, 100, 1), scroll(1, 0, 1000, 500), mouse(leftMouseUp, L, 200, 100, 1)}},
        {"a key carries exactly the four modifiers it names",
         {key(36, true, KeyModifiers(9 | 16)), key(36, false, KeyModifiers(2 | 4))},
         {keyboard(36, true, KeyModifiers{KeyModifiers::shift, KeyModifiers::command}),
          keyboard(36, false, KeyModifiers{KeyModifiers::control, KeyModifiers::option})}},
        {"a key pressed twice is held once and one release clears it",
         {key(0, true), key(0, true), key(0, false), key(0, false), ReleaseAll{}},
         {keyboard(0, true), keyboard(0, true), keyboard(0, false), keyboard(0, false)}},
        {"release all lets go of buttons left, right, middle, then keys last pressed first, once",
         {button(M, true, 200, 100), button(R, true, 300, 150), button(L, true, 400, 200), key(0, true),
          key(11, true, {KeyModifiers::shift}), move(500, 250), ReleaseAll{}, ReleaseAll{}},
         {mouse(otherMouseDown, M, 200, 100, 1), mouse(rightMouseDown, R, 300, 150, 1),
          mouse(leftMouseDown, L, 400, 200, 1), keyboard(0, true), keyboard(11, true, {KeyModifiers::shift}),
          mouse(leftMouseDragged, L, 500, 250), mouse(leftMouseUp, L, 500, 250, 1),
          mouse(rightMouseUp, R, 500, 250, 1), mouse(otherMouseUp, M, 500, 250, 1),
          keyboard(11, false, std::nullopt), keyboard(0, false, std::nullopt)}},
        {"without any pointer event release all lets go at the origin of the display",
         {key(3, true), InputEvent::PointerButton{M, true, nan, 0}, ReleaseAll{}},
         {keyboard(3, true), keyboard(3, false, std::nullopt)},
         AuthorizationTier::full,
         false,
         "dropped a pointer event with non-finite coordinates"},
        {"with a layout a press outside every display is dropped; a release there lets go at the last point",
         {InputEvent::PointerButton{L, true, 0.25, 0.5}, InputEvent::PointerButton{R, true, 0.75, 0.9},
          InputEvent::PointerButton{L, false, 0.75, 0.9}, InputEvent::PointerButton{L, false, 0.75, 0.9},
          InputEvent::PointerButton{L, false, 2, 0.5}, ReleaseAll{}},
         {mouse(leftMouseDown, L, 500, 250, 1), mouse(leftMouseUp, L, 500, 250, 1)},
         AuthorizationTier::full,
         true},
        {"with a layout a position maps into its display",
         {InputEvent::PointerMove{0.75, 0.25}},
         {mouse(mouseMoved, L, 1500, 125)},
         AuthorizationTier::full,
         true},
        {"text goes in chunks of at most 20 units, each down then up",
         {InputEvent::Text{letters25}},
         typed({units20, std::u16string(5, u'a')})},
        {"a surrogate pair that would cross a chunk boundary opens the next chunk",
         {InputEvent::Text{std::string(19, 'a') + "\xF0\x9F\x98\x80"}},
         typed({units19, u"\U0001F600"})},
        {"empty text posts nothing",
         {InputEvent::Text{""}},
         {}},
    };
}

class InputInjectorTable : public ::testing::TestWithParam<InjectorCase> {};

// Runs one row: builds a new injector and recorder, plays the steps, then compares everything that
// was posted.
TEST_P(InputInjectorTable, PostsWhatTheEventsMean) {
    const InjectorCase& c = GetParam();
    std::vector<LogRecord> logs;
    auto previous = Log::setSink([&](const LogRecord& record) { logs.push_back(record); });
    auto poster = std::make_shared<RecordingEventPoster>();
    // The start value is arbitrary; only differences matter. Real time never enters, so a slow
    // machine cannot change a click count.
    double clock = 1000;
    // The 0.5 is the multi-click interval in seconds. The lambda holds the clock by reference, so
    // an Advance step is seen by the next event.
    InputInjector injector(bounds, c.tier, poster, 0.5, [&] { return clock; });
    if (c.layout) injector.desktopLayout = twoDisplayLayout();
    for (const Step& step : c.steps) {
        // A step holds exactly one alternative, and get_if gives null for the others, so just one
        // of these three lines acts on each pass.
        if (auto* event = std::get_if<InputEvent>(&step)) injector.inject(*event);
        if (auto* advance = std::get_if<Advance>(&step)) clock += advance->seconds;
        if (std::holds_alternative<ReleaseAll>(step)) injector.releaseAll();
    }
    // The sink writes into the local vector by reference, so it must be gone before this function
    // returns. Taking it out ahead of the checks also covers the early return of the ASSERT below.
    Log::setSink(previous);
    EXPECT_EQ(poster->recorded().events, c.posted);
    if (!c.logged.empty()) {
        // Without this check an empty log would skip the loop and let the row pass.
        ASSERT_FALSE(logs.empty());
        // Each captured line must be the expected one, so an unrelated message also fails the row.
        // The same message may appear more than once, as when three non-finite events are dropped.
        for (const auto& record : logs) {
            EXPECT_EQ(record.message, c.logged);
            EXPECT_EQ(record.category, "input");
            EXPECT_EQ(record.subsystem, "dev.velto.host");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Events, InputInjectorTable, ::testing::ValuesIn(injectorCases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so spaces and punctuation become underscores. Two rows whose
                             // names differ only in punctuation would collide.
                             std::string name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The text is 4095 + 2 + 1 = 4098 UTF-16 units. The cut falls before the surrogate pair instead of
// through it, and what follows is lost as well, even the single "b" that might still have fitted:
// 2 + 1 = 3 units dropped.
TEST(InputInjector, OverLongTextIsCutAtTheLimitAndTheDroppedUnitsAreLogged) {
    std::vector<LogRecord> logs;
    auto previous = Log::setSink([&](const LogRecord& record) { logs.push_back(record); });
    auto poster = std::make_shared<RecordingEventPoster>();
    InputInjector injector(bounds, AuthorizationTier::full, poster);
    injector.inject(InputEvent::Text{std::string(4095, 'a') + "\xF0\x9F\x98\x80" + "b"});
    Log::setSink(previous);

    std::u16string typedDown;
    std::size_t chunks = 0;
    for (const auto& event : poster->recorded().events) {
        // std::get throws if anything other than text was posted, which fails the test.
        const auto& text = std::get<TextEvent>(event);
        EXPECT_LE(text.text.size(), InputInjector::textChunkUnits);
        // Each chunk is posted as down and up with the same text, so only the downs are joined and
        // counted.
        if (text.down) {
            typedDown += text.text;
            ++chunks;
        }
    }
    EXPECT_EQ(typedDown, std::u16string(4095, u'a'));
    // 204 full chunks carry 4080 units and the last one carries the remaining 15.
    EXPECT_EQ(chunks, 205u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "dropped 3 UTF-16 units of over-long text");
    EXPECT_EQ(logs[0].level, LogLevel::notice);
}

TEST(InputInjector, ARefusedEventIsLoggedAndLeavesThePressStateUnchanged) {
    std::vector<LogRecord> logs;
    auto previous = Log::setSink([&](const LogRecord& record) { logs.push_back(record); });
    auto poster = std::make_shared<RecordingEventPoster>();
    InputInjector injector(bounds, AuthorizationTier::full, poster);
    injector.inject(button(L, true));
    injector.inject(key(4, true));
    // A copy taken with the left button and key 4 held, used below to show that refused events
    // leave no trace.
    auto before = injector.pressState();

    // From here the poster refuses every event. Each of the five that follow would otherwise alter
    // the record: a new button, a released button, a new position, a new key and a released key.
    poster->setRefusal([](const SystemInputEvent&) { return true; });
    injector.inject(button(R, true, 900, 400));
    injector.inject(button(L, false, 900, 400));
    injector.inject(move(200, 100));
    injector.inject(key(5, true));
    injector.inject(key(4, false));
    Log::setSink(previous);

    EXPECT_EQ(injector.pressState(), before);
    // One line for a run of refusals.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "CGEvent creation failed; dropped an input event");
    EXPECT_EQ(logs[0].level, LogLevel::error);

    // Once the system takes events again, release all still lets go of what was held, and the
    // next refusal is logged again.
    poster->setRefusal({});
    // Empties the recorder of the two presses made at the start, so that the final check sees only
    // what releaseAll() posts.
    poster->take();
    // These releases are accepted, which ends the run of refusals; the next refusal therefore
    // counts as a new run and logs again.
    injector.releaseAll();
    poster->setRefusal([](const SystemInputEvent&) { return true; });
    // The sink was handed back earlier, so it has to be installed again to catch the second
    // message.
    previous = Log::setSink([&](const LogRecord& record) { logs.push_back(record); });
    injector.inject(move(200, 100));
    Log::setSink(previous);
    EXPECT_EQ(logs.size(), 2u);
    poster->setRefusal({});
    // The button goes up at (612, 306), where it was pressed, not at (900, 400) or (200, 100): a
    // refused event does not move the last point.
    EXPECT_EQ(poster->take(), (std::vector<SystemInputEvent>{mouse(leftMouseUp, L, 612, 306, 1),
                                                             keyboard(4, false, std::nullopt)}));
}

// What is pressed through one copy can be released through another, so replacing or copying an
// injector does not leave a button or key stuck.
TEST(InputInjector, CopiesShareOnePressRecord) {
    auto poster = std::make_shared<RecordingEventPoster>();
    std::optional<InputInjector> field(InputInjector(bounds, AuthorizationTier::full, poster));
    InputInjector copy = *field;
    copy.inject(button(L, true));
    copy.inject(key(7, true));
    // The value stored for a held button is its click count, here 1 for a first press.
    EXPECT_EQ(field->pressState().buttons.at(L), 1);
    poster->take();
    field->releaseAll();
    // One release for the button and one for the key.
    EXPECT_EQ(poster->take().size(), 2u);
    EXPECT_EQ(copy.pressState(), InputInjector::PressState{});
}

}  // namespace
}  // namespace velto::host
