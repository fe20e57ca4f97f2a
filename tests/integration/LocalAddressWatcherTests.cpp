// This computer's address changes while the host runs (a new lease, another network): the
// watcher behind the menu and the setup window tells of the new list, in a network namespace
// of the test's own with a veth pair whose address the test changes as DHCP would.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "VeltoHost/Service/LocalAddressWatcher.h"
#include "VeltoHost/Service/LocalNetworkAddresses.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;

// Runs a shell command in the calling thread's network namespace; its output and status.
std::pair<int, std::string> shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    return {pclose(pipe), output};
}

TEST(LocalAddressWatcherTest, TellsOfEveryAddressChangeInItsNetwork) {
    // The whole test runs on a thread that entered a network namespace of its own: the watcher,
    // the address reads and the `ip` commands all see that network.
    std::optional<std::string> skipped;
    std::vector<std::string> failures;
    std::thread inNamespace([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespace of the test's own (needs root)";
            return;
        }
        auto [made, why] = shell("ip link add v0 type veth peer name v1 && ip link set v1 up");
        if (made != 0) {
            skipped = "no veth pair: " + why;
            return;
        }
        boost::asio::io_context io;
        std::vector<std::vector<std::string>> told;
        LocalAddressWatcher watcher(io.get_executor(), [&](const std::vector<std::string>& now) { told.push_back(now); });
        if (!watcher.watching()) {
            failures.push_back("the watcher could not ask the kernel");
            return;
        }
        // Runs the loop until the watcher tells `expected`, for up to 5 s.
        auto expectTold = [&](const std::vector<std::string>& expected, const std::string& step) {
            auto end = std::chrono::steady_clock::now() + 5s;
            while ((told.empty() || told.back() != expected) && std::chrono::steady_clock::now() < end) {
                io.run_for(50ms);
                io.restart();
            }
            if (told.empty() || told.back() != expected) {
                std::string last = told.empty() ? "nothing" : "";
                if (!told.empty()) for (auto& a : told.back()) last += a + " ";
                failures.push_back(step + ": told " + last);
            }
        };
        struct Step {
            const char* name;
            std::string command;
            std::vector<std::string> addresses;
        };
        const std::vector<Step> steps = {
            {"a link comes up with its lease", "ip addr add 192.168.77.20/24 dev v0 && ip link set v0 up",
             {"192.168.77.20"}},
            {"the lease moves to another address",
             "ip addr add 192.168.77.31/24 dev v0 && ip addr del 192.168.77.20/24 dev v0", {"192.168.77.31"}},
            {"a second network's address", "ip addr add 10.4.0.2/16 dev v0", {"192.168.77.31", "10.4.0.2"}},
            {"the link goes down", "ip link set v0 down", {}},
        };
        for (const auto& step : steps) {
            auto [status, output] = shell(step.command);
            if (status != 0) {
                failures.push_back(std::string(step.name) + ": " + output);
                return;
            }
            expectTold(step.addresses, step.name);
            if (localNetworkAddresses() != step.addresses) failures.push_back(std::string(step.name) + ": read back other addresses");
        }
        // Nothing is told twice for one change.
        auto count = told.size();
        io.run_for(300ms);
        if (told.size() != count) failures.push_back("told again without a change");
        for (std::size_t i = 1; i < told.size(); ++i) {
            if (told[i] == told[i - 1]) failures.push_back("the same list told twice in a row");
        }
    });
    inNamespace.join();
    if (skipped) GTEST_SKIP() << *skipped;
    for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace velto::host
