/*
 * Runs clipboard messages, host pushes and consent changes through a session's exchange and
 * compares what was sent and what the clipboard then holds. The long test is a script of steps on
 * a single session, so consent, clock, sequence numbers and clipboard contents carry over from
 * step to step. Helper functions build the steps as actions that return once the exchange has
 * finished its work. The last test calls the adapter directly and changes the consent in the
 * middle of applying content.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"
#include "VeltoHost/Clipboard/HostClipboardAdapter.h"
#include "VeltoHost/Clipboard/SessionClipboardExchange.h"
#include "support/ClipboardText.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

// A session as the exchange sees it, with the main thread and the session's executor on
// threads of their own and a clipboard in memory.
class ClipboardSession {
public:
    // Time stands still unless a step advances the clock, so limits that depend on time do not
    // hinge on how fast the test runs.
    ClipboardSession()
        : backend(std::make_shared<InMemoryClipboardBackend>()),
          consent(std::make_shared<HostClipboardConsent>()),
          clock(std::make_shared<ManualUptimeClock>(ManualUptimeClock::time_point(std::chrono::hours(1)))),
          exchange(mainLoop.executor(), consent,
                   SessionClipboardExchange::Session{
                       .clipboardAvailable = [this] { return available(); },
                       .emergencyStopped = [this] { return stopped.load(); },
                       .maxClipboardBytes = [this] { return maxClipboardBytes; },
                       .send = [this](Bytes message) -> boost::asio::awaitable<void> {
                           // Throws before anything is recorded, so a failed send shows as
                           // "nothing". Its number is used up all the same: after #4 the failing
                           // push takes #5, and the next push goes out as #6.
                           if (sendFails) throw std::runtime_error("channel closed");
                           sent.push_back(std::move(message));
                           co_return;
                       }},
                   [this] { return std::make_shared<HostClipboardAdapter>(backend); }, clock) {}

    bool available() const { return viewOnly == false && !finished && !stopped && clipboardCapability; }

    // The flag is set by the callback passed to the consent, so one call both withdraws the
    // consent and marks the session stopped.
    void emergencyStop() {
        consent->setEnabled(false, [this] { stopped = true; });
    }

    // What the session sent since the last call.
    std::string takeSent() {
        std::string text;
        for (const auto& bytes : sent) text += (text.empty() ? "" : "; ") + clipboardText(ClipboardMessage::decode(bytes), names);
        sent.clear();
        return text.empty() ? "nothing" : text;
    }

    // The exchange gets this loop's executor, while the actions await it on the session loop.
    EngineLoop mainLoop;
    EngineLoop sessionLoop;
    std::shared_ptr<InMemoryClipboardBackend> backend;
    std::shared_ptr<HostClipboardConsent> consent;
    std::shared_ptr<ManualUptimeClock> clock;
    bool viewOnly = false;
    bool finished = false;
    bool clipboardCapability = true;
    // Reaches the exchange by two ways: directly through emergencyStopped, and through
    // available(), which turns false with it.
    std::atomic<bool> stopped = false;
    // Read through a callback, so a change counts from the next message on: 1001 bytes are dropped
    // at a limit of 1000 and applied once it is 45000 again.
    std::int64_t maxClipboardBytes = 45000;
    bool sendFails = false;
    std::vector<Bytes> sent;
    // Shared by the actions and takeSent(), so an answer is printed under the letter its request
    // was made with.
    ClipboardNames names;
    // Must stay the last member: its callbacks read the ones above, which are thus set up before
    // it and destroyed after it.
    SessionClipboardExchange exchange;
};

using Action = std::function<void(ClipboardSession&)>;

// Takes a function and not finished bytes, because request ids come from the session's names and
// the steps are written before a session exists. Waiting for the handler lets the caller look at
// the result right away.
Action fromClientBytes(std::function<Bytes(ClipboardSession&)> bytes) {
    return [=](ClipboardSession& s) { s.sessionLoop.await(s.exchange.handleClipboardMessage(bytes(s))); };
}
Action fromClient(std::function<ClipboardMessage(ClipboardSession&)> message) {
    return fromClientBytes([=](ClipboardSession& s) { return message(s).encoded(); });
}
Action request(const std::string& name) {
    return fromClient([=](ClipboardSession& s) { return ClipboardMessage(ClipboardMessage::Request{s.names.id(name)}); });
}
// The sequence is the client's own count, apart from the # numbers of what the host sends: the
// client's 1 is accepted when the host is already at #3.
Action content(ClipboardType type, Bytes data, std::uint64_t sequence) {
    return fromClient([=](ClipboardSession&) { return ClipboardMessage(ClipboardMessage::Content{type, data, sequence}); });
}
Action text(const std::string& value, std::uint64_t sequence) { return content(ClipboardType::text, bytesOf(value), sequence); }
Action push() {
    return [](ClipboardSession& s) { s.sessionLoop.await(s.exchange.sendClipboard()); };
}
// Sets the contents behind the exchange's back, as another program on the desktop would.
Action copy(ClipboardSnapshot snapshot) {
    return [=](ClipboardSession& s) { s.backend->contents = snapshot; };
}
// The cast is needed because fractional seconds do not convert to whole nanoseconds by themselves;
// 1.5 becomes 1,500,000,000 ns, enough to get past the one-second limit on requests.
Action later(double seconds) {
    return [=](ClipboardSession& s) {
        s.clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    };
}
Action consent(bool enabled) {
    return [=](ClipboardSession& s) { s.consent->setEnabled(enabled); };
}

// Both expectations are checked after every step, also for those that only prepare the next one;
// these mostly have an empty description.
struct Step {
    std::string what;
    Action action;
    std::string sent;
    std::string clipboardAfter;
};

TEST(SessionClipboardExchange, AnswersTheClientUnderTheHostsConsent) {
    // Refused content does not use up its sequence: "two" is denied with 1 while consent is off
    // and applied with 1 later, and the PNG is applied with 2 after two refused messages with 2. A
    // request denied for lack of consent does not start the one-second limit either, as B is
    // answered right after A. The waits before later requests rule out that limit as the reason
    // for the outcome.
    const std::vector<Step> steps = {
        {"consent off: the host user's push still goes out", push(), "clear #1", "empty"},
        {"", copy(ClipboardSnapshot::Content{ClipboardType::text, bytesOf("one")}), "nothing", "text 'one'"},
        {"", push(), "content text 'one' #2", "text 'one'"},
        {"consent off: a request is denied", request("A"), "requestDenied A", "text 'one'"},
        {"consent off: content is refused and not applied", text("two", 1), "permissionDenied", "text 'one'"},
        {"the host switches clipboard exchange on", consent(true), "nothing", "text 'one'"},
        {"the next request is answered", request("B"), "response B text 'one' #3", "text 'one'"},
        {"a second request within a second", request("C"), "requestDenied C", "text 'one'"},
        {"", later(1.5), "nothing", "text 'one'"},
        {"the client's content is applied without an answer", text("two", 1), "nothing", "text 'two'"},
        {"its content is not pushed back", push(), "nothing", "text 'two'"},
        {"a stale sequence is refused", text("three", 1), "permissionDenied", "text 'two'"},
        {"text that is not UTF-8 gets no answer", content(ClipboardType::text, {0xFF, 0xFE}, 2), "nothing",
         "text 'two'"},
        {"", [](ClipboardSession& s) { s.maxClipboardBytes = 1000; }, "nothing", "text 'two'"},
        {"more than the negotiated size gets no answer", content(ClipboardType::imagePng, Bytes(1001, 'p'), 2),
         "nothing", "text 'two'"},
        {"", [](ClipboardSession& s) { s.maxClipboardBytes = 45000; }, "nothing", "text 'two'"},
        {"a PNG is applied", content(ClipboardType::imagePng, Bytes(1001, 'p'), 2), "nothing", "imagePng 1001 bytes"},
        {"the client's clear", fromClient([](ClipboardSession&) { return ClipboardMessage(ClipboardMessage::Clear{3}); }),
         "nothing", "empty"},
        {"is not sent back", push(), "nothing", "empty"},
        {"", later(1.5), "nothing", "empty"},
        {"a request of the empty clipboard", request("D"), "responseClear D #4", "empty"},
        {"replies from the client are dropped", fromClient([](ClipboardSession& s) {
             // The 9 in this dropped reply must not count as the client's latest sequence. If it
             // did, the content sent later with 4 would be stale and get permissionDenied, where
             // the script expects it to reach the failing write and get no answer.
             return ClipboardMessage(ClipboardMessage::Response{s.names.id("D"), ClipboardType::text, bytesOf("x"), 9});
         }),
         "nothing", "empty"},
        {"", fromClient([](ClipboardSession& s) { return ClipboardMessage(ClipboardMessage::ResponseClear{s.names.id("D"), 9}); }),
         "nothing", "empty"},
        {"", fromClient([](ClipboardSession& s) { return ClipboardMessage(ClipboardMessage::RequestDenied{s.names.id("D")}); }),
         "nothing", "empty"},
        {"the client's permissionDenied is declined",
         fromClient([](ClipboardSession&) { return ClipboardMessage(ClipboardMessage::PermissionDenied{}); }),
         "permissionDenied", "empty"},
        {"undecodable bytes are dropped", fromClientBytes([](ClipboardSession&) { return bytesOf("{\"type\":"); }),
         "nothing", "empty"},
        {"another program's kind of content", copy(ClipboardSnapshot::Unsupported{}), "nothing", "unsupported"},
        {"", later(1.5), "nothing", "unsupported"},
        {"a request for it is denied", request("E"), "requestDenied E", "unsupported"},
        {"a push of it sends nothing", push(), "nothing", "unsupported"},
        {"", [](ClipboardSession& s) { s.backend->refusesWrites = true; }, "nothing", "unsupported"},
        {"a failing write gets no answer", text("four", 4), "nothing", "unsupported"},
        {"", [](ClipboardSession& s) { s.backend->refusesWrites = false; }, "nothing", "unsupported"},
        {"", copy(ClipboardSnapshot::Content{ClipboardType::rtf, bytesOf("{\\rtf1 x}")}), "nothing",
         "rtf '{\\rtf1 x}'"},
        {"a failing send is dropped", [](ClipboardSession& s) { s.sendFails = true; }, "nothing", "rtf '{\\rtf1 x}'"},
        {"", push(), "nothing", "rtf '{\\rtf1 x}'"},
        {"", [](ClipboardSession& s) { s.sendFails = false; }, "nothing", "rtf '{\\rtf1 x}'"},
        {"", push(), "content rtf '{\\rtf1 x}' #6", "rtf '{\\rtf1 x}'"},
        {"without the capability nothing moves", [](ClipboardSession& s) { s.clipboardCapability = false; }, "nothing",
         "rtf '{\\rtf1 x}'"},
        {"", later(1.5), "nothing", "rtf '{\\rtf1 x}'"},
        {"", request("F"), "nothing", "rtf '{\\rtf1 x}'"},
        {"", [](ClipboardSession& s) { s.clipboardCapability = true; }, "nothing", "rtf '{\\rtf1 x}'"},
        {"a view-only session", [](ClipboardSession& s) { s.viewOnly = true; }, "nothing", "rtf '{\\rtf1 x}'"},
        {"", push(), "nothing", "rtf '{\\rtf1 x}'"},
        {"", request("G"), "nothing", "rtf '{\\rtf1 x}'"},
        {"", text("five", 5), "nothing", "rtf '{\\rtf1 x}'"},
        {"", [](ClipboardSession& s) { s.viewOnly = false; }, "nothing", "rtf '{\\rtf1 x}'"},
        {"the consent goes off while the clipboard is read",
         [](ClipboardSession& s) { s.backend->duringRead = [&s] { s.consent->setEnabled(false); }; }, "nothing",
         "rtf '{\\rtf1 x}'"},
        {"what was read is not sent", request("H"), "requestDenied H", "rtf '{\\rtf1 x}'"},
        {"", consent(true), "nothing", "rtf '{\\rtf1 x}'"},
        {"the consent goes off and on again while the clipboard is read",
         [](ClipboardSession& s) {
             // Consent is on again by the time the read ends, yet the request is denied. Looking
             // at the current state before sending would not be enough: any switch-off since the
             // request was admitted has to count.
             s.backend->duringRead = [&s] {
                 s.consent->setEnabled(false);
                 s.consent->setEnabled(true);
             };
         },
         "nothing", "rtf '{\\rtf1 x}'"},
        {"", later(1.5), "nothing", "rtf '{\\rtf1 x}'"},
        {"", request("I"), "requestDenied I", "rtf '{\\rtf1 x}'"},
        {"the session finishes while the clipboard is read",
         [](ClipboardSession& s) { s.backend->duringRead = [&s] { s.finished = true; }; }, "nothing",
         "rtf '{\\rtf1 x}'"},
        {"", later(1.5), "nothing", "rtf '{\\rtf1 x}'"},
        {"nothing is sent", request("J"), "nothing", "rtf '{\\rtf1 x}'"},
    };

    // One session for the whole script: an added push or answered request shifts every # number
    // after it, and a removed wait can turn an answer into a denial.
    ClipboardSession session;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        // Many steps have no description, so the number, counted from 1, is what finds them.
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.what);
        step.action(session);
        EXPECT_EQ(session.takeSent(), step.sent);
        EXPECT_EQ(clipboardText(session.backend->contents), step.clipboardAfter);
    }
}

TEST(SessionClipboardExchange, AnswersNothingAfterAnEmergencyStop) {
    ClipboardSession session;
    // Consent on and a filled clipboard mean that a request would be answered here, so the silence
    // below comes from the stop.
    session.consent->setEnabled(true);
    session.backend->contents = ClipboardSnapshot::Content{ClipboardType::text, bytesOf("kept")};
    session.emergencyStop();
    EXPECT_FALSE(session.consent->isEnabled());
    // Expects silence and not requestDenied, which consent switched off alone would give: the stop
    // also makes the session unavailable.
    for (const auto& action : {request("A"), text("new", 1), push()}) {
        action(session);
        EXPECT_EQ(session.takeSent(), "nothing");
    }
    EXPECT_EQ(clipboardText(session.backend->contents), "text 'kept'");
    // The clipboard is not even read after the stop. Setting or looking at the contents directly,
    // as this test does, is not counted.
    EXPECT_EQ(session.backend->reads + session.backend->writes, 0);
}

// An emergency stop that lands between the consent check and the write (here: from inside the
// stop check the adapter makes right after reading the consent).
TEST(HostClipboardAdapter, WritesOnlyUnderTheConsentItAdmittedTheContentWith) {
    struct Case {
        std::string what;
        // Runs inside the first stop check, when the content has passed the consent check but is
        // not yet written.
        std::function<void(HostClipboardConsent&, std::atomic<bool>&)> meanwhile;
        std::string answer;
        std::string clipboardAfter;
    };
    // Only the undisturbed case may write. Off and on again is refused although consent is enabled
    // at the end, so the write is bound to the consent as it stood at admission, not to its
    // present value.
    const std::vector<Case> cases = {
        {"nothing happens", [](HostClipboardConsent&, std::atomic<bool>&) {}, "nothing", "text 'new'"},
        {"consent switched off", [](HostClipboardConsent& c, std::atomic<bool>&) { c.setEnabled(false); },
         "permissionDenied", "text 'old'"},
        {"switched off and on", [](HostClipboardConsent& c, std::atomic<bool>&) {
             c.setEnabled(false);
             c.setEnabled(true);
         }, "permissionDenied", "text 'old'"},
        {"emergency stop", [](HostClipboardConsent& c, std::atomic<bool>& stopped) {
             c.setEnabled(false, [&] { stopped = true; });
         }, "permissionDenied", "text 'old'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto backend = std::make_shared<InMemoryClipboardBackend>(
            ClipboardSnapshot::Content{ClipboardType::text, bytesOf("old")});
        HostClipboardAdapter adapter(backend);
        HostClipboardConsent consent;
        // Consent starts switched off; without this line even the undisturbed case would be
        // refused.
        consent.setEnabled(true);
        std::atomic<bool> stopped = false;
        int checks = 0;
        auto stopCheck = [&] {
            // Acts on the first check only, so further checks do not switch the consent again. The
            // flag is read afterwards, so this same check already reports an emergency stop; in
            // the two consent cases it returns false, and the refusal has to come from the consent
            // itself.
            if (checks++ == 0) c.meanwhile(consent, stopped);
            return stopped.load();
        };
        auto answer = adapter.applyReceived(ClipboardMessage::Content{ClipboardType::text, bytesOf("new"), 1}, consent,
                                            stopCheck, true, 45000, 0);
        ClipboardNames names;
        // An empty answer means there is nothing to send back, as when content is applied; the
        // clipboard comparison below tells whether it really was.
        EXPECT_EQ(answer ? clipboardText(*answer, names) : "nothing", c.answer);
        EXPECT_EQ(clipboardText(backend->contents), c.clipboardAfter);
    }
}

}  // namespace
}  // namespace velto::host
