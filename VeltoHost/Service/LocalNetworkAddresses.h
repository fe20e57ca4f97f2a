#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

}  // namespace velto::host
