/*
 * Turns the system's interface list into a short list of address texts and keeps it current.
 * localNetworkAddresses() copies the getifaddrs entries into plain structs, and
 * connectableAddresses() filters, orders and cuts them without touching the system. The watcher
 * binds a netlink socket, remembers the list, then loops: wait for a message, drain the socket,
 * read the list afresh, compare, tell, wait again. Its state has no lock, so the loop and the
 * destructor must run on the same thread.
 */
#include "VeltoHost/Service/LocalNetworkAddresses.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "VeltoCore/Support/Log.h"

namespace velto::host {

namespace {

bool linkLocal(const boost::asio::ip::address& address) {
    if (address.is_v6()) return address.to_v6().is_link_local();
    return (address.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
}

}  // namespace

std::vector<std::string> connectableAddresses(const std::vector<InterfaceAddress>& addresses, std::size_t limit) {
    std::vector<InterfaceAddress> usable;
    for (const auto& entry : addresses) {
        const auto& address = entry.address;
        if (!entry.up || !entry.running || entry.loopback || address.is_loopback() || address.is_unspecified() ||
            address.is_multicast() || linkLocal(address)) {
            continue;
        }
        if (address.is_v6() && address.to_v6().is_v4_mapped()) continue;
        usable.push_back(entry);
    }
    // Stable, so each family keeps the system's order: v6 a, v4 b, v6 c, v4 d becomes b, d, a, c.
    std::stable_partition(usable.begin(), usable.end(), [](const InterfaceAddress& entry) { return entry.address.is_v4(); });
    std::vector<std::string> texts;
    for (const auto& entry : usable) {
        auto text = entry.address.to_string();
        // Looked up before the limit is checked, so a duplicate uses up no place: with limit 3,
        // the texts b, b, d, a, c give b, d, a. A limit of 0 gives an empty list.
        if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
        if (texts.size() == limit) break;
        texts.push_back(std::move(text));
    }
    return texts;
}

std::vector<std::string> localNetworkAddresses(std::size_t limit) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists an interface without an address with a null pointer here.
        if (!entry->ifa_addr) continue;
        InterfaceAddress address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            boost::asio::ip::address_v4::bytes_type bytes;
            // Both sides hold the bytes in network order, so nothing is swapped.
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            address.address = boost::asio::ip::address_v4(bytes);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin6_addr, bytes.size());
            address.address = boost::asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        address.up = (entry->ifa_flags & IFF_UP) != 0;
        address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        addresses.push_back(std::move(address));
    }
    // The entries were copied by value, so nothing below points into the freed list.
    freeifaddrs(list);
    return connectableAddresses(addresses, limit);
}

namespace {

const Log& addressLog() {
    static const Log log(logsubsystem::host, "service");
    return log;
}

}  // namespace

struct LocalAddressWatcher::State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor executor, Changed changed)
        : socket(std::move(executor)), changed(std::move(changed)) {}

    boost::asio::posix::stream_descriptor socket;
    Changed changed;
    // The list as last read; a message that leaves it the same is not passed on.
    std::vector<std::string> last;
    bool stopped = false;

    void wait() {
        // Only waits for readiness and takes no data. The handler owns a reference, so the state
        // outlives the watcher until the handler has run.
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              // Closing the socket ends the wait with an error; the flag covers a
                              // handler that was already queued without one.
                              if (error || self->stopped) return;
                              self->drain();
                              auto now = localNetworkAddresses();
                              if (now != self->last) {
                                  self->last = now;
                                  if (self->changed) self->changed(now);
                              }
                              if (!self->stopped) self->wait();
                          });
    }

    // A burst of changes (a new lease: address, routes, link) is read as one.
    void drain() {
        std::array<char, 8192> buffer{};
        // The content is thrown away, since the list is read afresh anyway. Anything left unread
        // would end the next wait at once.
        while (::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }
};

LocalAddressWatcher::LocalAddressWatcher(boost::asio::any_io_executor executor, Changed changed)
    : state_(std::make_shared<State>(std::move(executor), std::move(changed))) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        addressLog().debug(std::string("address changes not followed: ") + std::strerror(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        addressLog().debug(std::string("address changes not followed: ") + std::strerror(errno));
        ::close(fd);
        return;
    }
    state_->socket.assign(fd);
    // Read after the bind: a change during this read is already queued on the socket and wakes the
    // first wait.
    state_->last = localNetworkAddresses();
    state_->wait();
}

LocalAddressWatcher::~LocalAddressWatcher() {
    state_->stopped = true;
    state_->changed = nullptr;
    boost::system::error_code ignored;
    state_->socket.close(ignored);
}

bool LocalAddressWatcher::watching() const { return state_->socket.is_open(); }

}  // namespace velto::host
