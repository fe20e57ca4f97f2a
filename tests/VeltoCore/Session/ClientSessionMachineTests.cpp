/*
 * Runs ClientSessionMachine from each named start state against each sample event and checks the
 * next state, the returned actions and the wrong-code count. A start state is a list of events
 * replayed on a fresh machine, so it is reached through the public interface. A pair with a row in
 * the transition table must match that row. Other pairs must change nothing, except that a bye or
 * transport error fails a state that is not yet terminal. Two shorter tests pin down the initial
 * state and the counting of wrong codes over one session.
 */
#include "VeltoCore/Session/ClientSessionMachine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto {
namespace {

using S = ClientSessionState;
using E = ClientSessionEvent;
using A = ClientSessionAction;
using Actions = std::vector<ClientSessionAction>;
using Tier = AuthorizationTier;

// The values are, in order, whether the host calls the client paired, whether the host's key
// matches the pinned one (nullopt when nothing is pinned) and the host's protocol version.
const E unpairedAck = E::HelloAck{false, std::nullopt, 2};
const E pairedAck = E::HelloAck{true, true, 2};

// Maps a label to the events that bring a fresh machine there. The labels also serve as keys in
// transitionTable(), so both places must spell them alike.
const std::map<std::string, std::vector<E>>& startStates() {
    static const std::map<std::string, std::vector<E>> states = [] {
        std::map<std::string, std::vector<E>> s;
        s["idle"] = {};
        s["awaitingHelloAck"] = {E::Connect{}};
        s["awaitingAnswer(false)"] = {E::Connect{}, unpairedAck};
        s["awaitingAnswer(true)"] = {E::Connect{}, pairedAck};
        s["connecting(false)"] = {E::Connect{}, unpairedAck, E::Answer{true}};
        s["connecting(true)"] = {E::Connect{}, pairedAck, E::Answer{true}};
        s["pairing"] = {E::Connect{}, unpairedAck, E::Answer{true}, E::CodeComputed{"000042"}};
        // Both entries count as wrong. "42" has the same numeric value as "000042", but codes are
        // compared as text. This leaves one try, so the next wrong code ends the session.
        s["pairing, two wrong"] = {E::Connect{}, unpairedAck, E::Answer{true}, E::CodeComputed{"000042"},
                                   E::CodeEntered{"42"}, E::CodeEntered{"000043"}};
        s["awaitingPairingResult"] = {E::Connect{}, unpairedAck, E::Answer{true}, E::CodeComputed{"000042"},
                                      E::CodeEntered{"000042"}};
        s["connected(desktopOnly)"] = {E::Connect{}, pairedAck, E::Answer{true}, E::Tier{Tier::desktopOnly}};
        // A terminal start state: no sample event has a row for it, so the main test expects each
        // one to be ignored.
        s["failed(signatureInvalid)"] = {E::Connect{}, pairedAck, E::Answer{false}};
        return s;
    }();
    return states;
}

// A table row is exercised only if its event equals one of these. Events without any row, such as
// IceConnected, are here to show that they are ignored in each start state.
const std::vector<E>& sampleEvents() {
    static const std::vector<E> events = {
        E::Connect{},
        unpairedAck,
        pairedAck,
        E::HelloAck{false, true, 2},
        E::HelloAck{true, std::nullopt, 2},
        E::HelloAck{false, false, 2},
        E::HelloAck{true, false, 2},
        E::HelloAck{false, std::nullopt, 1},
        E::HelloAck{true, true, 3},
        E::Answer{true},
        E::Answer{false},
        E::CodeComputed{"000042"},
        E::CodeEntered{"000042"},
        E::CodeEntered{"000024"},
        E::PairingResult{PairingResult::accepted(Tier::full)},
        E::PairingResult{PairingResult::rejected(1)},
        E::PairingResult{PairingResult::rejected(0)},
        E::PairingResult{PairingResult::denied("denied")},
        E::PairingResult{PairingResult::denied("timeout")},
        E::Tier{Tier::viewOnly},
        E::RemoteBye{"denied"},
        E::RemoteBye{"timeout"},
        E::RemoteBye{"attempts"},
        E::RemoteBye{"disconnect"},
        E::TransportError{"webrtc"},
        E::IceConnected{},
    };
    return events;
}

// at() throws on an unknown label, so a misspelt start cannot quietly test an idle machine. The
// actions returned during the replay are dropped; callers see only those of the event under test.
ClientSessionMachine machineIn(const std::string& start) {
    ClientSessionMachine machine;
    for (const auto& event : startStates().at(start)) machine.handle(event);
    return machine;
}

// One expected transition. wrongCodeCount is the total after the event, not the increase: the row
// that fails from "pairing, two wrong" expects 3.
struct Row {
    std::string start;
    E event;
    S next;
    Actions actions;
    std::int64_t wrongCodeCount = -1;  // -1: unchanged
};

S failed(SessionFailure failure) { return S::Failed{std::move(failure)}; }

// The rows that name a state. A bye or transport error not listed here ends any live state
// in transport(reason), which the test below applies on its own.
const std::vector<Row>& transitionTable() {
    // For the hello ack, a version of 1 or 3 fails even where the other two values would let the
    // session go on. A key that differs from the pin fails whether or not the host says paired,
    // and so does a paired ack when the client has no pin to compare with. An unpaired ack with a
    // matching pin is accepted, and the session goes on as unpaired. A row that leaves out the
    // last value keeps the default of -1.
    static const std::vector<Row> rows = {
        {"idle", E::Connect{}, S::AwaitingHelloAck{}, {A::SendHello{}}},

        {"awaitingHelloAck", E::HelloAck{false, std::nullopt, 1}, failed(SessionFailure::VersionMismatch{}),
         {A::Disconnect{"version"}}},
        {"awaitingHelloAck", E::HelloAck{true, true, 3}, failed(SessionFailure::VersionMismatch{}),
         {A::Disconnect{"version"}}},
        {"awaitingHelloAck", E::HelloAck{false, false, 2}, failed(SessionFailure::PinnedKeyMismatch{}),
         {A::Disconnect{"key"}}},
        {"awaitingHelloAck", E::HelloAck{true, false, 2}, failed(SessionFailure::PinnedKeyMismatch{}),
         {A::Disconnect{"key"}}},
        {"awaitingHelloAck", E::HelloAck{true, std::nullopt, 2}, failed(SessionFailure::PinnedKeyMismatch{}),
         {A::Disconnect{"key"}}},
        {"awaitingHelloAck", unpairedAck, S::AwaitingAnswer{false}, {A::SendOffer{}}},
        {"awaitingHelloAck", E::HelloAck{false, true, 2}, S::AwaitingAnswer{false}, {A::SendOffer{}}},
        {"awaitingHelloAck", pairedAck, S::AwaitingAnswer{true}, {A::SendOffer{}}},

        {"awaitingAnswer(false)", E::Answer{true}, S::Connecting{false}, {}},
        {"awaitingAnswer(true)", E::Answer{true}, S::Connecting{true}, {}},
        {"awaitingAnswer(false)", E::Answer{false}, failed(SessionFailure::SignatureInvalid{}),
         {A::Disconnect{"signature"}}},
        {"awaitingAnswer(true)", E::Answer{false}, failed(SessionFailure::SignatureInvalid{}),
         {A::Disconnect{"signature"}}},

        {"connecting(false)", E::CodeComputed{"000042"}, S::Pairing{"000042"}, {A::ShowPairingEntry{"000042"}}},
        {"connecting(true)", E::Tier{Tier::viewOnly}, S::Connected{Tier::viewOnly}, {}},

        {"pairing", E::CodeEntered{"000042"}, S::AwaitingPairingResult{}, {A::SendProof{}}},
        {"pairing", E::CodeEntered{"000024"}, S::Pairing{"000042"}, {A::ShowWrongCode{}}, 1},
        {"pairing, two wrong", E::CodeEntered{"000042"}, S::AwaitingPairingResult{}, {A::SendProof{}}, 2},
        {"pairing, two wrong", E::CodeEntered{"000024"}, failed(SessionFailure::TooManyAttempts{}),
         {A::Disconnect{"attempts"}}, 3},
        {"pairing", E::PairingResult{PairingResult::denied("denied")}, failed(SessionFailure::PairingDenied{"denied"}),
         {A::Disconnect{"denied"}}},
        {"pairing", E::PairingResult{PairingResult::denied("timeout")},
         failed(SessionFailure::PairingDenied{"timeout"}), {A::Disconnect{"timeout"}}},
        {"pairing, two wrong", E::PairingResult{PairingResult::denied("denied")},
         failed(SessionFailure::PairingDenied{"denied"}), {A::Disconnect{"denied"}}},
        {"pairing, two wrong", E::PairingResult{PairingResult::denied("timeout")},
         failed(SessionFailure::PairingDenied{"timeout"}), {A::Disconnect{"timeout"}}},
        {"pairing", E::RemoteBye{"denied"}, failed(SessionFailure::PairingDenied{"denied"}), {A::Disconnect{"denied"}}},
        {"pairing", E::RemoteBye{"timeout"}, failed(SessionFailure::PairingDenied{"timeout"}),
         {A::Disconnect{"timeout"}}},
        {"pairing, two wrong", E::RemoteBye{"denied"}, failed(SessionFailure::PairingDenied{"denied"}),
         {A::Disconnect{"denied"}}},
        {"pairing, two wrong", E::RemoteBye{"timeout"}, failed(SessionFailure::PairingDenied{"timeout"}),
         {A::Disconnect{"timeout"}}},

        {"awaitingPairingResult", E::PairingResult{PairingResult::accepted(Tier::full)}, S::Connected{Tier::full},
         {A::PinHostKey{Tier::full}}},
        {"awaitingPairingResult", E::PairingResult{PairingResult::rejected(1)}, failed(SessionFailure::PairingRejected{}),
         {A::Disconnect{"rejected"}}},
        {"awaitingPairingResult", E::PairingResult{PairingResult::rejected(0)}, failed(SessionFailure::TooManyAttempts{}),
         {A::Disconnect{"attempts"}}},
        {"awaitingPairingResult", E::PairingResult{PairingResult::denied("denied")},
         failed(SessionFailure::PairingDenied{"denied"}), {A::Disconnect{"denied"}}},
        {"awaitingPairingResult", E::PairingResult{PairingResult::denied("timeout")},
         failed(SessionFailure::PairingDenied{"timeout"}), {A::Disconnect{"timeout"}}},
        {"awaitingPairingResult", E::RemoteBye{"denied"}, failed(SessionFailure::PairingDenied{"denied"}),
         {A::Disconnect{"denied"}}},
        {"awaitingPairingResult", E::RemoteBye{"timeout"}, failed(SessionFailure::PairingDenied{"timeout"}),
         {A::Disconnect{"timeout"}}},
        {"awaitingPairingResult", E::RemoteBye{"attempts"}, failed(SessionFailure::TooManyAttempts{}),
         {A::Disconnect{"attempts"}}},
    };
    return rows;
}

// Each pair gets its own machine, so no event sees the effects of an earlier one.
TEST(ClientSessionMachine, FollowsItsTransitionTableAndIgnoresEverythingElse) {
    int listed = 0;
    for (const auto& [start, prefix] : startStates()) {
        for (const auto& event : sampleEvents()) {
            ClientSessionMachine machine = machineIn(start);
            const S before = machine.state();
            // Read after the replay, because the count need not start at 0: "pairing, two wrong"
            // begins with 2.
            const std::int64_t wrongBefore = machine.wrongCodeCount();
            Actions actions = machine.handle(event);
            SCOPED_TRACE(start + " + " + ::testing::PrintToString(event));

            const Row* row = nullptr;
            for (const auto& r : transitionTable()) {
                if (r.start == start && r.event == event) row = &r;
            }
            if (row) {
                ++listed;
                EXPECT_EQ(machine.state(), row->next);
                EXPECT_EQ(actions, row->actions);
                EXPECT_EQ(machine.wrongCodeCount(), row->wrongCodeCount < 0 ? wrongBefore : row->wrongCodeCount);
                // A row takes precedence over the general rule below. A bye of "denied" in
                // "pairing" has a row and gives PairingDenied, while the same bye in
                // "connecting(true)" has none and must give Transport with "denied".
                continue;
            }
            EXPECT_EQ(machine.wrongCodeCount(), wrongBefore);
            const std::string* reason = nullptr;
            if (auto bye = event.get<E::RemoteBye>()) reason = &bye->reason;
            if (auto error = event.get<E::TransportError>()) reason = &error->reason;
            if (reason && !before.isTerminal()) {
                EXPECT_EQ(machine.state(), failed(SessionFailure::Transport{*reason}));
                EXPECT_EQ(actions, (Actions{A::Disconnect{*reason}}));
            } else {
                // Covers events that arrive at the wrong time, such as a second Connect or an
                // answer before the hello ack, and anything that follows a failure.
                EXPECT_EQ(machine.state(), before);
                EXPECT_TRUE(actions.empty()) << ::testing::PrintToString(actions);
            }
        }
    }
    // Counts the pairs that found a row. A misspelt label or an event missing from sampleEvents()
    // leaves a row unmatched, and a duplicate row is matched only once per pair, so either makes
    // this total fall short.
    EXPECT_EQ(listed, static_cast<int>(transitionTable().size()));
}

TEST(ClientSessionMachine, StartsIdleWithNoWrongCodes) {
    ClientSessionMachine machine;
    EXPECT_EQ(machine.state(), S::Idle{});
    EXPECT_EQ(machine.wrongCodeCount(), 0);
}

// The limit of three holds for the session as a whole. An ignored pairing result between two
// entries does not reset the count.
TEST(ClientSessionMachine, WrongCodesAreCountedForTheWholeSession) {
    ClientSessionMachine machine = machineIn("pairing");
    EXPECT_EQ(machine.handle(E::CodeEntered{"000041"}), (Actions{A::ShowWrongCode{}}));
    // The leading space makes this entry wrong, so input is compared as typed, without trimming.
    EXPECT_EQ(machine.handle(E::CodeEntered{" 000042"}), (Actions{A::ShowWrongCode{}}));
    EXPECT_EQ(machine.wrongCodeCount(), 2);
    // While the code is still being entered, a denied result is acted on but an accepted one is
    // not, so the client cannot become connected before its user has confirmed the code.
    EXPECT_TRUE(machine.handle(E::PairingResult{PairingResult::accepted(Tier::full)}).empty());  // before the proof
    // The third wrong entry returns Disconnect alone, without another ShowWrongCode.
    EXPECT_EQ(machine.handle(E::CodeEntered{""}), (Actions{A::Disconnect{"attempts"}}));
    EXPECT_EQ(machine.state(), S::Failed{SessionFailure::TooManyAttempts{}});
    EXPECT_EQ(machine.wrongCodeCount(), 3);
    // Even the right code does nothing once the session has failed, and the count stays where it
    // was.
    EXPECT_TRUE(machine.handle(E::CodeEntered{"000042"}).empty());
    EXPECT_EQ(machine.wrongCodeCount(), 3);
}

}  // namespace
}  // namespace velto
