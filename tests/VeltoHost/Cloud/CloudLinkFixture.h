/*
 * Drives a real CloudLink from the test thread through fakes on all its sides. A test stores a
 * session, makes the link and connects it; open() then sends an envelope through the fake
 * transport, the link asks the scripted account for authorization, and an admitted channel comes
 * back through the admit callback. Standing answers keep this path moving, and holding them leaves
 * calls queued until the test takes and answers them. The link's state is read by steps run on its
 * own loop, while data shared with callbacks sits behind mutexes or atomics. The link must be
 * released before the loops stop.
 */
#pragma once
// A cloud link on an event loop of its own (the main thread), its signalling client on another,
// a scripted account server whose calls a test answers one by one, a WebSocket connector the
// test drives, the account session in memory, and every timer and date on manual clocks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "VeltoCore/Cloud/AccountClientError.h"
#include "VeltoCore/Cloud/CloudEnvelope.h"
#include "VeltoCore/Identity/InMemoryKeyStore.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Support/BoundedStream.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Cloud/FakeWebSocket.h"
#include "VeltoHost/Cloud/CloudLink.h"
#include "support/EngineLoop.h"

namespace velto::host::cloudtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velto::testing::FakeWebSocketConnector;
using velto::testing::FakeWebSocketTransport;

inline const DeviceID hostID = *DeviceID::make("00000000000000000000000000000001");
inline const DeviceID peerA = *DeviceID::make("0123456789abcdef0123456789abcdef");
inline const DeviceID peerB = *DeviceID::make("fedcba9876543210fedcba9876543210");

