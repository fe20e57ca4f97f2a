/*
 * Turns one session's input events into system events and keeps a record of what is held down.
 * inject() checks the tier and hands the event to the method for its kind; pointer and scroll
 * events first go through map() to become desktop points. Mouse, scroll and key events leave
 * through post(), and presses, releases and moves change the shared PressRecord only once the
 * poster has accepted them. The record's mutex is not recursive and is never held while posting.
 * releaseAll() empties the record and posts the matching releases.
 */
#include "VeltoHost/Input/InputInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "VeltoCore/Input/DisplayPointMapper.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/Overloaded.h"
#include "VeltoHost/HostLogs.h"

namespace velto::host {

namespace {

// A steady clock does not jump when the wall clock is set, so the gap measured between two presses
// stays true.
double uptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool allowsInput(AuthorizationTier tier) {
    return tier == AuthorizationTier::full || tier == AuthorizationTier::desktopOnly;
}

MouseEventType pressType(MouseButton button, bool down) {
    switch (button) {
    case MouseButton::left: return down ? MouseEventType::leftMouseDown : MouseEventType::leftMouseUp;
    case MouseButton::right: return down ? MouseEventType::rightMouseDown : MouseEventType::rightMouseUp;
    case MouseButton::middle: return down ? MouseEventType::otherMouseDown : MouseEventType::otherMouseUp;
    }
    return MouseEventType::leftMouseUp;
}

// NaN scrolls nothing; halves round away from zero.
std::int32_t wheelDelta(double delta) {
    if (std::isnan(delta)) return 0;
    double rounded = std::round(delta);
    // The limits apply before the cast because converting an out-of-range double to an integer is
    // undefined; infinities end up on them too.
    if (rounded > 10000) return 10000;
    if (rounded < -10000) return -10000;
    return static_cast<std::int32_t>(rounded);
}

// The next Unicode scalar of UTF-8 text; a malformed sequence reads as U+FFFD.
char32_t nextScalar(const std::string& text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Stepping over just one byte keeps the caller's loop moving and lets the next byte be tried
    // as a new lead.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    // The mask strips the length bits from the lead. For E2 82 AC the length is 3, the mask 0x0F
    // leaves 2, and the two six-bit steps give 0x82 and then 0x20AC.
    char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        scalar = (scalar << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by sequence length. A scalar below its entry used more bytes than it needs, as C0 80
    // does for 0, and reads as U+FFFD with the whole sequence consumed.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    at += length;
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0xFFFD;
    return scalar;
}

void appendUTF16(std::u16string& out, char32_t scalar) {
    if (scalar < 0x10000) {
        out.push_back(static_cast<char16_t>(scalar));
    } else {
        // Scalars beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
        // 0x3D give D83D and lower ten bits 0x200 give DE00.
        scalar -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    }
}

}  // namespace

InputInjector::InputInjector(DesktopRect displayBounds, AuthorizationTier tier, std::shared_ptr<EventPoster> poster,
                             double doubleClickInterval, Clock now)
    : tier_(tier),
      poster_(std::move(poster)),
      doubleClickInterval_(doubleClickInterval),
      now_(now ? std::move(now) : Clock(uptimeSeconds)),
      record_(std::make_shared<PressRecord>()) {
    record_->displayBounds = displayBounds;
}

DesktopRect InputInjector::displayBounds() const {
    std::lock_guard lock(record_->lock);
    return record_->displayBounds;
}

void InputInjector::setDisplayBounds(DesktopRect bounds) {
    std::lock_guard lock(record_->lock);
    record_->displayBounds = bounds;
}

InputInjector::PressState InputInjector::pressState() const {
    std::lock_guard lock(record_->lock);
    return record_->state;
}

void InputInjector::inject(const InputEvent& event) {
    if (!allowsInput(tier_)) return;
    std::visit(Overloaded{
                   [&](const InputEvent::PointerMove& e) { pointerMove(e); },
                   [&](const InputEvent::PointerButton& e) { pointerButton(e); },
                   [&](const InputEvent::Scroll& e) { scroll(e); },
                   [&](const InputEvent::Text& e) { text(e.text); },
                   [&](const InputEvent::Key& e) { key(e); },
               },
               event.value());
}

// A desktop layout, when set, takes precedence over the single display's bounds. Without one,
// displayBounds() takes the record's lock, so callers must not hold it here.
std::optional<DesktopPoint> InputInjector::map(double x, double y) const {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        inputLog().notice("dropped a pointer event with non-finite coordinates");
        return std::nullopt;
    }
    if (desktopLayout) return desktopLayout->point(x, y);
    auto bounds = displayBounds();
    auto point = DisplayPointMapper::point({x, y}, {bounds.x, bounds.y, bounds.width, bounds.height});
    return DesktopPoint{point.x, point.y};
}

bool InputInjector::post(const SystemInputEvent& event) const {
    if (poster_ && poster_->post(event)) {
        record_->refusing = false;
        return true;
    }
    // exchange() returns the previous value, so only the first refusal of a run is logged; the
    // next accepted event clears the flag. A null poster counts as refusing.
    if (!record_->refusing.exchange(true)) inputLog().error("CGEvent creation failed; dropped an input event");
    return false;
}

void InputInjector::pointerMove(const InputEvent::PointerMove& event) {
    auto point = map(event.x, event.y);
    if (!point) return;
    MouseEvent move{MouseEventType::mouseMoved, MouseButton::left, *point, 0};
    {
        std::lock_guard lock(record_->lock);
        const auto& buttons = record_->state.buttons;
        // With several buttons held, the drag is reported for one of them: left before right
        // before middle.
        if (buttons.contains(MouseButton::left)) {
            move.type = MouseEventType::leftMouseDragged;
        } else if (buttons.contains(MouseButton::right)) {
            move.type = MouseEventType::rightMouseDragged;
            move.button = MouseButton::right;
        } else if (buttons.contains(MouseButton::middle)) {
            move.type = MouseEventType::otherMouseDragged;
            move.button = MouseButton::middle;
        }
    }
    // A refused move leaves lastPoint where the last accepted event put it.
    if (!post(move)) return;
    std::lock_guard lock(record_->lock);
    record_->state.lastPoint = *point;
}

void InputInjector::pointerButton(const InputEvent::PointerButton& event) {
    if (auto point = map(event.x, event.y)) {
        buttonAt(event.button, event.down, *point);
        return;
    }
    if (event.down || !desktopLayout) return;
    // A release outside every display still lets go of the button, where the pointer last was.
    std::optional<DesktopPoint> last;
    {
        std::lock_guard lock(record_->lock);
        // Only a button on record is released this way. buttonAt() stores lastPoint together with
        // the held button, so there is a point to use.
        if (record_->state.buttons.contains(event.button)) last = record_->state.lastPoint;
    }
    if (last) buttonAt(event.button, false, *last);
}

// Counts repeated clicks and posts the press or release. With the default 0.4 s interval, left
// presses at 10.0, 10.3 and 10.6 s within 4 points of each other count 1, 2 and 3, because each is
// compared with the press just before it. A release repeats the count of its own press, or 1 if
// the button is not on record.
void InputInjector::buttonAt(MouseButton button, bool down, DesktopPoint point) {
    double t = now_();
    std::int64_t clickCount = 1;
    {
        std::lock_guard lock(record_->lock);
        auto& state = record_->state;
        if (down) {
            if (state.lastDown && state.lastDown->button == button && t - state.lastDown->time <= doubleClickInterval_ &&
                std::hypot(point.x - state.lastDown->point.x, point.y - state.lastDown->point.y) <= maximumClickDistance) {
                clickCount = state.lastDown->clickCount + 1;
            }
        } else if (auto held = state.buttons.find(button); held != state.buttons.end()) {
            clickCount = held->second;
        }
    }
    // Leaving before the record changes means a refused press is not held and starts no click run,
    // while a refused release stays on record for releaseAll().
    if (!post(MouseEvent{pressType(button, down), button, point, clickCount})) return;
    std::lock_guard lock(record_->lock);
    auto& state = record_->state;
    state.lastPoint = point;
    if (down) {
        state.buttons[button] = clickCount;
        state.lastDown = LastDown{button, t, point, clickCount};
    } else {
        state.buttons.erase(button);
    }
}

void InputInjector::scroll(const InputEvent::Scroll& event) {
    auto point = map(event.x, event.y);
    if (!point) return;
    post(ScrollWheelEvent{wheelDelta(event.dy), wheelDelta(event.dx), *point});
}

void InputInjector::key(const InputEvent::Key& event) {
    // Modifier bits other than these four are dropped.
    KeyModifiers flags = event.modifiers.intersection(
        {KeyModifiers::shift, KeyModifiers::control, KeyModifiers::option, KeyModifiers::command});
    if (!post(KeyboardEvent{event.keyCode, event.down, flags})) return;
    std::lock_guard lock(record_->lock);
    auto& keys = record_->state.keys;
    if (event.down) {
        // A repeated down for a held key is posted again but listed once, so releaseAll() sends a
        // single up for it.
        if (std::find(keys.begin(), keys.end(), event.keyCode) == keys.end()) keys.push_back(event.keyCode);
    } else {
        std::erase(keys, event.keyCode);
    }
}

// Splits the text into down/up pairs of at most textChunkUnits each: 45 plain letters go out as
// 20, 20 and 5. Text is not entered in the press record, so releaseAll() has nothing to undo for
// it.
void InputInjector::text(const std::string& text) {
    std::vector<std::u16string> chunks;
    std::u16string chunk;
    std::size_t taken = 0;
    std::size_t totalUnits = 0;
    bool stopped = false;
    for (std::size_t at = 0; at < text.size();) {
        std::u16string units;
        appendUTF16(units, nextScalar(text, at));
        totalUnits += units.size();
        if (stopped) continue;
        // The first scalar that would pass the limit ends the typing for good, even if a shorter
        // one after it would fit; the loop runs on only to count the dropped units.
        if (taken + units.size() > maximumTextUnits) {
            stopped = true;
            continue;
        }
        // Whole scalars are added, so a surrogate pair arriving at 19 units opens a new chunk
        // instead of being split.
        if (chunk.size() + units.size() > textChunkUnits) chunks.push_back(std::exchange(chunk, {}));
        chunk += units;
        taken += units.size();
    }
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    if (totalUnits > taken) {
        inputLog().notice("dropped " + std::to_string(totalUnits - taken) + " UTF-16 units of over-long text");
    }
    for (auto& piece : chunks) {
        if (poster_) poster_->post(TextEvent{piece, true});
        if (poster_) poster_->post(TextEvent{std::move(piece), false});
    }
}

void InputInjector::releaseAll() {
    PressState held;
    DesktopRect bounds;
    {
        std::lock_guard lock(record_->lock);
        // Swapping the state out under the lock lets the posting run unlocked, and a second call
        // finds nothing left to release. It also clears lastDown, so the next press counts as a
        // single click.
        held = std::exchange(record_->state, PressState{});
        bounds = record_->displayBounds;
    }
    DesktopPoint at = held.lastPoint.value_or(DesktopPoint{bounds.x, bounds.y});
    for (MouseButton button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
        auto found = held.buttons.find(button);
        if (found != held.buttons.end()) post(MouseEvent{pressType(button, false), button, at, found->second});
    }
    // Keys go up in the reverse of the order they were pressed, with the modifier state left
    // alone.
    for (auto key = held.keys.rbegin(); key != held.keys.rend(); ++key) {
        post(KeyboardEvent{*key, false, std::nullopt});
    }
}

}  // namespace velto::host
