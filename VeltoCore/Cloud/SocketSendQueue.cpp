// Kept apart: the kernel's own TCP header is the one that has the acknowledged-bytes count, and
// it does not mix with the C library's.
#include "VeltoCore/Cloud/SocketSendQueue.h"

#include <cstddef>

#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/sockios.h>
#include <linux/tcp.h>

namespace velto::socketsendqueue {

std::optional<Snapshot> snapshot(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    int waiting = 0;
    if (ioctl(fd, SIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
    return Snapshot{info.tcpi_bytes_acked, static_cast<std::uint64_t>(waiting)};
}

}  // namespace velto::socketsendqueue
