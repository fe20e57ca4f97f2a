#pragma once

#include <cstdint>
#include <optional>

typedef struct _XDisplay Display;

namespace velto::host {

// The calling thread's own X connection to $DISPLAY: one connection per thread, opened on first
// use and again after the server went away. Xlib's I/O error handler never exits the process:
// a lost connection is only marked broken here.
class X11Display {
public:
    // None when the display cannot be opened.
    static Display* forThisThread();
    // Counts the connections this thread has opened; state tied to a connection (a screen
    // saver suspension) is gone once it changes.
    static std::uint64_t generationForThisThread();

    // Recording works: the display opens and the MIT-SHM extension answers.
    static bool screenRecordingWorks();
    // The display's DPMS state is not "on" while DPMS is enabled; none when the display
    // cannot be reached.
    static std::optional<bool> displayAsleep();
};

}  // namespace velto::host
