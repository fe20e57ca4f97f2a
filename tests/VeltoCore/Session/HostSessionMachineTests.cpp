/*
 * Feeds events to the host session machine and checks the state it lands in and the actions it
 * returns. The main test crosses start states, each a list of events replayed on a fresh machine,
 * with sample events, and looks every pair up in a table of expected moves; a pair without a row
 * must be ignored. Two further tests walk one machine through a longer sequence, so there each
 * expectation depends on the events before it.
 */
#include "VeltoCore/Session/HostSessionMachine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto {
namespace hostSessionMachineTests {

using S = HostSessionState;
using E = HostSessionEvent;
using A = HostSessionAction;
using Actions = std::vector<HostSessionAction>;
using Tier = AuthorizationTier;

// Each start state is reached the only way there is: by feeding events.
const std::map<std::string, std::vector<E>>& startStates() {
    // Built once and returned by reference. The labels are plain keys repeated in the transition
    // table, so renaming one here means renaming it there.
    static const std::map<std::string, std::vector<E>> states = [] {
        std::map<std::string, std::vector<E>> s;
        s["idle"] = {};
        // The first Hello field picks the road: nullopt has to go through pairing, while a tier is
        // carried along until IceConnected completes the session. The second must be 2, as 1 and 3
        // end in VersionMismatch.
        s["awaitingOffer(nil)"] = {E::Hello{std::nullopt, 2}};
        s["awaitingOffer(viewOnly)"] = {E::Hello{Tier::viewOnly, 2}};
        s["connecting(nil)"] = {E::Hello{std::nullopt, 2}, E::Offer{true}};
        s["connecting(full)"] = {E::Hello{Tier::full, 2}, E::Offer{true}};
        s["pairing(3)"] = {E::Hello{std::nullopt, 2}, E::Offer{true}, E::CodeComputed{"042042"}};
        // Pairing opens with 3 attempts; two wrong proofs take them to 2 and then 1.
        s["pairing(1)"] = {E::Hello{std::nullopt, 2}, E::Offer{true}, E::CodeComputed{"042042"}, E::Proof{false},
                           E::Proof{false}};
        // The wrong proof leaves 2 attempts, and the right one after it must still lead to
        // approval.
        s["awaitingApproval"] = {E::Hello{std::nullopt, 2}, E::Offer{true}, E::CodeComputed{"042042"},
                                 E::Proof{false}, E::Proof{true}};
        s["connected(desktopOnly)"] = {E::Hello{Tier::desktopOnly, 2}, E::Offer{true}, E::IceConnected{}};
        s["failed(signatureInvalid)"] = {E::Hello{std::nullopt, 2}, E::Offer{false}};
        s["failed(tooManyAttempts)"] = {E::Hello{std::nullopt, 2}, E::Offer{true}, E::CodeComputed{"042042"},
                                        E::Proof{false}, E::Proof{false}, E::Proof{false}};
        return s;
    }();
    return states;
}

// An event added here is tried from every start state, so it needs a row for each state that
// reacts to it; without a row it is expected to be ignored. Denied comes with two reasons, which
// shows that the reason is passed on and not fixed.
const std::vector<E>& sampleEvents() {
    static const std::vector<E> events = {
        E::Hello{std::nullopt, 2}, E::Hello{Tier::viewOnly, 2}, E::Hello{std::nullopt, 1}, E::Hello{Tier::full, 3},
        E::Offer{true},           E::Offer{false},            E::CodeComputed{"042042"}, E::Proof{true},
        E::Proof{false},          E::Approved{Tier::full},    E::Denied{"denied"},       E::Denied{"timeout"},
        E::RemoteBye{"disconnect"}, E::TransportError{"webrtc"}, E::IceConnected{},
    };
    return events;
}

// Replays the prefix and drops the actions it returns, so a wrong action on the way shows only
// where a row or another test checks that step. An unknown label makes at() throw
// std::out_of_range.
HostSessionMachine machineIn(const std::string& start) {
    HostSessionMachine machine;
    for (const auto& event : startStates().at(start)) machine.handle(event);
    return machine;
}

// Start and event together form the key. Actions are compared as a vector, so their order counts
// too.
struct Row {
    std::string start;
    E event;
    S next;
    Actions actions;
};

// Once a code is on display, in Pairing or AwaitingApproval, every way out to Failed or Connected
// starts with HidePairingCode, and every failure ends with Disconnect. A denial or the last wrong
// proof also sends a pairing result in between; RemoteBye and TransportError do not.
const std::vector<Row>& transitionTable() {
    // The gaps matter as much as the rows. connecting(nil) has none for IceConnected and
    // connecting(full) none for CodeComputed, so each road ignores the other's trigger. The
    // pairing starts have none for Approved, so approval counts only after a right proof.
    static const std::vector<Row> rows = {
        {"idle", E::Hello{std::nullopt, 2}, S::AwaitingOffer{std::nullopt}, {A::SendHelloAck{false}}},
        {"idle", E::Hello{Tier::viewOnly, 2}, S::AwaitingOffer{Tier::viewOnly}, {A::SendHelloAck{true}}},
        {"idle", E::Hello{std::nullopt, 1}, S::Failed{SessionFailure::VersionMismatch{}}, {A::Disconnect{"version"}}},
        {"idle", E::Hello{Tier::full, 3}, S::Failed{SessionFailure::VersionMismatch{}}, {A::Disconnect{"version"}}},
        {"idle", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::Disconnect{"disconnect"}}},
        {"idle", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}}, {A::Disconnect{"webrtc"}}},

        {"awaitingOffer(nil)", E::Offer{true}, S::Connecting{std::nullopt}, {A::SendAnswer{}}},
        {"awaitingOffer(viewOnly)", E::Offer{true}, S::Connecting{Tier::viewOnly}, {A::SendAnswer{}}},
        {"awaitingOffer(nil)", E::Offer{false}, S::Failed{SessionFailure::SignatureInvalid{}},
         {A::Disconnect{"signature"}}},
        {"awaitingOffer(viewOnly)", E::Offer{false}, S::Failed{SessionFailure::SignatureInvalid{}},
         {A::Disconnect{"signature"}}},
        {"awaitingOffer(nil)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::Disconnect{"disconnect"}}},
        {"awaitingOffer(viewOnly)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::Disconnect{"webrtc"}}},
        {"awaitingOffer(nil)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::Disconnect{"webrtc"}}},
        {"awaitingOffer(viewOnly)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::Disconnect{"disconnect"}}},

        {"connecting(nil)", E::CodeComputed{"042042"}, S::Pairing{"042042", 3},
         {A::ShowPairingCode{"042042"}, A::SendHostNonce{}}},
        {"connecting(full)", E::IceConnected{}, S::Connected{Tier::full},
         {A::SendTier{Tier::full}, A::StartStreaming{Tier::full}}},
        {"connecting(nil)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::Disconnect{"disconnect"}}},
        {"connecting(nil)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::Disconnect{"webrtc"}}},
        {"connecting(full)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::Disconnect{"disconnect"}}},
        {"connecting(full)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::Disconnect{"webrtc"}}},

        {"pairing(3)", E::Proof{true}, S::AwaitingApproval{"042042"}, {A::EnableApproval{}}},
        {"pairing(3)", E::Proof{false}, S::Pairing{"042042", 2}, {A::SendPairingResult{PairingResult::rejected(2)}}},
        {"pairing(1)", E::Proof{true}, S::AwaitingApproval{"042042"}, {A::EnableApproval{}}},
        {"pairing(1)", E::Proof{false}, S::Failed{SessionFailure::TooManyAttempts{}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::rejected(0)}, A::Disconnect{"attempts"}}},
        {"pairing(3)", E::Denied{"denied"}, S::Failed{SessionFailure::PairingDenied{"denied"}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::denied("denied")}, A::Disconnect{"denied"}}},
        {"pairing(1)", E::Denied{"timeout"}, S::Failed{SessionFailure::PairingDenied{"timeout"}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::denied("timeout")}, A::Disconnect{"timeout"}}},
        {"pairing(3)", E::Denied{"timeout"}, S::Failed{SessionFailure::PairingDenied{"timeout"}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::denied("timeout")}, A::Disconnect{"timeout"}}},
        {"pairing(1)", E::Denied{"denied"}, S::Failed{SessionFailure::PairingDenied{"denied"}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::denied("denied")}, A::Disconnect{"denied"}}},
        {"pairing(3)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::HidePairingCode{}, A::Disconnect{"disconnect"}}},
        {"pairing(1)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::HidePairingCode{}, A::Disconnect{"disconnect"}}},
        {"pairing(3)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::HidePairingCode{}, A::Disconnect{"webrtc"}}},
        {"pairing(1)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::HidePairingCode{}, A::Disconnect{"webrtc"}}},

        {"awaitingApproval", E::Approved{Tier::full}, S::Connected{Tier::full},
         {A::HidePairingCode{}, A::PinClientKey{Tier::full}, A::SendPairingResult{PairingResult::accepted(Tier::full)},
          A::StartStreaming{Tier::full}}},
        {"awaitingApproval", E::Denied{"denied"}, S::Failed{SessionFailure::PairingDenied{"denied"}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::denied("denied")}, A::Disconnect{"denied"}}},
        {"awaitingApproval", E::Denied{"timeout"}, S::Failed{SessionFailure::PairingDenied{"timeout"}},
         {A::HidePairingCode{}, A::SendPairingResult{PairingResult::denied("timeout")}, A::Disconnect{"timeout"}}},
        {"awaitingApproval", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::HidePairingCode{}, A::Disconnect{"disconnect"}}},
        {"awaitingApproval", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::HidePairingCode{}, A::Disconnect{"webrtc"}}},

        {"connected(desktopOnly)", E::RemoteBye{"disconnect"}, S::Failed{SessionFailure::Transport{"disconnect"}},
         {A::Disconnect{"disconnect"}}},
        {"connected(desktopOnly)", E::TransportError{"webrtc"}, S::Failed{SessionFailure::Transport{"webrtc"}},
         {A::Disconnect{"webrtc"}}},
    };
    return rows;
}

// Every pair of start state and sample event: the listed rows move as the table says, every
// other pair (terminal states included) changes nothing and returns nothing.
TEST(HostSessionMachine, FollowsItsTransitionTableAndIgnoresEverythingElse) {
    int listed = 0;
    for (const auto& [start, prefix] : startStates()) {
        for (const auto& event : sampleEvents()) {
            // A new machine per pair keeps one event's effect out of the next: 11 starts times 15
            // events make 165 pairs.
            HostSessionMachine machine = machineIn(start);
            // Copied before handle runs, because an unlisted pair is compared with it afterwards.
            const S before = machine.state();
            Actions actions = machine.handle(event);

            // Null stands for an unlisted pair.
            const Row* row = nullptr;
            // There is no break, so if two rows share a key the last one wins and the other is
            // never counted.
            for (const auto& r : transitionTable()) {
                if (r.start == start && r.event == event) row = &r;
            }
            SCOPED_TRACE(start + " + " + ::testing::PrintToString(event));
            if (row) {
                ++listed;
                EXPECT_EQ(machine.state(), row->next);
                EXPECT_EQ(actions, row->actions);
            } else {
                EXPECT_EQ(machine.state(), before);
                EXPECT_TRUE(actions.empty()) << ::testing::PrintToString(actions);
            }
        }
    }
    // 39 rows must give 39 hits. A row whose event is not among the samples, or one that repeats
    // another row's key, fails here as well.
    EXPECT_EQ(listed, static_cast<int>(transitionTable().size()));  // no row names an unknown start
}

TEST(HostSessionMachine, StartsIdle) { EXPECT_EQ(HostSessionMachine().state(), S::Idle{}); }

// Covers the step from 2 to 1, whose answer the table never checks. The number sent back is the
// attempts left, so the third wrong proof reports 0 before the disconnect.
TEST(HostSessionMachine, ThreeWrongProofsCountDownAndEndWithAttempts) {
    HostSessionMachine machine = machineIn("pairing(3)");
    EXPECT_EQ(machine.handle(E::Proof{false}), (Actions{A::SendPairingResult{PairingResult::rejected(2)}}));
    EXPECT_EQ(machine.handle(E::Proof{false}), (Actions{A::SendPairingResult{PairingResult::rejected(1)}}));
    EXPECT_EQ(machine.handle(E::Proof{false}),
              (Actions{A::HidePairingCode{}, A::SendPairingResult{PairingResult::rejected(0)}, A::Disconnect{"attempts"}}));
    EXPECT_EQ(machine.state(), S::Failed{SessionFailure::TooManyAttempts{}});
}

// Goes from a Hello without a tier to Connected, slipping in events that come too early or too
// late. Each of those must return nothing, and the steps that follow show that the session was not
// disturbed.
TEST(HostSessionMachine, UnpairedRoadIgnoresIceAndPinsBeforeStreaming) {
    HostSessionMachine machine;
    EXPECT_EQ(machine.handle(E::Hello{std::nullopt, 2}), (Actions{A::SendHelloAck{false}}));
    EXPECT_EQ(machine.handle(E::Offer{true}), (Actions{A::SendAnswer{}}));
    // Without a tier, a working connection alone must not start streaming.
    EXPECT_TRUE(machine.handle(E::IceConnected{}).empty());
    EXPECT_TRUE(machine.handle(E::Proof{true}).empty());  // no code shown yet
    // The code is text, so its leading zeros must survive into the action.
    EXPECT_EQ(machine.handle(E::CodeComputed{"000042"}), (Actions{A::ShowPairingCode{"000042"}, A::SendHostNonce{}}));
    EXPECT_TRUE(machine.handle(E::Approved{Tier::full}).empty());  // before the proof
    EXPECT_TRUE(machine.handle(E::IceConnected{}).empty());
    EXPECT_EQ(machine.handle(E::Proof{false}), (Actions{A::SendPairingResult{PairingResult::rejected(2)}}));
    EXPECT_EQ(machine.handle(E::Proof{true}), (Actions{A::EnableApproval{}}));
    EXPECT_EQ(machine.state(), S::AwaitingApproval{"000042"});
    // A repeated right proof must not enable approval a second time.
    EXPECT_TRUE(machine.handle(E::Proof{true}).empty());
    // The approved tier, viewOnly here and full in the table, has to reach all three later
    // actions, with the key pinned before the client is told and before streaming starts. No
    // further IceConnected is needed, although the earlier ones were ignored.
    EXPECT_EQ(machine.handle(E::Approved{Tier::viewOnly}),
              (Actions{A::HidePairingCode{}, A::PinClientKey{Tier::viewOnly},
                       A::SendPairingResult{PairingResult::accepted(Tier::viewOnly)}, A::StartStreaming{Tier::viewOnly}}));
    EXPECT_EQ(machine.state(), S::Connected{Tier::viewOnly});
    EXPECT_TRUE(machine.handle(E::Denied{"timeout"}).empty());  // too late to deny
}

}  // namespace hostSessionMachineTests
}  // namespace velto
