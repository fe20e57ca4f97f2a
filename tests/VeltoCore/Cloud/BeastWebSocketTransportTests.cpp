#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoCore/Cloud/BeastWebSocketConnector.h"
#include "VeltoCore/Cloud/NetworkTransportError.h"
#include "VeltoCore/Cloud/WebSocketTransportError.h"
#include "doubles/TestCloudService.h"
#include "support/EngineLoop.h"

namespace velto {

void PrintTo(const WebSocketTransportError& error, std::ostream* out) {
    *out << static_cast<int>(error.errorCase()) << " " << error.code() << " \"" << error.text() << "\"";
}

namespace {

using velto::testing::TestCloudService;
using nlohmann::json;

const std::string socketHostDevice(32, 'a');
const std::string clientDevice(32, 'b');

std::string networkText(NetworkTransportError::Case failure) { return NetworkTransportError(failure).what(); }

struct WebSocketTransportTest : ::testing::Test {
    TestCloudService service;
    EngineLoop loop;
    std::unique_ptr<BeastWebSocketConnector> connector =
        std::make_unique<BeastWebSocketConnector>(loop.executor(), service.options());

    WebSocketTransportTest() {
        service.addToken("host-token", socketHostDevice);
        service.addToken("client-token", clientDevice);
    }

    std::shared_ptr<WebSocketTransport> connect(const std::string& token, const std::string& scheme = "wss") {
        boost::urls::url url(service.baseURL(scheme) + "/v1/ws");
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token}};
        return loop.await(connector->connect(url, headers));
    }

    // Connects a device and waits until the service has taken the connection in.
    std::shared_ptr<WebSocketTransport> connectDevice(const std::string& token, const std::string& device) {
        auto transport = connect(token);
        service.command({{"op", "waitDevice"}, {"device", device}});
        return transport;
    }

    WebSocketTransportError connectFailure(const std::string& token, const std::string& scheme = "wss") {
        try {
            connect(token, scheme);
        } catch (const WebSocketTransportError& error) {
            return error;
        }
        ADD_FAILURE() << "connect succeeded";
        return WebSocketTransportError::network("");
    }

    WebSocketTransportError receiveFailure(WebSocketTransport& transport) {
        try {
            auto text = loop.await(transport.receive());
            ADD_FAILURE() << "received " << text;
        } catch (const WebSocketTransportError& error) {
            return error;
        }
        return WebSocketTransportError::network("");
    }

    void act(const json& action) {
        auto command = action;
        command["op"] = "wsAction";
        command["device"] = socketHostDevice;
        ASSERT_EQ(service.command(command)["ok"], true);
    }

    int connections() { return service.command({{"op", "connections"}})["connections"].get<int>(); }
};

TEST_F(WebSocketTransportTest, UpgradeRefusalsShowAtConnectAsUnauthorized) {
    EXPECT_EQ(connectFailure("unknown-token"), WebSocketTransportError::unauthorized());
    for (int status : {401, 403}) {
        service.command({{"op", "ws"}, {"upgradeStatus", status}});
        EXPECT_EQ(connectFailure("host-token"), WebSocketTransportError::unauthorized()) << status;
    }
    service.command({{"op", "ws"}, {"upgradeStatus", 500}});
    auto refused = connectFailure("host-token");
    EXPECT_EQ(refused.errorCase(), WebSocketTransportError::Case::network);
    EXPECT_NE(refused.text().find("500"), std::string::npos);
}

// What the server does to an open connection, and what the pending receive then reports.
TEST_F(WebSocketTransportTest, ServerEndingsMapOntoTheTransportErrors) {
    struct Case {
        const char* name;
        json action;
        WebSocketTransportError expected;
    };
    const std::vector<Case> cases = {
        {"close 1008", {{"action", "close"}, {"code", 1008}, {"reason", "policy"}}, WebSocketTransportError::unauthorized()},
        {"close 4000", {{"action", "close"}, {"code", 4000}, {"reason", "x"}}, WebSocketTransportError::closed(4000, "x")},
        {"close 1000", {{"action", "close"}, {"code", 1000}, {"reason", ""}}, WebSocketTransportError::closed(1000, "")},
        {"invalid UTF-8", {{"action", "binary"}, {"hex", "c328ff"}},
         WebSocketTransportError::network("invalid UTF-8 in binary WebSocket frame")},
        {"text frame of invalid UTF-8", {{"action", "raw"}, {"hex", "8102c328"}},
         WebSocketTransportError::network("The server sent data that cannot be read.")},
        {"dropped", {{"action", "drop"}},
         WebSocketTransportError::network(networkText(NetworkTransportError::Case::connectionLost))},
    };
    for (const auto& scenario : cases) {
        SCOPED_TRACE(scenario.name);
        auto transport = connectDevice("host-token", socketHostDevice);
        act(scenario.action);
        EXPECT_EQ(receiveFailure(*transport), scenario.expected);
        loop.await(transport->close(1001, "transport disconnected"));
        transport.reset();
        service.command({{"op", "waitDeviceGone"}, {"device", socketHostDevice}});
    }
}

