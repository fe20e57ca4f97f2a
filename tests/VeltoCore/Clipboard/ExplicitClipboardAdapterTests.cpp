/*
 * Drives the host's clipboard adapter against an in-memory clipboard and checks what it sends,
 * applies and refuses. The helpers build actions: functions that act on a Conversation and return
 * their outcome as text, with transfer errors turned into text too. The long test runs a table of
 * them on one Conversation, so sequence numbers, answered requests, the pending request and the
 * clipboard carry over from step to step, and moving or removing a step can change the outcome of
 * later ones. The shorter tests cover the memory of past requests, the size bounds and unusable
 * times.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "VeltoCore/Clipboard/ExplicitClipboardAdapter.h"
#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "support/ClipboardText.h"

namespace velto {
namespace {

// Walks one host endpoint through a session against an in-memory clipboard. Every step's
// outcome and the clipboard after it are written as short texts, so the table reads as the
// conversation it is.
class Conversation {
public:
    Conversation() : backend(std::make_shared<InMemoryClipboardBackend>()), adapter(backend) {}

    // Has to stay declared before the adapter, which is constructed from it, as members are
    // initialised in the order of declaration. Sharing it lets a step change the clipboard behind
    // the adapter's back.
    std::shared_ptr<InMemoryClipboardBackend> backend;
    ExplicitClipboardAdapter adapter;
    ClipboardNames names;  // "R1", "R2", ... are our own requests
    int ownRequests = 0;

    // The steps rely on a name standing for the same identifier throughout; using A a second time
    // is how they make a repeated request.
    UUID id(const std::string& name) { return names.id(name); }
    std::string describe(const ClipboardMessage& message) const { return clipboardText(message, names); }
    std::string clipboard() const { return clipboardText(backend->contents); }
};

using Action = std::function<std::string(Conversation&)>;

// Lets a refusal stand in the table like any other outcome. Exceptions other than
// FileTransferError pass through and fail the test.
std::string guarded(const std::function<std::string()>& body) {
    try {
        return body();
    } catch (const FileTransferError& e) {
        return std::string("throws ") + e.what();
    }
}

// "nothing" means that the adapter chose to send no message, as it does when the clipboard still
// holds what the client sent.
std::string optionalMessage(Conversation& c, const std::optional<ClipboardMessage>& message) {
    return message ? c.describe(*message) : "nothing";
}

// Writes to the backend directly and not through the adapter, which therefore meets content that
// did not come from the client, just as after a local copy.
Action copy(ClipboardSnapshot snapshot) {
    return [snapshot](Conversation& c) {
        c.backend->contents = snapshot;
        return std::string("copied");
    };
}
Action copyText(const std::string& text) { return copy(ClipboardSnapshot::Content{ClipboardType::text, bytesOf(text)}); }

Action push(std::int64_t maximumBytes = 45000, bool authorized = true) {
    // The action runs long after this function has returned, so it copies its arguments. The inner
    // lambda may use references, because `guarded` calls it at once.
    return [=](Conversation& c) {
        return guarded([&] { return optionalMessage(c, c.adapter.outgoing(authorized, maximumBytes)); });
    };
}

// The client's message; `requestName` fills in the identifier of a reply.
Action receive(std::function<ClipboardMessage(Conversation&)> make, double now = 0, std::int64_t maximumBytes = 45000,
               bool authorized = true) {
    // `make` is called when the step runs and not when the table is built, so a reply can use an
    // identifier that an earlier step has filed under a name such as R1.
    return [=](Conversation& c) {
        return guarded([&] {
            return std::string(c.adapter.apply(make(c), authorized, maximumBytes, now) ? "applied" : "not applied");
        });
    };
}
// Used with a size just above and just at each bound: 45001 bytes are refused and 45000 applied,
// and 1001 are refused when the session allows 1000. A refused message does not use up its
// sequence, so the same number can be applied afterwards.
Action receiveContent(ClipboardType type, Bytes data, std::uint64_t sequence, double now = 0,
                      std::int64_t maximumBytes = 45000) {
    return receive([=](Conversation&) { return ClipboardMessage(ClipboardMessage::Content{type, data, sequence}); },
                   now, maximumBytes);
}
Action receiveText(const std::string& text, std::uint64_t sequence) {
    return receiveContent(ClipboardType::text, bytesOf(text), sequence);
}
Action receiveClear(std::uint64_t sequence) {
    return receive([=](Conversation&) { return ClipboardMessage(ClipboardMessage::Clear{sequence}); });
}
// A reply has to match the pending request and arrive before its deadline, but it also carries a
// sequence. R3 is answered with 11 after 11 was already applied: the text is not applied, yet the
// request is settled.
Action receiveResponse(const std::string& name, const std::string& text, std::uint64_t sequence, double now) {
    return receive(
        [=](Conversation& c) {
            return ClipboardMessage(ClipboardMessage::Response{c.id(name), ClipboardType::text, bytesOf(text), sequence});
        },
        now);
}

// Plays a request from the client at time `now`. A missing permission, a repeated identifier or
// unsendable content gives a requestDenied reply, while an unusable maximum or time throws. C at
// 101.2 comes 1.2 s after the answered A but 0.7 s after the denied B; it is answered, which shows
// that a denial does not restart the one-second limit.
Action answer(const std::string& name, double now, std::int64_t maximumBytes = 45000, bool authorized = true) {
    return [=](Conversation& c) {
        return guarded([&] {
            ClipboardMessage request = ClipboardMessage::Request{c.id(name)};
            return optionalMessage(c, c.adapter.responseForRequest(request, authorized, maximumBytes, now));
        });
    };
}

// Has the host request the client's clipboard. R1, asked for at 200, still blocks another request
// at 205; its reply at 210.5 comes too late, and at 211 a new request is accepted.
Action ask(double now) {
    return [=](Conversation& c) {
        return guarded([&] {
            auto message = c.adapter.request(true, now);
            // The adapter picks the identifier, so it gets its name only afterwards. When the
            // request throws, this line is not reached and no number is used: the refused request
            // at 205 leaves R2 for the one at 211.
            c.names.name("R" + std::to_string(++c.ownRequests), message.get<ClipboardMessage::Request>()->requestID);
            return c.describe(message);
        });
    };
}

// Stays in force until a later step switches it back. The steps use it to show that a failed write
// uses up neither the sequence nor the pending request: sequence 10 throws and is applied when
// sent again, and so is the reply to R5 with 12.
Action refuseWrites(bool refuses) {
    return [=](Conversation& c) {
        c.backend->refusesWrites = refuses;
        return std::string(refuses ? "writes refused" : "writes accepted");
    };
}

// The clipboard is compared after every step, so a refused message is also shown to have left it
// as it was.
struct ClipboardStep {
    std::string what;
    Action action;
    std::string outcome;
    std::string clipboardAfter;
};

TEST(ExplicitClipboardAdapter, HostEndpointConversation) {
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    const Bytes notUTF8 = {'a', 0xC3, 0x28};
    // These three bytes would spell U+D800, a surrogate, which UTF-8 does not allow.
    const Bytes surrogate = {0xED, 0xA0, 0x80};
    // The host's sequence numbers and the client's run separately. Pushes and answers share the
    // host's, from #1 for the first clear to #5 for the answer to A, #6 for C and #7 for the last
    // push; suppressed pushes, denials and refused content take none. A message from the client
    // has to exceed the last sequence applied, so after 5 both 5 and 4 are stale and 6 is applied.
    const std::vector<ClipboardStep> steps = {
        {"a push of the empty clipboard clears", push(), "clear #1", "empty"},
        {"local copy", copyText("alpha"), "copied", "text 'alpha'"},
        {"push", push(), "content text 'alpha' #2", "text 'alpha'"},
        {"a second push sends again", push(), "content text 'alpha' #3", "text 'alpha'"},
        {"the client's content", receiveText("bravo", 5), "applied", "text 'bravo'"},
        {"echo suppressed", push(), "nothing", "text 'bravo'"},
        {"same sequence is stale", receiveText("charlie", 5), "not applied", "text 'bravo'"},
        {"lower sequence is stale", receiveText("charlie", 4), "not applied", "text 'bravo'"},
        {"local copy after the client's", copyText("delta"), "copied", "text 'delta'"},
        {"push of new local content", push(), "content text 'delta' #4", "text 'delta'"},
        {"the client sends bravo again", receiveText("bravo", 6), "applied", "text 'bravo'"},
        {"suppressed once more", push(), "nothing", "text 'bravo'"},
        {"a request is answered even with the client's content", answer("A", 100), "response A text 'bravo' #5",
         "text 'bravo'"},
        {"the client's clear", receiveClear(7), "applied", "empty"},
        {"its clear is not sent back", push(), "nothing", "empty"},
        {"second request within a second", answer("B", 100.5), "requestDenied B", "empty"},
        {"a repeated identifier", answer("A", 102), "requestDenied A", "empty"},
        {"the denial did not move the last request time", answer("C", 101.2), "responseClear C #6", "empty"},
        {"text that is not UTF-8", receiveContent(ClipboardType::text, notUTF8, 8), "throws invalidManifest", "empty"},
        {"a lone surrogate is not UTF-8", receiveContent(ClipboardType::text, surrogate, 8), "throws invalidManifest",
         "empty"},
        {"the refused text did not use up sequence 8", receiveContent(ClipboardType::imagePng, {0x89, 'P'}, 8),
         "applied", "imagePng 2 bytes"},
        {"45001 bytes", receiveContent(ClipboardType::rtf, Bytes(45001, 'r'), 9), "throws invalidManifest",
         "imagePng 2 bytes"},
        {"more than the session's maximum", receiveContent(ClipboardType::rtf, Bytes(1001, 'r'), 9, 0, 1000),
         "throws invalidManifest", "imagePng 2 bytes"},
        {"exactly 45000 bytes", receiveContent(ClipboardType::rtf, Bytes(45000, 'r'), 9), "applied", "rtf 45000 bytes"},
        {"the clipboard refuses writes", refuseWrites(true), "writes refused", "rtf 45000 bytes"},
        {"a failing write", receiveText("echo", 10), "throws ioFailure", "rtf 45000 bytes"},
        {"", refuseWrites(false), "writes accepted", "rtf 45000 bytes"},
        {"the same message again: the sequence did not advance", receiveText("echo", 10), "applied", "text 'echo'"},
        {"our request", ask(200), "request R1", "text 'echo'"},
        {"one request at a time", ask(205), "throws backpressure", "text 'echo'"},
        {"a response after the deadline", receiveResponse("R1", "late", 11, 210.5), "throws unauthorized",
         "text 'echo'"},
        {"the deadline passed: a new request", ask(211), "request R2", "text 'echo'"},
        {"a response for another request", receiveResponse("R1", "other", 11, 212), "throws unauthorized",
         "text 'echo'"},
        {"a response for nothing", receiveResponse("Z", "nothing", 11, 212), "throws unauthorized", "text 'echo'"},
        {"its own response", receiveResponse("R2", "foxtrot", 11, 212), "applied", "text 'foxtrot'"},
        {"the response settled the request", receiveResponse("R2", "golf", 12, 212), "throws unauthorized",
         "text 'foxtrot'"},
        {"a request after a reply is allowed at once", ask(212), "request R3", "text 'foxtrot'"},
        {"a stale response still settles its request", receiveResponse("R3", "hotel", 11, 213), "not applied",
         "text 'foxtrot'"},
        {"", ask(213), "request R4", "text 'foxtrot'"},
        {"a denial settles it", receive([](Conversation& c) {
             // A denial puts nothing on the clipboard, so the outcome is "not applied", but it
             // ends the pending R4: the request at 214 is accepted well before R4's deadline.
             return ClipboardMessage(ClipboardMessage::RequestDenied{c.id("R4")});
         }, 214), "not applied", "text 'foxtrot'"},
        {"", ask(214), "request R5", "text 'foxtrot'"},
        {"a response whose write fails keeps the request pending", refuseWrites(true), "writes refused",
         "text 'foxtrot'"},
        {"", receiveResponse("R5", "india", 12, 215), "throws ioFailure", "text 'foxtrot'"},
        {"", refuseWrites(false), "writes accepted", "text 'foxtrot'"},
        {"", receiveResponse("R5", "india", 12, 215), "applied", "text 'india'"},
        {"another program's kind of content", copy(ClipboardSnapshot::Unsupported{}), "copied", "unsupported"},
        {"pushing it", push(), "throws invalidManifest", "unsupported"},
        {"a request for it", answer("D", 300), "requestDenied D", "unsupported"},
        {"local text that is not UTF-8", copy(ClipboardSnapshot::Content{ClipboardType::text, notUTF8}), "copied",
         "text 3 bytes"},
        {"pushing it", push(), "throws invalidManifest", "text 3 bytes"},
        {"45001 local bytes", copy(ClipboardSnapshot::Content{ClipboardType::imagePng, Bytes(45001, 'p')}), "copied",
         "imagePng 45001 bytes"},
        {"pushing them", push(), "throws invalidManifest", "imagePng 45001 bytes"},
        {"a request for them", answer("E", 400), "requestDenied E", "imagePng 45001 bytes"},
        {"maximum 0: push", push(0), "throws invalidManifest", "imagePng 45001 bytes"},
        {"maximum 0: request", answer("F", 500, 0), "throws invalidManifest", "imagePng 45001 bytes"},
        {"maximum 0: content", receiveContent(ClipboardType::text, bytesOf("x"), 20, 0, 0), "throws invalidManifest",
         "imagePng 45001 bytes"},
        {"maximum above 45000: push", push(45001), "throws invalidManifest", "imagePng 45001 bytes"},
        {"not authorized: push", push(45000, false), "throws unauthorized", "imagePng 45001 bytes"},
        {"not authorized: request", answer("G", 600, 45000, false), "requestDenied G", "imagePng 45001 bytes"},
        {"not authorized: content", receive([](Conversation&) { return ClipboardMessage(ClipboardMessage::Clear{30}); },
                                            0, 45000, false),
         "throws unauthorized", "imagePng 45001 bytes"},
        {"request and permissionDenied change nothing",
         receive([](Conversation& c) { return ClipboardMessage(ClipboardMessage::Request{c.id("H")}); }),
         "not applied", "imagePng 45001 bytes"},
        {"", receive([](Conversation&) { return ClipboardMessage(ClipboardMessage::PermissionDenied{}); }),
         "not applied", "imagePng 45001 bytes"},
        {"the answered requests used up sequences like pushes", copyText("juliet"), "copied", "text 'juliet'"},
        {"", push(), "content text 'juliet' #7", "text 'juliet'"},
    };

    Conversation conversation;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.what);
        // The action runs inside this comparison, so the clipboard has to be read after it.
        EXPECT_EQ(step.action(conversation), step.outcome);
        EXPECT_EQ(conversation.clipboard(), step.clipboardAfter);
    }
}

TEST(ExplicitClipboardAdapter, RequestsAreRememberedSixteenDeep) {
    Conversation c;
    c.backend->contents = ClipboardSnapshot::Content{ClipboardType::text, bytesOf("k")};
    // Requests 10 s apart stay clear of the one-second limit, so a denial further down can only
    // come from a remembered identifier. Q0 to Q16 use up sequences 1 to 17.
    for (int i = 0; i < 17; ++i) {
        auto reply = c.adapter.responseForRequest(ClipboardMessage::Request{c.id("Q" + std::to_string(i))}, true,
                                                  45000, 10.0 * i);
        ASSERT_TRUE(reply && reply->get<ClipboardMessage::Response>()) << i;
    }
    // Q0 has slid out of the last 16 and is answered again; Q2 has not.
    EXPECT_EQ(c.describe(*c.adapter.responseForRequest(ClipboardMessage::Request{c.id("Q0")}, true, 45000, 500)),
              "response Q0 text 'k' #18");
    // Answering Q0 again pushed out Q1. The sixteen remembered are now Q2 to Q16 and Q0, which
    // makes Q2 the oldest one that must still be denied.
    EXPECT_EQ(c.describe(*c.adapter.responseForRequest(ClipboardMessage::Request{c.id("Q2")}, true, 45000, 600)),
              "requestDenied Q2");
}

TEST(ClipboardSyncState, FitsWithinTheSessionAndMessageBounds) {
    struct Case {
        std::size_t count;
        std::int64_t maximumBytes;
        bool fits;
    };
    // The smaller of the session's maximum and 45000 decides, so 45001 bytes do not fit under
    // 60000. A negative maximum does not even admit empty content, while 0 does.
    for (auto c : std::vector<Case>{{0, -1, false},
                                    {0, 0, true},
                                    {1000, 1000, true},
                                    {1001, 1000, false},
                                    {45000, 60000, true},
                                    {45001, 60000, false}})
        EXPECT_EQ(ClipboardSyncState::fits(c.count, c.maximumBytes), c.fits) << c.count << " under " << c.maximumBytes;
}

TEST(ExplicitClipboardAdapter, RefusesUnusableTimes) {
    Conversation c;
    // NaN is false in every ordered comparison, so a check for negative times alone does not catch
    // it.
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(ask(bad)(c), "throws invalidManifest") << bad;
        EXPECT_EQ(answer("A", bad)(c), "throws invalidManifest") << bad;
    }
    // Time 0 is valid, and the refused calls have left no pending request behind that would block
    // this one.
    EXPECT_EQ(ask(0)(c), "request R1");
}

}  // namespace
}  // namespace velto
