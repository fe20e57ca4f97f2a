/*
 * Drives the clipboard actions that work on a list of sessions: one push to them all, and one
 * receive switch copied to them all. The fixture builds each session with its own exchange and
 * consent, but with adapters over the same in-memory desktop clipboard. What an exchange sends is
 * decoded to text and kept in that session's list, where the tests compare it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"
#include "VeltoHost/Clipboard/HostClipboardActions.h"
#include "VeltoHost/Clipboard/SessionClipboardExchange.h"
#include "support/ClipboardText.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

// Live sessions sharing the desktop's one clipboard, as the host service sees them.
struct LiveSession {
    bool available = true;
    std::vector<std::string> sent;
    std::shared_ptr<SessionClipboardExchange> exchange;
};

class HostClipboardActions : public ::testing::Test {
protected:
    std::shared_ptr<LiveSession> addSession(bool available) {
        auto session = std::make_shared<LiveSession>();
        session->available = available;
        // The callbacks take a plain pointer because the session owns the exchange that holds
        // them; capturing the shared pointer would make a cycle and neither would be freed.
        auto* raw = session.get();
        session->exchange = std::make_shared<SessionClipboardExchange>(
            mainLoop.executor(), std::make_shared<HostClipboardConsent>(),
            SessionClipboardExchange::Session{
                .clipboardAvailable = [raw] { return raw->available; },
                .emergencyStopped = [] { return false; },
                .maxClipboardBytes = [] { return std::int64_t{45000}; },
                .send = [raw](Bytes message) -> boost::asio::awaitable<void> {
                    raw->sent.push_back(clipboardText(ClipboardMessage::decode(message), ClipboardNames{}));
                    co_return;
                }},
            [this] { return std::make_shared<HostClipboardAdapter>(desktop); });
        sessions.push_back(session);
        exchanges.push_back(session->exchange);
        return session;
    }

    // Declared first and so destroyed last, after the exchanges that were given its executor.
    EngineLoop mainLoop;
    std::shared_ptr<InMemoryClipboardBackend> desktop = std::make_shared<InMemoryClipboardBackend>(
        ClipboardSnapshot::Content{ClipboardType::text, bytesOf("to every device")});
    std::vector<std::shared_ptr<LiveSession>> sessions;
    std::vector<std::shared_ptr<SessionClipboardExchange>> exchanges;
};

TEST_F(HostClipboardActions, SendClipboardReachesEverySessionThatMayUseIt) {
    auto first = addSession(true);
    auto viewOnly = addSession(false);
    auto second = addSession(true);
    mainLoop.await(sendClipboardToSessions(exchanges));
    // Both sessions expect #1, not #1 and #2: each exchange numbers its own messages.
    EXPECT_EQ(first->sent, std::vector<std::string>{"content text 'to every device' #1"});
    EXPECT_EQ(viewOnly->sent, std::vector<std::string>{});
    EXPECT_EQ(second->sent, std::vector<std::string>{"content text 'to every device' #1"});
}

// A session whose push fails does not keep the next one from getting the clipboard.
TEST_F(HostClipboardActions, OneFailingSessionDoesNotStopTheOthers) {
    struct Failing {
        int calls = 0;
        boost::asio::awaitable<void> sendClipboard() {
            ++calls;
            throw std::runtime_error("session gone");
            // Never reached, but it makes the function a coroutine, so the exception surfaces
            // where the result is awaited and not at the call itself.
            co_return;
        }
    };
    auto failing = std::make_shared<Failing>();
    // The same object stands in the list twice, so a count of 2 shows that the second entry was
    // tried after the first had thrown.
    mainLoop.await(sendClipboardToSessions(std::vector{failing, failing}));
    EXPECT_EQ(failing->calls, 2);
}

TEST_F(HostClipboardActions, TheSwitchIsCopiedIntoEveryLiveSession) {
    addSession(true);
    addSession(false);
    // Goes through both directions of the switch, and includes the session without clipboard
    // access: its consent follows the switch too.
    for (bool enabled : {true, false, true}) {
        setClipboardReceiveEnabled(exchanges, enabled);
        for (const auto& exchange : exchanges) EXPECT_EQ(exchange->clipboardConsent()->isEnabled(), enabled);
    }
}

}  // namespace
}  // namespace velto::host
