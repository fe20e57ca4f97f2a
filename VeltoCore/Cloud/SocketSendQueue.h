#pragma once

#include <cstdint>
#include <optional>

namespace velto::socketsendqueue {

// What the kernel knows of a connected TCP socket's outgoing data.
struct Snapshot {
    // Every byte the peer has acknowledged since the connection opened.
    std::uint64_t bytesAcknowledged = 0;
    // Bytes written to the socket that the peer has not acknowledged yet (sent or not).
    std::uint64_t bytesWaiting = 0;
};

// Nothing when `fd` is not a TCP socket the kernel will describe.
std::optional<Snapshot> snapshot(int fd);

}  // namespace velto::socketsendqueue
