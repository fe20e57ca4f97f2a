/*
 * Writes a host session event as its name, with the data of some cases in parentheses, by visiting
 * the variant with one overload for each case.
 */
#include "VeltoCore/Session/HostSessionEvent.h"

namespace velto {

std::ostream& operator<<(std::ostream& out, const HostSessionEvent& event) {
    struct Printer {
        std::ostream& out;
        void operator()(const HostSessionEvent::Hello& e) {
            // A client without a stored tier prints as nil, so a hello of version 1 from one gives
            // hello(nil, 1). The optional is tested before it is read.
            out << "hello(" << (e.pairedTier ? toString(*e.pairedTier) : "nil") << ", " << e.version << ")";
        }
        void operator()(const HostSessionEvent::Offer& e) { out << "offer(" << e.signatureValid << ")"; }
        // The code itself is left out, as it is when the matching state and action are printed.
        void operator()(const HostSessionEvent::CodeComputed&) { out << "codeComputed"; }
        void operator()(const HostSessionEvent::Proof& e) { out << "proof(" << e.valid << ")"; }
        void operator()(const HostSessionEvent::Approved& e) { out << "approved(" << toString(e.tier) << ")"; }
        void operator()(const HostSessionEvent::Denied& e) { out << "denied(" << e.reason << ")"; }
        void operator()(const HostSessionEvent::RemoteBye& e) { out << "remoteBye(" << e.reason << ")"; }
        void operator()(const HostSessionEvent::TransportError& e) { out << "transportError(" << e.reason << ")"; }
        void operator()(const HostSessionEvent::IceConnected&) { out << "iceConnected"; }
    };
    std::visit(Printer{out}, event.value());
    return out;
}

}  // namespace velto
