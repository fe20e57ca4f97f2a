#include "VeltoHost/Service/LocalAddressWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Service/LocalNetworkAddresses.h"

namespace velto::host {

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
    std::vector<std::string> last;
    bool stopped = false;

    void wait() {
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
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
