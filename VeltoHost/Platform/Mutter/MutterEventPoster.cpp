/*
 * Turns input events into calls on a mutter remote-desktop session. post and isAvailable take the
 * mutex and go through State::connect, which keeps an open session or builds a new one with a
 * fresh monitor list; post then hands the event to the method for its type. Pointer events pass
 * through moveTo and locate, which turn a desktop point into a stream and a point inside it.
 * `held` records what went down, so that a key is released with the code that pressed it, and it
 * is emptied when the session is replaced.
 */
#include "VeltoHost/Platform/Mutter/MutterEventPoster.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/Overloaded.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Input/HeldInput.h"
#include "VeltoHost/Input/InputKeyTable.h"
#include "VeltoHost/Platform/Mutter/EvdevKeyTable.h"
#include "VeltoHost/Platform/Mutter/MutterMonitorDirectory.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"
#include "VeltoHost/Platform/X11/InputWheelClicks.h"

namespace velto::host::mutter {

namespace {

using Held = HeldInput<std::uint32_t, std::uint32_t, std::int32_t>;

// The four modifiers a key event can carry, and the keys that press them.
constexpr std::array<Held::Modifier, 4> modifierKeys{{
    {KeyModifiers::shift, KEY_LEFTSHIFT, KEY_RIGHTSHIFT},
    {KeyModifiers::control, KEY_LEFTCTRL, KEY_RIGHTCTRL},
    {KeyModifiers::option, KEY_LEFTALT, KEY_RIGHTALT},
    {KeyModifiers::command, KEY_LEFTMETA, KEY_RIGHTMETA},
}};

bool isModifierKeycode(std::uint32_t keycode) {
    return std::any_of(modifierKeys.begin(), modifierKeys.end(),
                       [&](const Held::Modifier& m) { return keycode == m.left || keycode == m.right; }) ||
           keycode == KEY_CAPSLOCK;
}

std::int32_t evdevButton(MouseButton button) {
    switch (button) {
    case MouseButton::left: return BTN_LEFT;
    case MouseButton::middle: return BTN_MIDDLE;
    case MouseButton::right: return BTN_RIGHT;
    }
    return BTN_LEFT;
}

}  // namespace

// The callbacks in `held` capture `this`, so a State must stay at one address; the poster keeps it
// behind a unique_ptr. They need a session whenever `held` presses or releases something.
struct MutterEventPoster::State {
    DBusBus bus;
    std::unique_ptr<MutterRemoteDesktopSession> session;
    std::vector<MutterMonitor> monitors;  // those the session records, with their stream paths
    std::vector<std::string> streamPaths;
    bool reportedUnavailable = false;
    std::chrono::steady_clock::time_point lastRelist{};

    Held held{modifierKeys, Held::Desktop{
                                .pressModifier = [this](std::uint32_t key) -> std::optional<std::uint32_t> {
                                    if (!session->notifyKeyboardKeycode(key, true)) return std::nullopt;
                                    return key;
                                },
                                .releaseKey = [this](std::uint32_t key) { session->notifyKeyboardKeycode(key, false); },
                                .releaseButton = [this](std::int32_t button) { session->notifyPointerButton(button, false); },
                                .keyOf = [](std::uint32_t key) { return key; },
                                .isModifier = isModifierKeycode,
                            }};
    x11::InputWheelClicks vertical;
    x11::InputWheelClicks horizontal;

