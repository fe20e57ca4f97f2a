#pragma once
// A passive key grab on the root window as global shortcuts need it: the key with its modifiers,
// and again with NumLock and CapsLock on, since the server compares the modifier state exactly.

#include <vector>

// Xlib's own types, without its macros.
typedef struct _XDisplay Display;

namespace velto::host {

class X11Connection;

struct X11KeyGrab {
    unsigned keycode = 0;
    // Each combination of modifier bits grabbed.
    std::vector<unsigned> modifierSets;

    // `keysym` with `modifiers` (Xlib's masks; Alt and Super given as `Mod1Mask` and `Mod4Mask`
    // move to the bits this server's keyboard map gives them). `keycode` is 0 when the keyboard
    // has no such key.
    static X11KeyGrab of(Display* display, unsigned long keysym, unsigned modifiers);

    // All of `modifierSets` or none: any refused grab (another client holds it) undoes the
    // others. On the connection's own thread.
    bool grab(X11Connection& connection) const;
    // Lets go of this client's own grabs only.
    void ungrab(X11Connection& connection) const;
};

}  // namespace velto::host
