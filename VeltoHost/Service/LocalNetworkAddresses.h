#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

namespace velto::host {

// One address of a network interface, as the system lists it.
struct InterfaceAddress {
    boost::asio::ip::address address;
    bool up = false;
    bool running = false;
    bool loopback = false;
};

// The addresses a device on the local network can type to reach this computer, in the order
// listed, IPv4 before IPv6, at most `limit`: none of a loopback or inactive interface, and no
// link-local address (an IPv6 one needs its interface named, which a device cannot know).
std::vector<std::string> connectableAddresses(const std::vector<InterfaceAddress>& addresses, std::size_t limit);

// The same for this computer's interfaces now (getifaddrs); empty when they cannot be read.
std::vector<std::string> localNetworkAddresses(std::size_t limit = 3);

// Follows this computer's addresses on its local networks: the kernel tells of every address
// added or removed and every link going up or down (rtnetlink), and the watcher reads the
// addresses a device can connect to again, telling its owner only when that list changed. The
// menu and the setup window show them, and a window left open must not keep an old address.
class LocalAddressWatcher {
public:
    using Changed = std::function<void(const std::vector<std::string>& addresses)>;

    // Watches the network namespace of the calling thread. `changed` runs on `executor` with the
    // new list (`localNetworkAddresses()`). Where the kernel cannot be asked, nothing is told.
    LocalAddressWatcher(boost::asio::any_io_executor executor, Changed changed);
    // Stops at once: `changed` is not called after it returns (call on the executor's thread).
    ~LocalAddressWatcher();
    LocalAddressWatcher(const LocalAddressWatcher&) = delete;
    LocalAddressWatcher& operator=(const LocalAddressWatcher&) = delete;

    bool watching() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velto::host
