#pragma once

#include <mutex>
#include <utility>

namespace velto::host {

// Whether a desktop canvas still shows the displays it was made for. Once cleared it stays
// cleared. The lock is recursive: a step run under it may read the flag again. Input
// injection and the privacy curtain take it so that neither acts on a canvas that a display
// change has just invalidated.
struct DesktopCaptureValidity {
    std::recursive_mutex lock;
    bool valid = true;

    bool isValid() {
        std::lock_guard guard(lock);
        return valid;
    }
    // Clears the flag; answers whether it was still set.
    bool clear() {
        std::lock_guard guard(lock);
        return std::exchange(valid, false);
    }
};

}  // namespace velto::host
