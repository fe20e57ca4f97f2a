/*
 * Turns a key sym and modifier masks into the exact key code and modifier sets to grab on the root
 * window, and makes or drops those grabs. of() works out the sets from the server's modifier map;
 * grab() and ungrab() then walk the same sets.
 */
#include "VeltoHost/Platform/X11/X11KeyGrab.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "VeltoHost/Platform/X11/X11Connection.h"

namespace velto::host {

namespace {

// The modifier bit a key sym sits on, else `fallback`.
unsigned modifierBitOf(Display* display, KeySym sym, unsigned fallback) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return fallback;
    KeyCode code = XKeysymToKeycode(display, sym);
    unsigned found = 0;
    for (int modifier = 0; modifier < 8 && code != 0 && !found; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            // The map is eight rows of max_keypermod key codes. With 4 per row, a code at index 13
            // is in row 3, which gives 1 << 3, the value of Mod1Mask.
            if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
                found = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return found ? found : fallback;
}

}  // namespace

X11KeyGrab X11KeyGrab::of(Display* display, unsigned long keysym, unsigned modifiers) {
    unsigned base = modifiers & ~(Mod1Mask | Mod4Mask);
    if (modifiers & Mod1Mask) base |= modifierBitOf(display, XK_Alt_L, Mod1Mask);
    if (modifiers & Mod4Mask) base |= modifierBitOf(display, XK_Super_L, Mod4Mask);
    unsigned numLock = modifierBitOf(display, XK_Num_Lock, 0);
    std::vector<unsigned> sets{base, base | LockMask};
    // Without a NumLock bit, or with one already in the base, the extra sets would only repeat the
    // first two.
    if (numLock && !(base & numLock)) {
        sets.push_back(base | numLock);
        sets.push_back(base | numLock | LockMask);
    }
    return {XKeysymToKeycode(display, keysym), sets};
}

bool X11KeyGrab::grab(X11Connection& connection) const {
    if (keycode == 0) return false;
    Display* display = connection.display();
    Window root = DefaultRootWindow(display);
    // Grab requests have no reply, so a refusal shows only as a trapped error.
    int error = connection.trapErrors([&] {
        for (auto modifiers : modifierSets) XGrabKey(display, keycode, modifiers, root, False, GrabModeAsync, GrabModeAsync);
    });
    if (error == 0) return true;
    ungrab(connection);
    return false;
}

void X11KeyGrab::ungrab(X11Connection& connection) const {
    if (keycode == 0) return;
    Display* display = connection.display();
    connection.trapErrors([&] {
        for (auto modifiers : modifierSets) XUngrabKey(display, keycode, modifiers, DefaultRootWindow(display));
    });
}

}  // namespace velto::host
