#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "VeltoCore/Protocol/InputEvent.h"

namespace velto::host {

// What an event poster holds down on the desktop: the client's keys (by the client's key code)
// and buttons, and the modifiers the poster pressed on its own so that a key arrives with the
// modifiers its event carries. Nothing may stay down once the client lets go, or the person at
// the computer is left with a stuck key.
//
// `Key` names a key as the modifier table does, `Code` is what the desktop presses; the two are
// one type where the desktop presses what it names (evdev codes) and differ where a key code
// shows a symbol (X11 keycodes and keysyms).
template <class Key, class Code, class Button>
class HeldInput {
public:
    struct Modifier {
        KeyModifiers member;
        Key left;
        Key right;
    };
    // The desktop's side. `pressModifier` presses a modifier's left key and answers what it
    // pressed, none when it could not.
    struct Desktop {
        std::function<std::optional<Code>(Key)> pressModifier;
        std::function<void(Code)> releaseKey;
        std::function<void(Button)> releaseButton;
        // The key a held code stands for, and whether that key is a modifier.
        std::function<Key(Code)> keyOf;
        std::function<bool(Key)> isModifier;
    };

    HeldInput(std::array<Modifier, 4> modifiers, Desktop desktop)
        : modifiers_(modifiers), desktop_(std::move(desktop)) {}

    // The code a client key went down with, if it is down.
    std::optional<Code> heldCode(std::uint16_t clientKey) const {
        auto found = keys_.find(clientKey);
        if (found == keys_.end()) return std::nullopt;
        return found->second;
    }
    bool holds(Code code) const {
        return std::any_of(keys_.begin(), keys_.end(), [&](const auto& held) { return held.second == code; });
    }
    bool holdsAnything() const { return !keys_.empty() || !buttons_.empty(); }

    void keyDown(std::uint16_t clientKey, Code code) { keys_[clientKey] = code; }
    // The client's key is up; once only modifiers stay down, the poster's own go up too.
    void keyUp(std::uint16_t clientKey) {
        keys_.erase(clientKey);
        settle();
    }
    // After a press that may not have got through: once only modifiers stay down, the poster's
    // own go up.
    void settle() {
        if (holdsOnlyModifiers()) releaseOwnModifiers();
    }
    void buttonDown(Button button) {
        if (std::find(buttons_.begin(), buttons_.end(), button) == buttons_.end()) buttons_.push_back(button);
    }
    void buttonUp(Button button) { std::erase(buttons_, button); }

    // Makes the modifiers pressed on the poster's own exactly those wanted and not already held
    // through their keys; a release only lets go of modifiers, it never presses one. `key` is
    // the event's own key, never pressed or released here.
    void applyModifiers(KeyModifiers wanted, Key key, bool pressing) {
        for (std::size_t index = 0; index < modifiers_.size(); ++index) {
            const Modifier& modifier = modifiers_[index];
            if (key == modifier.left || key == modifier.right) continue;
            auto ours = std::find_if(own_.begin(), own_.end(), [&](const auto& s) { return s.first == index; });
            bool want = wanted.contains(modifier.member) && !heldByClient(modifier);
            if (want && ours == own_.end() && pressing) {
                if (auto code = desktop_.pressModifier(modifier.left)) own_.emplace_back(index, *code);
            } else if (!want && ours != own_.end()) {
                desktop_.releaseKey(ours->second);
                own_.erase(ours);
            }
        }
    }

    void releaseOwnModifiers() {
        for (auto it = own_.rbegin(); it != own_.rend(); ++it) desktop_.releaseKey(it->second);
        own_.clear();
    }

    void releaseEverything() {
        for (auto& [clientKey, code] : keys_) desktop_.releaseKey(code);
        keys_.clear();
        releaseOwnModifiers();
        for (auto button : buttons_) desktop_.releaseButton(button);
        buttons_.clear();
    }

    // Forgets everything without releasing it: what was held went away with the desktop's device.
    void forget() {
        keys_.clear();
        own_.clear();
        buttons_.clear();
    }

private:
    bool heldByClient(const Modifier& modifier) const {
        return std::any_of(keys_.begin(), keys_.end(), [&](const auto& held) {
            Key key = desktop_.keyOf(held.second);
            return key == modifier.left || key == modifier.right;
        });
    }
    bool holdsOnlyModifiers() const {
        return std::all_of(keys_.begin(), keys_.end(),
                           [&](const auto& held) { return desktop_.isModifier(desktop_.keyOf(held.second)); });
    }

    std::array<Modifier, 4> modifiers_;
    Desktop desktop_;
    std::map<std::uint16_t, Code> keys_;                // client key code -> code pressed
    std::vector<std::pair<std::size_t, Code>> own_;     // modifier index -> code pressed
    std::vector<Button> buttons_;
};

}  // namespace velto::host
