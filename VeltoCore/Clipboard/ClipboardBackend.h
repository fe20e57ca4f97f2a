#pragma once

#include "VeltoCore/Clipboard/ClipboardSnapshot.h"

namespace velto {

// The local clipboard. Both calls are synchronous and come from one thread.
class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;
    virtual ClipboardSnapshot read() = 0;
    // Whether the clipboard now holds `snapshot`; unsupported is never written.
    virtual bool write(const ClipboardSnapshot& snapshot) = 0;
};

}  // namespace velto