// Pads the number to twelve digits, so 3 gives 00000000-0000-4000-8000-000000000003. That is 36
// characters and a terminator, which the buffer holds.
inline std::string sessionNumber(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

// Polls in real time, because the manual clocks do not move by themselves and could not end a
// wait. The condition is tried before the limit is looked at, so it runs at least once; false
// means that the time ran out.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds within = 20s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A key store whose save and removal can be made to fail, as the Secret Service's store fails.
class FlakyKeyStore final : public KeyStore {
public:
    std::optional<Bytes> load() override {
        std::lock_guard guard(mutex);
        if (failLoad) throw std::runtime_error("keyring unreadable");
        return data;
    }
    void save(ByteView bytes) override {
        std::lock_guard guard(mutex);
        // Throws before the assignment, so a failed save leaves the earlier data in place. The
        // same order in remove() keeps the data when a removal fails.
        if (failSave) throw KeychainError(KeychainError::interactionNotAllowed);
        data = Bytes(bytes.begin(), bytes.end());
    }
    void remove() override {
        std::lock_guard guard(mutex);
        if (failRemove) throw KeychainError(KeychainError::notAvailable);
        data.reset();
    }

    std::mutex mutex;
    std::optional<Bytes> data;
    bool failLoad = false;
    bool failSave = false;
    bool failRemove = false;
};

// One call to the account server, answered by the test (or at once by a standing answer).
struct AccountCall {
    using Outcome = std::variant<std::monostate, SignInResponse, SessionRefreshResponse, CloudAuthorizationResponse,
                                 ICEConfiguration, std::exception_ptr>;

    std::string kind;  // "signIn", "signOut", "refresh", "authorization", "ice"
    // The identity token for a sign-in, the session token for the other kinds.
    std::string token;
    // Set only for authorization calls, as is the session below; relay belongs to ICE calls and
    // device to sign-ins.
    std::optional<DeviceID> peer;
    std::string session;
    bool relay = false;
    std::optional<DeviceRegistration> device;
    std::shared_ptr<BoundedStream<Outcome>> answer;
    // The writing end of the answer. Only the copy in the waiting queue keeps it: place() clears
    // it in the recorded call and in its own copy.
    BoundedStream<Outcome>::Continuation answering;

    // The outcome must be the type that the call's kind returns, because the account method
    // unpacks it with std::get and would throw std::bad_variant_access on another. Sign-out
    // ignores the value.
    void reply(Outcome outcome) { answering.yield(std::move(outcome)); }
    // The error reaches the link as a throw out of its co_await, with the static type Error, so
    // the link can catch an AccountClientError as it would a real one.
    template <class Error>
    void fail(const Error& error) {
        answering.yield(Outcome(std::make_exception_ptr(error)));
    }
    // For an exception_ptr both overloads match equally well and the non-template wins. The
    // template would wrap the pointer itself as the thrown object.
    void fail(std::exception_ptr error) { answering.yield(Outcome(std::move(error))); }
};

// Each account method fills in a call, hands it to place() and unpacks the outcome. The link makes
// the calls on its loop while the test reads and answers them from its own thread, so the lists
// and the standing answer are guarded by one mutex.
class ScriptedAccount final : public CloudAccountCalls {
public:
    using Outcome = AccountCall::Outcome;
    // Gives the answer for a call at once, or none to leave it waiting for the test.
    using Standing = std::function<std::optional<Outcome>(const AccountCall&)>;

    ScriptedAccount() : base_(*boost::urls::parse_uri("https://api.velto.dev/")) {}

    const boost::urls::url& baseURL() const override { return base_; }
    Awaitable<SignInResponse> signIn(std::string identityToken, std::string, std::optional<std::string>,
                                     DeviceRegistration device, std::shared_ptr<const DeviceSigner>) override {
        AccountCall call{"signIn", identityToken, {}, {}, false, device, {}, {}};
        auto placing = place(std::move(call));
        auto outcome = co_await std::move(placing);
        co_return std::get<SignInResponse>(outcome);
    }
    Awaitable<void> signOut(std::string sessionToken) override {
        AccountCall call{"signOut", sessionToken, {}, {}, false, {}, {}, {}};
        auto placing = place(std::move(call));
        // Any outcome but an error counts as success; an error is rethrown by place() and passes
        // through here.
        co_await std::move(placing);
    }
    Awaitable<SessionRefreshResponse> refreshSession(std::string sessionToken) override {
        AccountCall call{"refresh", sessionToken, {}, {}, false, {}, {}, {}};
        auto placing = place(std::move(call));
        auto outcome = co_await std::move(placing);
        co_return std::get<SessionRefreshResponse>(outcome);
    }
    Awaitable<CloudAuthorizationResponse> authorization(std::string sessionToken, DeviceID peer,
                                                        std::string session) override {
        AccountCall call{"authorization", sessionToken, peer, session, false, {}, {}, {}};
        auto placing = place(std::move(call));
        auto outcome = co_await std::move(placing);
        co_return std::get<CloudAuthorizationResponse>(outcome);
    }
    Awaitable<ICEConfiguration> iceConfiguration(std::string sessionToken, bool relay) override {
        AccountCall call{"ice", sessionToken, {}, {}, relay, {}, {}, {}};
        auto placing = place(std::move(call));
        auto outcome = co_await std::move(placing);
        co_return std::get<ICEConfiguration>(outcome);
    }

    // Applies to calls placed from now on; those already waiting stay with the test. The function
    // runs with the account's mutex held, so it must not call back into this object.
    void setStanding(Standing standing) {
        std::lock_guard guard(mutex_);
        standing_ = std::move(standing);
    }
    // Every call so far, answered or not.
    std::vector<AccountCall> calls(const std::string& kind = "") const {
        // Gives copies, because the list may grow on the link's thread while the test looks at it.
        // Their writing end is cleared, so they are for reading only and cannot answer a call.
        std::lock_guard guard(mutex_);
        std::vector<AccountCall> made;
        for (const auto& call : calls_) {
            if (kind.empty() || call.kind == kind) made.push_back(call);
        }
        return made;
    }
    // Waits until `count` calls of `kind` wait for their answer and gives them, oldest first.
    std::vector<std::shared_ptr<AccountCall>> waitingCalls(const std::string& kind, std::size_t count) {
        std::vector<std::shared_ptr<AccountCall>> found;
        // If the time runs out, the result simply holds fewer calls, so callers check its size
        // before indexing. It may also hold more than `count` if more were waiting.
        waitUntil([&] {
            std::lock_guard guard(mutex_);
            // Each poll collects from the start; without this, calls found by an earlier poll
            // would be listed twice.
            found.clear();
            for (auto& call : waiting_) {
                if (call->kind == kind) found.push_back(call);
            }
            return found.size() >= count;
        });
        std::lock_guard guard(mutex_);
        // Taken calls leave the queue, so the next request for the same kind sees only newer ones.
        // The caller's pointers keep them answerable.
        for (auto& call : found) std::erase(waiting_, call);
        return found;
    }

private:
    Awaitable<Outcome> place(AccountCall call) {
        // A call has one answer, so the stream has room for one. The buffer also lets the answer
        // arrive before the coroutine begins to read.
        auto made = BoundedStream<Outcome>::make(StreamBuffering::keepOldest(1));
        call.answer = std::make_shared<BoundedStream<Outcome>>(std::move(made.first));
        call.answering = made.second;
        auto answer = call.answer;
        {
            // The lock ends with this block, before the co_await. Held across the suspension, it
            // would keep waitingCalls() from ever reaching the call that the coroutine waits for.
            std::lock_guard guard(mutex_);
            calls_.push_back(call);
            calls_.back().answering = {};
            std::optional<Outcome> now;
            if (standing_) now = standing_(call);
            // A standing answer goes into the buffer at once and the call never enters the queue.
            // Without one, the queued copy is what the test finds and answers.
            if (now) {
                call.answering.yield(std::move(*now));
            } else {
                waiting_.push_back(std::make_shared<AccountCall>(call));
            }
        }
        // Only now, after the queue has its copy, does the coroutine give up its own writing end.
        // Clearing it earlier would queue a call that nobody could answer.
        call.answering = {};
        auto outcome = co_await answer->next(asio::use_awaitable);
        // The stream ended without an outcome; the link sees this as a transport error and not as
        // an answer from the server.
        if (!outcome) throw AccountClientError::transport("cancelled");
        if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
        co_return std::move(*outcome);
    }

    boost::urls::url base_;
    mutable std::mutex mutex_;
    Standing standing_;
    std::vector<AccountCall> calls_;
    std::vector<std::shared_ptr<AccountCall>> waiting_;
};

class CloudLinkTest : public ::testing::Test {
public:
    static constexpr auto start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 1h;

    void SetUp() override {
        // The sink captures the fixture, so TearDown has to put the previous one back before the
        // fixture goes. Lines come from several threads, hence the mutex.
        previousSink = Log::setSink([this](const LogRecord& line) {
            std::lock_guard guard(logMutex);
            logLines.push_back(line.message);
        });
        account->setStanding([this](const AccountCall& call) { return standingAnswer(call); });
    }
    void TearDown() override {
        if (link) {
            mainThread.await(link->disconnect(false));
            // The fixture's reference is dropped on the main thread, where the link does its work.
            // The pointer is passed as a parameter because the coroutine frame keeps parameters,
            // while captures would stay in the lambda object.
            mainThread.await([](std::shared_ptr<CloudLink>& held) -> asio::awaitable<void> {
                held.reset();
                co_return;
            }(link));
        }
        // The loops stop only after the link is gone, since the two awaits above need a running
        // main loop. The log sink is put back last, so that lines logged during the stop still
        // find the fixture's.
        mainThread.stop();
        clientLoop.stop();
        Log::setSink(previousSink);
    }

    // What the account server answers unless a test holds the call: authorized sessions, a
    // relayed ICE configuration without expiry, refreshes and sign-outs that succeed.
    std::optional<AccountCall::Outcome> standingAnswer(const AccountCall& call) {
        if (call.kind == "authorization") {
            // No answer makes place() queue the call. This covers admissions as well as
            // revalidation passes, since both ask by the same kind.
            if (holdAuthorizations) return std::nullopt;
            return AccountCall::Outcome(CloudAuthorizationResponse{true, now() + 10min, 60});
        }
        if (call.kind == "ice") return AccountCall::Outcome(iceAnswer);
        if (call.kind == "signOut") return AccountCall::Outcome(std::monostate{});
        // Sign-ins and refreshes end up here and wait until the test answers them.
        return std::nullopt;
    }

    // Locked because the link reads the date from its own loop while the test moves it.
    SystemTime now() {
        std::lock_guard guard(clockMutex);
        return wall;
    }
    // Moves the wall clock, the lease clock and the continuous clock together; sleeps are moved
    // separately.
    void advanceDates(std::chrono::nanoseconds by) {
        {
            std::lock_guard guard(clockMutex);
            wall += std::chrono::duration_cast<SystemTime::duration>(by);
        }
        // The sleepers are left alone, so moving the dates by 300 s ages the leases without
        // starting a revalidation pass.
        clock.advance(by);
    }

    // The lifetime counts from the manual date, so a session stored after the dates have moved is
    // still valid; a negative lifetime gives one that has already expired.
    StoredSession storedSession(std::string token = "token-1", std::chrono::seconds lifetime = 30 * 24h) {
        return StoredSession{"account-1", hostID, std::move(token), now() + lifetime};
    }
    // Writes past save(), so a session can be stored even while saves are set to fail.
    void storeSession(const StoredSession& session) { keyStore->data = session.encoded(); }
    std::optional<StoredSession> kept() {
        if (!keyStore->data) return std::nullopt;
        return StoredSession::decode(*keyStore->data);
    }

    // A new link with a connector of its own: an attempt an earlier link left waiting must not
    // take this one's connection.
    void makeLink() {
        connector = std::make_shared<FakeWebSocketConnector>();
        CloudLink::Dependencies d;
        d.mainExecutor = mainThread.executor();
        d.clientExecutor = clientLoop.executor();
        d.account = account;
        d.sessionKeyStore = keyStore;
        // The flag is read at each request for the signer, so a test can make the keyring fail or
        // recover while the link exists.
        d.signerSource = [this]() -> std::shared_ptr<const DeviceSigner> {
            if (signerFails) throw std::runtime_error("keyring locked");
            return signer;
        };
        d.hostName = "Studio";
        d.connector = connector;
        d.publishAccountID = [this](std::optional<std::string> id) { publishedAccount = std::move(id); };
        d.admit = [this](CloudLink::Channel channel, DeviceID peer, ICEConfiguration ice) {
            std::lock_guard guard(admittedMutex);
            admitted.push_back({std::move(channel), peer, std::move(ice)});
        };
        d.authorizationNow = [this] { return now(); };
        d.wallClock = [this] { return now(); };
        // Revalidation has a sleeper of its own, so a test can let a minute pass for it without
        // waking the link's other timers.
        d.authorizationSleep = &authorizationSleeper;
        d.sleeper = &sleeper;
        d.clock = &clock;
        // A constant in place of chance makes whatever the link derives from it the same on every
        // run.
        d.random = [] { return 0.5; };
        link = CloudLink::make(std::move(d));
    }

    template <class Step>
    auto onMain(Step step) {
        // The step is a parameter and so lives in the coroutine's frame. The result is a snapshot:
        // the link may move on before the test looks at it, which is why changing states are
        // polled with waitUntil.
        return mainThread.await([](Step s) -> asio::awaitable<decltype(step())> { co_return s(); }(std::move(step)));
    }
    template <class T>
    T awaitOnMain(asio::awaitable<T> operation) {
        return mainThread.await(std::move(operation));
    }

    // Connects with the stored session and brings the signalling link up.
    std::shared_ptr<FakeWebSocketTransport> connectOnline() {
        // Needs a stored session and a made link. The connect has to be under way before accept(),
        // which hands over the transport for that attempt.
        onMain([&] {
            link->connect();
            return true;
        });
        auto made = connector->accept();
        // An accepted socket does not yet mean that the link has handled it, so the status line is
        // awaited. EXPECT is used because GoogleTest's ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(waitUntil([&] { return status() == "Account: signed in \u00b7 online"; }));
        transport = made;
        return made;
    }
    CloudLink::State state() {
        return onMain([&] { return link->state(); });
    }
    std::string status() {
        return onMain([&] { return link->statusLine(); });
    }
    std::uint64_t generation() {
        return onMain([&] { return link->generation(); });
    }
    std::size_t admittedCount() {
        std::lock_guard guard(admittedMutex);
        return admitted.size();
    }
    std::vector<std::string> channelSessions() {
        return onMain([&] {
            std::vector<std::string> sessions;
            for (auto& channel : link->cloudChannels()) sessions.push_back(channel->session());
            return sessions;
        });
    }
    std::size_t leaseCount() {
        return onMain([&] { return link->authorizationLeases().size(); });
    }
    // The server opens a session from `from`; gives its channel once the admission has ended.
    CloudLink::Channel open(const std::string& session, const DeviceID& from = peerA) {
        // Both counts are taken before the envelope goes out; taken afterwards, a quick admission
        // could already be included and the wait would miss it.
        auto before = admittedCount();
        auto calls = account->calls("authorization").size();
        transport->serverSends(CloudEnvelope::open(session, std::nullopt, from).jsonString());
        // With answers held the admission cannot finish, so this returns as soon as the link has
        // asked. The call then waits in the account's queue and no channel is given.
        if (holdAuthorizations) {
            EXPECT_TRUE(waitUntil([&] { return account->calls("authorization").size() > calls; }));
            return nullptr;
        }
        // A refused session never reaches the admit callback and shows only in the log, so either
        // sign ends the wait. A refusal gives a null channel.
        EXPECT_TRUE(waitUntil([&] { return admittedCount() > before || logged("was not admitted"); }));
        std::lock_guard guard(admittedMutex);
        if (admitted.size() > before) return admitted.back().channel;
        return nullptr;
    }
    // Whether a bye went to the peer of `session` through the server, and with which reason.
    bool sentBye(const std::string& session, const std::string& reason = "") {
        // Nothing can have been sent before connectOnline() has set the transport; afterwards only
        // the latest connection's frames are searched.
        if (!transport) return false;
        for (const auto& frame : transport->sent()) {
            // Matches text in the raw JSON. The quotes make the word a whole string, so a longer
            // value that merely contains it does not count; an empty reason accepts any bye.
            if (frame.find(session) == std::string::npos || frame.find("\"bye\"") == std::string::npos) continue;
            if (reason.empty() || frame.find("\"" + reason + "\"") != std::string::npos) return true;
        }
        return false;
    }
    bool sentClose(const std::string& session, const std::string& reason) {
        if (!transport) return false;
        for (const auto& frame : transport->sent()) {
            if (frame.find(session) != std::string::npos && frame.find("\"close\"") != std::string::npos &&
                frame.find("\"" + reason + "\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The channel is asked on the client loop, where it lives, and not on the main thread.
    bool isOpen(const CloudLink::Channel& channel) { return clientLoop.await(channel->isOpen()); }
    bool logged(const std::string& text) {
        std::lock_guard guard(logMutex);
        for (const auto& line : logLines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    struct Admitted {
        CloudLink::Channel channel;
        DeviceID peer;
        ICEConfiguration ice;
    };

    std::mutex clockMutex;
    SystemTime wall = start;
    ManualBootClock clock{BootClock::time_point(1000s)};
    ManualTaskSleeper sleeper;
    ManualTaskSleeper authorizationSleeper;
    std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
    std::shared_ptr<FakeWebSocketConnector> connector = std::make_shared<FakeWebSocketConnector>();
    std::shared_ptr<FlakyKeyStore> keyStore = std::make_shared<FlakyKeyStore>();
    std::shared_ptr<SoftwareDeviceSigner> signer = std::make_shared<SoftwareDeviceSigner>();
    // Set from the test thread and read on the link's, hence atomic, like the flag below.
    std::atomic<bool> signerFails = false;
    std::atomic<bool> holdAuthorizations = false;
    ICEConfiguration iceAnswer{{ICEServer{{"turn:turn.velto.dev"}, "user", "secret"}}, std::nullopt, std::nullopt,
                               std::nullopt};
    // Starts with a value that no account has, so a test can tell "never published" from
    // "published as signed out".
    std::optional<std::string> publishedAccount = "unset";
    std::mutex admittedMutex;
    std::vector<Admitted> admitted;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    Log::Sink previousSink;

    // Members are destroyed in reverse order: the link and the transport go before the loops, and
    // the loops before the clocks, mutexes and lists that their callbacks use. New members that
    // callbacks touch belong above this line.
    EngineLoop clientLoop;
    EngineLoop mainThread;
    std::shared_ptr<CloudLink> link;
    std::shared_ptr<FakeWebSocketTransport> transport;
};

}  // namespace velto::host::cloudtest