// The signalling client closes a transport it no longer wants and lets go of it at once.
TEST_F(WebSocketTransportTest, ACloseFollowedByReleasingTheTransportStillReachesTheServer) {
    auto transport = connectDevice("host-token", socketHostDevice);
    loop.await(transport->close(1000, "stop"));
    transport.reset();
    auto links = service.command({{"op", "waitLinksEnded"}, {"device", socketHostDevice}, {"count", 1}})["links"];
    EXPECT_EQ(links[0]["closeCode"], 1000);
    EXPECT_EQ(links[0]["closeReason"], "stop");
}

TEST_F(WebSocketTransportTest, BinaryFrameOfUTF8AndLargestMessageArriveAsTextAndALargerOneIsSkipped) {
    auto transport = connectDevice("host-token", socketHostDevice);
    act({{"action", "binary"}, {"hex", "7b2274797065223a22706f6e67227dc3a9"}});
    EXPECT_EQ(loop.await(transport->receive()), "{\"type\":\"pong\"}\xc3\xa9");
    act({{"action", "text"}, {"bytes", BeastWebSocketTransport::maxMessageBytes}});
    EXPECT_EQ(loop.await(transport->receive()).size(), BeastWebSocketTransport::maxMessageBytes);
    act({{"action", "text"}, {"bytes", BeastWebSocketTransport::maxMessageBytes + 1}});
    act({{"action", "text"}, {"text", "{\"type\":\"marker\"}"}});
    EXPECT_EQ(loop.await(transport->receive()), "{\"type\":\"marker\"}");
}

TEST_F(WebSocketTransportTest, WrongCertificateAuthorityFailsOnceWithoutAPlainRetry) {
    auto options = service.options();
    options.certificateAuthorities = velto::testing::TestCertificateAuthority::make(TestCloudService::hostName).certificatePEM;
    connector = std::make_unique<BeastWebSocketConnector>(loop.executor(), options);
    EXPECT_EQ(connectFailure("host-token"), WebSocketTransportError::network(networkText(NetworkTransportError::Case::tls)));
    EXPECT_EQ(connections(), 1);
}

TEST_F(WebSocketTransportTest, PlainAddressIsRefusedBeforeAnyConnection) {
    EXPECT_EQ(connectFailure("host-token", "ws"),
              WebSocketTransportError::network(networkText(NetworkTransportError::Case::insecureAddress)));
    EXPECT_EQ(connectFailure("host-token", "https"),
              WebSocketTransportError::network(networkText(NetworkTransportError::Case::insecureAddress)));
    EXPECT_EQ(connections(), 0);
}

TEST_F(WebSocketTransportTest, HeaderThatCouldEndItsLineIsRefused) {
    EXPECT_EQ(connectFailure("host-token\r\nX-Injected: 1"),
              WebSocketTransportError::network(networkText(NetworkTransportError::Case::invalidRequest)));
    EXPECT_EQ(connections(), 0);
}

TEST_F(WebSocketTransportTest, AfterCloseSendAndReceiveFailClosedAndLaterClosesDoNothing) {
    auto transport = connectDevice("host-token", socketHostDevice);
    loop.await(transport->close(1000, "stop"));
    loop.await(transport->close(1001, "pong timeout"));
    auto closed = WebSocketTransportError::closed(1000, "closed");
    EXPECT_EQ(receiveFailure(*transport), closed);
    try {
        loop.await(transport->send("{\"type\":\"ping\"}"));
        ADD_FAILURE() << "sent after close";
    } catch (const WebSocketTransportError& error) {
        EXPECT_EQ(error, closed);
    }
    service.command({{"op", "waitDeviceGone"}, {"device", socketHostDevice}});
}

TEST_F(WebSocketTransportTest, CloseEndsAPendingReceiveWithTheCloseCode) {
    auto transport = connectDevice("host-token", socketHostDevice);
    auto pending = boost::asio::co_spawn(loop.executor(), transport->receive(), boost::asio::use_future);
    loop.await(transport->close(1001, "pong timeout"));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    try {
        pending.get();
        ADD_FAILURE() << "received after close";
    } catch (const WebSocketTransportError& error) {
        EXPECT_EQ(error.errorCase(), WebSocketTransportError::Case::closed);
        EXPECT_EQ(error.code(), 1001);
    }
}

