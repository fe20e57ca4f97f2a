// Which of this computer's addresses a device on the local network is told to connect to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoHost/Service/LocalNetworkAddresses.h"

namespace velto::host {
namespace {

// Builds an entry that passes the interface checks: up, running and not loopback. A test clears or
// sets one flag on the result, so that flag alone decides the outcome. make_address throws on text
// it cannot parse, so a mistyped address stops the test.
InterfaceAddress active(const char* text) {
    return {boost::asio::ip::make_address(text), true, true, false};
}

// The three altered entries carry addresses that would qualify on an ordinary interface, so each
// must be dropped for its flag and not for its number.
TEST(LocalNetworkAddresses, OnlyAddressesADeviceCanReachIPv4First) {
    auto down = active("192.168.7.1");
    down.up = false;
    auto noCarrier = active("172.17.0.1");
    noCarrier.running = false;
    auto loopbackInterface = active("10.9.9.9");
    loopbackInterface.loopback = true;
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> listed;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    // The limit applies after sorting. In the third case four addresses qualify, both IPv4 ones
    // move to the front, fd00::20 takes the last of the 3 places and 2001:db8::5 is cut. Cutting
    // first would have lost 10.0.0.7.
    const std::vector<Case> cases = {
        {"nothing listed", {}, 3, {}},
        {"loopback, link-local and inactive left out",
         {active("127.0.0.1"), active("::1"), active("fe80::1"), active("169.254.3.4"), down, noCarrier,
          loopbackInterface, active("192.168.1.20")},
         3,
         {"192.168.1.20"}},
        {"IPv4 before IPv6, each in the order listed",
         {active("fd00::20"), active("192.168.1.20"), active("2001:db8::5"), active("10.0.0.7")},
         3,
         {"192.168.1.20", "10.0.0.7", "fd00::20"}},
        {"the same address twice is one line", {active("192.168.1.20"), active("192.168.1.20")}, 3, {"192.168.1.20"}},
        {"IPv4-mapped IPv6 left out", {active("::ffff:192.168.1.20")}, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectableAddresses(c.listed, c.limit), c.expected);
    }
}

// Reads the real interfaces of the machine running the test, so it checks only what holds on each
// machine. An empty list passes.
TEST(LocalNetworkAddresses, ThisComputersListHoldsNoLoopbackAndAtMostTheLimit) {
    auto addresses = localNetworkAddresses(2);
    EXPECT_LE(addresses.size(), 2u);
    for (const auto& address : addresses) {
        EXPECT_FALSE(boost::asio::ip::make_address(address).is_loopback()) << address;
    }
}

}  // namespace
}  // namespace velto::host
