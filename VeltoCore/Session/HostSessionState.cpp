/*
 * Writes a host session state as its name, with the stored tier, the attempts left, the granted
 * tier or the failure in parentheses for the cases that have one.
 */
#include "VeltoCore/Session/HostSessionState.h"

namespace velto {

namespace {

// The explicit std::string gives both arms one type and lets the result own its text. An absent
// tier, meaning an unpaired client, becomes nil.
std::string tierText(const std::optional<AuthorizationTier>& tier) {
    return tier ? std::string(toString(*tier)) : "nil";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const HostSessionState& state) {
    struct Printer {
        std::ostream& out;
        void operator()(const HostSessionState::Idle&) { out << "idle"; }
        void operator()(const HostSessionState::AwaitingOffer& s) { out << "awaitingOffer(" << tierText(s.pairedTier) << ")"; }
        void operator()(const HostSessionState::Connecting& s) { out << "connecting(" << tierText(s.pairedTier) << ")"; }
        // Shows the attempts but not the code: after one wrong proof it reads pairing(2 attempts
        // left).
        void operator()(const HostSessionState::Pairing& s) { out << "pairing(" << s.attemptsLeft << " attempts left)"; }
        void operator()(const HostSessionState::AwaitingApproval&) { out << "awaitingApproval"; }
        void operator()(const HostSessionState::Connected& s) { out << "connected(" << toString(s.tier) << ")"; }
        void operator()(const HostSessionState::Failed& s) { out << "failed(" << s.failure << ")"; }
        void operator()(const HostSessionState::Closed&) { out << "closed"; }
    };
    std::visit(Printer{out}, state.value());
    return out;
}

}  // namespace velto
