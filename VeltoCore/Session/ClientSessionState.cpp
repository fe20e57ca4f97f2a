/*
 * Writes a client session state as one short word, with the data of some cases in parentheses.
 * std::visit picks the overload for the case held, and a new case needs one here before this
 * compiles.
 */
#include "VeltoCore/Session/ClientSessionState.h"

namespace velto {

std::ostream& operator<<(std::ostream& out, const ClientSessionState& state) {
    struct Printer {
        std::ostream& out;
        void operator()(const ClientSessionState::Idle&) { out << "idle"; }
        void operator()(const ClientSessionState::AwaitingHelloAck&) { out << "awaitingHelloAck"; }
        // `paired` prints as 1 or 0 unless the stream has std::boolalpha set, for example
        // awaitingAnswer(1).
        void operator()(const ClientSessionState::AwaitingAnswer& s) { out << "awaitingAnswer(" << s.paired << ")"; }
        void operator()(const ClientSessionState::Connecting& s) { out << "connecting(" << s.paired << ")"; }
        // Printed without its code, so text made from a state does not reveal it.
        void operator()(const ClientSessionState::Pairing&) { out << "pairing"; }
        void operator()(const ClientSessionState::AwaitingPairingResult&) { out << "awaitingPairingResult"; }
        void operator()(const ClientSessionState::Connected& s) { out << "connected(" << toString(s.tier) << ")"; }
        void operator()(const ClientSessionState::Failed& s) { out << "failed(" << s.failure << ")"; }
        void operator()(const ClientSessionState::Closed&) { out << "closed"; }
    };
    std::visit(Printer{out}, state.value());
    return out;
}

}  // namespace velto