// Closing does not wait: a receive under way ends at once with the close asked for. The close
// frame reaches a server that reads; behind a write the server does not take, no close frame
// can pass, so the socket is dropped (the server sees no close code) and the stuck write fails.
TEST_F(WebSocketTransportTest, CloseEndsAPendingReceiveAtOnceAndDropsTheSocketBehindAStuckWrite) {
    struct Row {
        const char* name;
        bool writeStuck;
        nlohmann::json closeCode;
    };
    const std::vector<Row> rows = {
        {"nothing waiting to be written", false, 1001},
        {"a write the server does not take", true, nullptr},
    };
    std::size_t ended = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto transport = connectDevice("host-token", socketHostDevice);
        service.command({{"op", "stallReads"}, {"stall", true}});
        std::vector<std::future<void>> writes;
        if (row.writeStuck) {
            const std::string filler(60000, 'x');
            // Written until one stays waiting: the socket's buffers are full.
            for (std::size_t taken = 0;; ++taken) {
                ASSERT_LT(taken, 2000u) << "the service's buffers never filled";
                writes.push_back(boost::asio::co_spawn(loop.executor(), transport->send(filler), boost::asio::use_future));
                if (writes.back().wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) break;
                writes.back().get();
                writes.pop_back();
            }
            // Long enough for the watch over the write to see it take nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        auto pending = boost::asio::co_spawn(loop.executor(), transport->receive(), boost::asio::use_future);
        const auto asked = std::chrono::steady_clock::now();
        loop.await(transport->close(1001, "pong timeout"));
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
        try {
            pending.get();
            ADD_FAILURE() << "received after close";
        } catch (const WebSocketTransportError& error) {
            EXPECT_EQ(error, WebSocketTransportError::closed(1001, "pong timeout"));
        }
        for (auto& write : writes) {
            ASSERT_EQ(write.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the stuck write ends with the drop";
            EXPECT_THROW(write.get(), WebSocketTransportError);
        }
        transport.reset();
        service.command({{"op", "stallReads"}, {"stall", false}});
        auto links = service.command({{"op", "waitLinksEnded"}, {"device", socketHostDevice}, {"count", ++ended}})["links"];
        EXPECT_EQ(links[ended - 1]["closeCode"], row.closeCode);
    }
}

TEST_F(WebSocketTransportTest, PingsAreAnsweredUnlessThePongIsWithheld) {
    auto transport = connectDevice("host-token", socketHostDevice);
    // Sends may overlap: they go out one at a time, each whole.
    std::vector<std::future<void>> sends;
    for (int i = 0; i < 10; ++i) {
        sends.push_back(boost::asio::co_spawn(loop.executor(), transport->send("{\"type\":\"ping\"}"), boost::asio::use_future));
    }
    for (auto& sent : sends) sent.get();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(json::parse(loop.await(transport->receive())), json({{"type", "pong"}}));

    service.command({{"op", "ws"}, {"withholdPong", true}});
    loop.await(transport->send("{\"type\":\"ping\"}"));
    act({{"action", "text"}, {"text", "{\"type\":\"marker\"}"}});
    EXPECT_EQ(json::parse(loop.await(transport->receive()))["type"], "marker");
}

TEST_F(WebSocketTransportTest, ServiceRelaysSessionsBetweenTwoDevicesOfOneAccount) {
    auto host = connectDevice("host-token", socketHostDevice);
    auto client = connectDevice("client-token", clientDevice);
    const std::string session = "6f1c2a0e-52a4-4b8e-9c1d-0a4e2b7d9f10";

    loop.await(client->send(json({{"type", "open"}, {"session", session}, {"to", socketHostDevice}}).dump()));
    EXPECT_EQ(json::parse(loop.await(host->receive())),
              json({{"type", "open"}, {"session", session}, {"from", clientDevice}}));

    json payload = {{"type", "bye"}, {"body", {{"reason", "done"}}}};
    loop.await(host->send(json({{"type", "signal"}, {"session", session}, {"to", clientDevice}, {"payload", payload}}).dump()));
    EXPECT_EQ(json::parse(loop.await(client->receive())),
              json({{"type", "signal"}, {"session", session}, {"from", socketHostDevice}, {"payload", payload}}));

    loop.await(host->send(json({{"type", "close"}, {"session", session}, {"reason", "disconnect"}}).dump()));
    EXPECT_EQ(json::parse(loop.await(client->receive())),
              json({{"type", "close"}, {"session", session}, {"reason", "disconnect"}}));

    // A device of another account is out of reach.
    service.addToken("stranger-token", std::string(32, 'c'), "account-other");
    auto stranger = connectDevice("stranger-token", std::string(32, 'c'));
    loop.await(stranger->send(json({{"type", "open"}, {"session", session}, {"to", socketHostDevice}}).dump()));
    EXPECT_EQ(json::parse(loop.await(stranger->receive())),
              json({{"type", "error"}, {"session", session}, {"code", "unavailable"}}));
}

TEST_F(WebSocketTransportTest, DestroyingTheTransportClosesItsConnection) {
    auto host = connectDevice("host-token", socketHostDevice);
    host.reset();
    EXPECT_EQ(service.command({{"op", "waitDeviceGone"}, {"device", socketHostDevice}})["ok"], true);
}

}  // namespace
}  // namespace velto
