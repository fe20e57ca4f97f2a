/*
 * Publishes LAN listeners through Avahi and checks the result from outside, by running
 * avahi-browse and parsing what it prints. The fixture tests start a listener, poll the browse
 * output until the expected service shows or vanishes, and compare the names handed to the
 * published handler. One of them also stops and restarts the daemon that the environment names,
 * while TCP has to keep working. The last test needs no daemon: it points the system bus at a
 * missing socket and expects the listener to serve unadvertised.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "VeltoCore/LAN/LANListener.h"
#include "VeltoCore/LAN/VeltoBonjour.h"
#include "VeltoHost/Platform/Avahi/AvahiServiceAdvertiser.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One resolved service as `avahi-browse -p` prints it.
struct Browsed {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
};

// Undoes avahi-browse's escapes: "\DDD" is a byte in decimal, "\x" is x.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            // Three digits make one byte, so a multi-byte character arrives as several escapes:
            // "\226\130\172" becomes the three UTF-8 bytes of "€". A lone backslash at the end of
            // the text is kept as it is.
            out += char(std::stoi(std::string(text.substr(i + 1, 3))));
            i += 3;
        } else {
            out += text[++i];
        }
    }
    return out;
}

// Empty fields are kept, so later fields stay at their positions: "a;;b" gives "a", "" and "b". An
// empty line gives one empty field.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == separator) {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// `"a=1" "b=\"2\""` into its items.
std::vector<std::string> txtItems(std::string_view text) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        // A backslash is skipped together with the character after it, so an escaped quote does
        // not end the item. `end` stops on the closing quote, and continuing from there keeps that
        // quote from opening a new item.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        items.push_back(unescape(text.substr(i + 1, end - i - 1)));
        i = end;
    }
    return items;
}

// Blocks until avahi-browse has listed what it knows and exited. If the command cannot be started
// the result is empty, just as when no service is found.
std::vector<Browsed> browse() {
    std::vector<Browsed> found;
    FILE* pipe = popen("avahi-browse -rpt _velto._tcp 2>/dev/null", "r");
    if (!pipe) return found;
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        auto fields = split(line, ';');
        // Only "=" lines describe a resolved service; they carry the name in field 3, the port in
        // field 8 and the TXT items in field 9.
        if (fields.size() < 10 || fields[0] != "=") continue;
        found.push_back({unescape(fields[3]), std::uint16_t(std::stoi(fields[8])), txtItems(fields[9])});
    }
    pclose(pipe);
    return found;
}

// Browses until `wanted` holds for what is seen; false after the deadline.
bool browseUntil(const std::function<bool(const std::vector<Browsed>&)>& wanted,
                 std::chrono::seconds deadline = std::chrono::seconds(30)) {
    // The deadline is checked only between browses, so a browse already running can overrun it.
    // `wanted` runs once per browse and may be called many times.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (wanted(browse())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The result points into `services`, so it must not outlive that vector. Callers inside a browse
// callback copy what they need, because the list dies with the call.
const Browsed* named(const std::vector<Browsed>& services, const std::string& name) {
    for (const auto& service : services)
        if (service.name == name) return &service;
    return nullptr;
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

// What an advertisement's handler was told, in order: the name the network sees it under, or
// none once it does not.
class PublishedNames {
public:
    // The handler keeps a plain pointer to this object, so the object has to outlive whatever may
    // still call it. The tests declare it before the listener.
    ServiceAdvertiser::PublishedHandler handler() {
        return [this](std::optional<std::string> name) {
            std::lock_guard guard(mutex_);
            told_.push_back(std::move(name));
        };
    }
    std::vector<std::optional<std::string>> told() {
        std::lock_guard guard(mutex_);
        return told_;
    }
    // Compares the whole history, not just the latest entry: one extra or missing report makes it
    // poll until the deadline and return false.
    bool waitFor(const std::vector<std::optional<std::string>>& expected) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (told() != expected) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<std::string>> told_;
};

class DNSSDAdvertisement : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables are required even by tests that never restart the daemon; a skip here
        // keeps the test body from running.
        if (!std::getenv("VELTO_AVAHI_START") || !std::getenv("VELTO_AVAHI_PIDFILE"))
            GTEST_SKIP() << "no avahi-daemon in a private namespace (scripts/test starts one)";
    }

    std::shared_ptr<LANListener> listen(const std::string& name, const LANListener::TXTRecord& txt,
                                        ServiceAdvertiser::PublishedHandler published = {}) {
        auto listener = LANListener::make(loop.executor(), name, txt, 0, false, advertiser,
                                          SystemTaskSleeper::shared(), std::move(published));
        // A finished start does not mean the service is visible yet, which is why the tests browse
        // until it appears.
        loop.await(listener->start());
        return listener;
    }

    // A name no other test run shares.
    std::string uniqueName(std::string_view label) { return std::string(label) + " " + std::to_string(getpid()); }

    EngineLoop loop;
    std::shared_ptr<AvahiServiceAdvertiser> advertiser = AvahiServiceAdvertiser::make();
    asio::io_context peers;
};

TEST_F(DNSSDAdvertisement, BrowsersSeeTheServiceWithItsTXTRecordCutSafely) {
    auto id = *DeviceID::make("00112233445566778899aabbccddeeff");
    // 300 bytes of three-byte characters: over what one TXT item holds.
    std::string hostName = uniqueName("Desk") + " " + repeated("€", 100);
    auto listener = listen(hostName, VeltoBonjour::txtRecord(id, hostName));

    // A DNS-SD instance name holds at most 63 bytes, so the long host name cannot appear whole;
    // the advertiser itself supplies the form to look for.
    std::string published = AvahiServiceAdvertiser::instanceName(hostName, 1);
    Browsed seen;
    ASSERT_TRUE(browseUntil([&](const auto& services) {
        auto* service = named(services, published);
        if (service) seen = *service;
        return service != nullptr;
    })) << "never saw " << published;

    // Cut before the character that would cross byte 255.
    std::string fullItem = "name=" + hostName;
    // Byte 255 is the first one dropped. If it continues a character, the cut moves back to that
    // character's first byte. With a five-digit process ID the text before the first "€" takes 16
    // bytes, so one "€" covers bytes 253 to 255 and the item ends up 253 bytes long.
    std::size_t end = 255;
    while ((static_cast<unsigned char>(fullItem[end]) & 0xC0) == 0x80) --end;
    std::string nameItem = fullItem.substr(0, end);
    ASSERT_LE(nameItem.size(), 255u);
    // Sorting makes the comparison independent of the order in which the items arrive.
    std::sort(seen.txt.begin(), seen.txt.end());
    EXPECT_EQ(seen.txt, (std::vector<std::string>{"id=" + id.rawValue(), nameItem, "v=2"}));
    for (const auto& item : seen.txt) EXPECT_LE(item.size(), 255u);
    // The advertised record still reads back as this host.
    auto advertised = VeltoBonjour::advertisement({{"id", id.rawValue()}, {"name", nameItem.substr(5)}, {"v", "2"}});
    ASSERT_TRUE(advertised);
    EXPECT_EQ(advertised->deviceID, id);

    loop.await(listener->stop());
    EXPECT_TRUE(browseUntil([&](const auto& services) { return named(services, published) == nullptr; }));
}

TEST_F(DNSSDAdvertisement, ASecondServiceOfTheSameNameIsRenamed) {
    std::string name = uniqueName("Twin");
    PublishedNames firstNames, secondNames;
    // The order matters: the service started first is expected to keep the plain name.
    auto first = listen(name, {{"v", "2"}}, firstNames.handler());
    auto second = listen(name, {{"v", "2"}}, secondNames.handler());
    ASSERT_TRUE(browseUntil([&](const auto& services) {
        return named(services, name) && named(services, name + " #2");
    }));
    // Each is told the name the network sees it under.
    EXPECT_TRUE(firstNames.waitFor({name}));
    // The history must match whole, so the second service may not have been told the plain name
    // first.
    EXPECT_TRUE(secondNames.waitFor({name + " #2"}));
    loop.await(first->stop());
    loop.await(second->stop());
}

TEST_F(DNSSDAdvertisement, ARestartedDaemonGetsTheServiceAgainWhileTCPKeepsListening) {
    std::string name = uniqueName("Restart");
    PublishedNames names;
    auto listener = listen(name, {{"v", "2"}}, names.handler());
    std::uint16_t port = 0;
    ASSERT_TRUE(browseUntil([&](const auto& services) {
        auto* service = named(services, name);
        // The port is noted now, because browsing cannot supply it once the daemon is down.
        if (service) port = service->port;
        return service != nullptr;
    }));

    pid_t daemon = 0;
    std::ifstream(std::getenv("VELTO_AVAHI_PIDFILE")) >> daemon;
    // An unreadable file leaves 0 here, and kill() with 0 would signal this test's own process
    // group.
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Signal 0 delivers nothing and only tests whether the process still exists.
    while (kill(daemon, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Not advertised while the daemon is gone; advertised again once it is back.
    EXPECT_TRUE(names.waitFor({name, std::nullopt})) << names.told().size();

    // Without the daemon the listener still takes connections.
    tcp::socket client(peers);
    // The connect can succeed from the kernel's queue alone; the connection coming out of next()
    // shows that the listener really accepted it.
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    EXPECT_TRUE(loop.await(listener->connections().next()));

    ASSERT_EQ(std::system(std::getenv("VELTO_AVAHI_START")), 0);
    EXPECT_TRUE(browseUntil([&](const auto& services) { return named(services, name) != nullptr; }));
    EXPECT_TRUE(names.waitFor({name, std::nullopt, name}));
    loop.await(listener->stop());
}

TEST(DNSSDWithoutBus, TheListenerStillServes) {
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The value is copied because the setenv below may invalidate the pointer from getenv.
    std::optional<std::string> savedBus = bus ? std::optional<std::string>(bus) : std::nullopt;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velto-bus", 1);
    {
        // The inner scope destroys the listener and advertiser before the bus address is put back.
        EngineLoop loop;
        auto advertiser = AvahiServiceAdvertiser::make();
        PublishedNames names;
        auto listener = LANListener::make(loop.executor(), "Busless", {{"v", "2"}}, 0, false, advertiser,
                                          SystemTaskSleeper::shared(), names.handler());
        // With nothing to browse, the port comes from start() itself.
        auto port = loop.await(listener->start());
        asio::io_context peers;
        tcp::socket client(peers);
        client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        EXPECT_TRUE(loop.await(listener->connections().next()));
        loop.await(listener->stop());
        EXPECT_TRUE(names.told().empty()) << "nothing was ever advertised";
    }
    // A variable that was unset before is removed again, not left as an empty string.
    if (savedBus) setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace velto::host
