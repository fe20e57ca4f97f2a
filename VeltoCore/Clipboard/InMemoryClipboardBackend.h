#pragma once

#include <functional>

#include "VeltoCore/Clipboard/ClipboardBackend.h"

namespace velto {

// A clipboard in memory, for tests of the exchange: it holds one snapshot, can be told to
// refuse writes, and counts the calls made to it.
class InMemoryClipboardBackend final : public ClipboardBackend {
public:
    explicit InMemoryClipboardBackend(ClipboardSnapshot contents = ClipboardSnapshot::Empty{});

    ClipboardSnapshot read() override;
    bool write(const ClipboardSnapshot& snapshot) override;

    ClipboardSnapshot contents;
    bool refusesWrites = false;
    int reads = 0;
    int writes = 0;
    // Runs inside every read, before it answers (another program acting meanwhile).
    std::function<void()> duringRead;
};

}  // namespace velto