    // Returns at once while the session is open; `force` replaces even an open one, to pick up
    // monitors added since. The old state is cleared first, so after a failure no session or
    // monitor remains.
    bool connect(bool force = false) {
        if (session && !session->isClosed() && !force) return true;
        session.reset();
        monitors.clear();
        streamPaths.clear();
        // Whatever this process held went up with the old session's devices.
        held.forget();

        auto connection = DBusConnection::open(bus);
        auto listed = connection ? MutterMonitorDirectory::list(*connection) : std::nullopt;
        std::string error = "mutter's display configuration does not answer";
        if (listed) {
            MutterRemoteDesktopSession::Options options;
            for (const auto& monitor : *listed) options.connectors.push_back(monitor.connector);
            options.cursorMode = CursorMode::hidden;
            session = MutterRemoteDesktopSession::open(bus, std::move(options), &error);
        }
        if (!session) {
            // Logged once per outage: post calls connect for each event, and the flag is reset
            // only when a session opens.
            if (!reportedUnavailable) inputLog().error("mutter's remote-desktop session is unavailable: " + error);
            reportedUnavailable = true;
            return false;
        }
        reportedUnavailable = false;
        // locate uses one index for both lists, so the streams must come in the order of the
        // connectors passed in the options.
        monitors = *listed;
        for (const auto& stream : session->streams()) streamPaths.push_back(stream.path);
        // Mutter adds a new session's devices on its input thread and drops what comes before
        // they are there: one harmless event of each kind, then a pause to let them settle.
        session->notifyPointerMotionRelative(0, 0);
        session->notifyKeyboardKeycode(KEY_RIGHTSHIFT, true);
        session->notifyKeyboardKeycode(KEY_RIGHTSHIFT, false);
        // The wait runs under the poster's mutex, so other calls to post are held back until the
        // devices have had their time to settle.
        std::this_thread::sleep_for(sessionSettleTime);
        return true;
    }

