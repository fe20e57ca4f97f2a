#pragma once

#include <cstddef>

namespace velto::host {

// Blocks of this size and more are mapped on their own and given back to the system when freed.
inline constexpr std::size_t largeBlockBytes = 256 * 1024;

// How the process's allocator treats large blocks, for a host that runs for months. Called first
// thing in `main`, before any thread starts. Frames and the encoder's pictures are blocks of
// several MB; left to itself, glibc raises its threshold for mapping a block on its own to
// 8 MiB after the first such blocks are freed, and from then on they come from the arenas of
// the threads that make them, each of which keeps its free top: about 280 MB held between
// sessions after 300 of them at 1920x1080, against about 95 MB with the threshold fixed.
void keepLargeBlocksReturnable();

}  // namespace velto::host
