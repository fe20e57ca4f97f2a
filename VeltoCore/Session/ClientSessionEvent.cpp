/*
 * Writes a client session event to a stream as its case name, followed in parentheses by the
 * payload where one is shown. A new case in the variant needs an overload here before this
 * compiles.
 */
#include "VeltoCore/Session/ClientSessionEvent.h"

namespace velto {

std::ostream& operator<<(std::ostream& out, const ClientSessionEvent& event) {
    struct Printer {
        std::ostream& out;
        void operator()(const ClientSessionEvent::Connect&) { out << "connect"; }
        void operator()(const ClientSessionEvent::HelloAck& e) {
            // `paired` follows the stream's boolalpha flag, while the optional is spelled out by
            // hand: paired, no pinned key and version 2 print as "helloAck(1, nil, 2)" by default.
            out << "helloAck(" << e.paired << ", "
                << (e.keyMatchesPinned ? (*e.keyMatchesPinned ? "true" : "false") : "nil") << ", " << e.version
                << ")";
        }
        void operator()(const ClientSessionEvent::Answer& e) { out << "answer(" << e.signatureValid << ")"; }
        // Neither code event writes its code.
        void operator()(const ClientSessionEvent::CodeComputed&) { out << "codeComputed"; }
        void operator()(const ClientSessionEvent::CodeEntered&) { out << "codeEntered"; }
        void operator()(const ClientSessionEvent::PairingResult& e) {
            // Sorted keys give equal results the same text.
            out << "pairingResult(" << writeJSON(e.result.toJSON(), JSONStyle::sortedKeys) << ")";
        }
        void operator()(const ClientSessionEvent::Tier& e) { out << "tier(" << toString(e.tier) << ")"; }
        void operator()(const ClientSessionEvent::RemoteBye& e) { out << "remoteBye(" << e.reason << ")"; }
        void operator()(const ClientSessionEvent::TransportError& e) { out << "transportError(" << e.reason << ")"; }
        void operator()(const ClientSessionEvent::IceConnected&) { out << "iceConnected"; }
    };
    std::visit(Printer{out}, event.value());
    return out;
}

}  // namespace velto
