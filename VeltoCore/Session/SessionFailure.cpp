/*
 * Writes a failure as its name, with the reason for the two cases that carry one. The printed
 * forms of the client and host Failed states include this text, for example
 * failed(transport(signature lost)).
 */
#include "VeltoCore/Session/SessionFailure.h"

namespace velto {

std::ostream& operator<<(std::ostream& out, const SessionFailure& failure) {
    struct Printer {
        std::ostream& out;
        void operator()(const SessionFailure::PairingDenied& f) { out << "pairingDenied(" << f.reason << ")"; }
        void operator()(const SessionFailure::Transport& f) { out << "transport(" << f.reason << ")"; }
        void operator()(const SessionFailure::VersionMismatch&) { out << "versionMismatch"; }
        void operator()(const SessionFailure::SignatureInvalid&) { out << "signatureInvalid"; }
        void operator()(const SessionFailure::PinnedKeyMismatch&) { out << "pinnedKeyMismatch"; }
        void operator()(const SessionFailure::PairingRejected&) { out << "pairingRejected"; }
        void operator()(const SessionFailure::TooManyAttempts&) { out << "tooManyAttempts"; }
    };
    // Each case needs its own overload above, or this visit does not compile.
    std::visit(Printer{out}, failure.value());
    return out;
}

}  // namespace velto
