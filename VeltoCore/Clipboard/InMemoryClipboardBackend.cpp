/*
 * Serves and replaces one held snapshot; a refused write still counts and leaves that snapshot as
 * it was.
 */
#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"

#include <utility>

namespace velto {

InMemoryClipboardBackend::InMemoryClipboardBackend(ClipboardSnapshot contents) : contents(std::move(contents)) {}

ClipboardSnapshot InMemoryClipboardBackend::read() {
    ++reads;
    // The hook runs before the copy, so contents it changes are what this read returns.
    if (duringRead) duringRead();
    return contents;
}

bool InMemoryClipboardBackend::write(const ClipboardSnapshot& snapshot) {
    ++writes;
    if (refusesWrites || snapshot.get<ClipboardSnapshot::Unsupported>()) return false;
    contents = snapshot;
    return true;
}

}  // namespace velto
