#include "VeltoHost/Service/LocalNetworkAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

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
    std::stable_partition(usable.begin(), usable.end(), [](const InterfaceAddress& entry) { return entry.address.is_v4(); });
    std::vector<std::string> texts;
    for (const auto& entry : usable) {
        auto text = entry.address.to_string();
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
        if (!entry->ifa_addr) continue;
        InterfaceAddress address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            boost::asio::ip::address_v4::bytes_type bytes;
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
    freeifaddrs(list);
    return connectableAddresses(addresses, limit);
}

}  // namespace velto::host