    // The monitor's stream and the point inside it; the nearest monitor for points outside all.
    std::optional<std::pair<std::size_t, DesktopPoint>> locate(const DesktopPoint& point) const {
        std::optional<std::size_t> best;
        double bestDistance = 0;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const auto& b = monitors[i].display.bounds;
            // How far the point lies outside the monitor on each axis, zero inside. For x 0 and
            // width 1920 the last column is 1919, so point.x 2000 gives max(-2000, 0, 81) = 81.
            // The distances are only compared, so they can stay squared; on a tie the earlier
            // monitor wins.
            double dx = std::max({b.x - point.x, 0.0, point.x - (b.maxX() - 1)});
            double dy = std::max({b.y - point.y, 0.0, point.y - (b.maxY() - 1)});
            double distance = dx * dx + dy * dy;
            if (!best || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        // Empty when no monitor is recorded, or when there are fewer streams than monitors and the
        // chosen one has none.
        if (!best || *best >= streamPaths.size()) return std::nullopt;
        const auto& b = monitors[*best].display.bounds;
        // std::clamp needs a lower limit no greater than the upper, so the inner max covers sizes
        // below one. On a 1920 wide monitor at x 0, point.x 1919.5 becomes 1919.
        DesktopPoint local{std::clamp(point.x - b.x, 0.0, std::max(0.0, b.width - 1)),
                           std::clamp(point.y - b.y, 0.0, std::max(0.0, b.height - 1))};
        return std::pair{*best, local};
    }

    bool insideAny(const DesktopPoint& point) const {
        return std::any_of(monitors.begin(), monitors.end(),
                           [&](const MutterMonitor& m) { return m.display.bounds.contains(point.x, point.y); });
    }

    bool moveTo(const DesktopPoint& point) {
        // NaN would defeat the comparisons and the clamping in locate, so such points are refused
        // before a motion is sent.
        if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
        // A point beyond every recorded monitor may lie on one added since: look again, now
        // and then. Held keys and buttons went with the old session's devices.
        auto now = std::chrono::steady_clock::now();
        // Nothing may be held, because a new session would cut off a drag or key press in
        // progress. The two-second gap limits the cost, as each look opens a session and sleeps
        // for sessionSettleTime; in between, outside points go to the nearest monitor.
        if (!insideAny(point) && !held.holdsAnything() && now - lastRelist > std::chrono::seconds(2)) {
            lastRelist = now;
            if (!connect(true)) return false;
        }
        auto target = locate(point);
        if (!target) return false;
        return session->notifyPointerMotionAbsolute(streamPaths[target->first], target->second.x, target->second.y);
    }

    bool postMouse(const MouseEvent& event) {
        bool moved = moveTo(event.point);
        std::int32_t button = evdevButton(event.button);
        switch (event.type) {
        case MouseEventType::leftMouseDown:
        case MouseEventType::rightMouseDown:
        case MouseEventType::otherMouseDown:
            if (!session->notifyPointerButton(button, true)) return false;
            // Recorded only once the press was sent, so `held` does not list a button that failed
            // to go down.
            held.buttonDown(button);
            return true;
        case MouseEventType::leftMouseUp:
        case MouseEventType::rightMouseUp:
        case MouseEventType::otherMouseUp:
            held.buttonUp(button);
            return session->notifyPointerButton(button, false);
        default: return moved;
        }
    }

    bool postScroll(const ScrollWheelEvent& event) {
        moveTo(event.point);
        // Wheel 1 positive scrolls up and wheel 2 positive scrolls left; Wayland's axes point
        // down and right.
        bool ok = true;
        // Zero steps send nothing on that axis, and 2 steps up go out as -2. The first argument
        // picks the axis: false is vertical, true horizontal.
        if (std::int32_t steps = vertical.clicks(event.wheel1)) ok &= session->notifyPointerAxisDiscrete(false, -steps);
        if (std::int32_t steps = horizontal.clicks(event.wheel2)) ok &= session->notifyPointerAxisDiscrete(true, -steps);
        return ok;
    }

    bool postKey(const KeyboardEvent& event) {
        if (!event.down) {
            // The key that went down, even if the table would name another now.
            std::uint32_t keycode = held.heldCode(event.keyCode).value_or(evdevKeycodeForVirtualKey(event.keyCode));
            if (event.modifiers) held.applyModifiers(*event.modifiers, keycode, false);
            // Code 0 means that neither `held` nor the table has a code for the key: nothing is
            // sent for it, but `held` is still told that it is up.
            bool ok = keycode != 0 && session->notifyKeyboardKeycode(keycode, false);
            held.keyUp(event.keyCode);
            return ok;
        }
        std::uint32_t keycode = evdevKeycodeForVirtualKey(event.keyCode);
        if (!keycode) return false;
        if (event.modifiers) held.applyModifiers(*event.modifiers, keycode, true);
        if (session->notifyKeyboardKeycode(keycode, true)) {
            held.keyDown(event.keyCode, keycode);
            return true;
        }
        // Unknown whether the press got through: make sure nothing stays down.
        session->notifyKeyboardKeycode(keycode, false);
        held.settle();
        return false;
    }

    bool postText(const TextEvent& event) {
        // The text is typed whole on the down event, so the up event has nothing left to do and
        // counts as success.
        if (!event.down) return true;
        bool ok = true;
        // A keysym that fails does not stop the rest; the result is false if any press or release
        // failed.
        for (auto keysym : x11::keysymsForText(event.text)) {
            // Mutter picks the key and the level (with Shift) that type the keysym.
            ok &= session->notifyKeyboardKeysym(keysym, true);
            ok &= session->notifyKeyboardKeysym(keysym, false);
        }
        return ok;
    }
};

MutterEventPoster::MutterEventPoster(DBusBus bus) : state_(std::make_unique<State>()) { state_->bus = std::move(bus); }

MutterEventPoster::~MutterEventPoster() {
    std::lock_guard lock(mutex_);
    // A closed session took its devices with it, so there is nothing left to release.
    if (state_->session && !state_->session->isClosed()) state_->held.releaseEverything();
}

bool MutterEventPoster::isAvailable() {
    std::lock_guard lock(mutex_);
    return state_->connect();
}

bool MutterEventPoster::post(const SystemInputEvent& event) {
    std::lock_guard lock(mutex_);
    State& state = *state_;
    if (!state.connect()) return false;
    return std::visit(Overloaded{
                          [&](const MouseEvent& e) { return state.postMouse(e); },
                          [&](const ScrollWheelEvent& e) { return state.postScroll(e); },
                          [&](const KeyboardEvent& e) { return state.postKey(e); },
                          [&](const TextEvent& e) { return state.postText(e); },
                      },
                      event);
}

}  // namespace velto::host::mutter
