/*
 * Writes a client session action to a stream as its case name, adding the tier or reason for two
 * of the cases. The visitor needs an overload for each case of the variant, so a new case without
 * one does not compile.
 */
#include "VeltoCore/Session/ClientSessionAction.h"

namespace velto {

std::ostream& operator<<(std::ostream& out, const ClientSessionAction& action) {
    struct Printer {
        std::ostream& out;
        void operator()(const ClientSessionAction::SendHello&) { out << "sendHello"; }
        void operator()(const ClientSessionAction::SendOffer&) { out << "sendOffer"; }
        // This case carries a code, but only its name is written.
        void operator()(const ClientSessionAction::ShowPairingEntry&) { out << "showPairingEntry"; }
        void operator()(const ClientSessionAction::ShowWrongCode&) { out << "showWrongCode"; }
        void operator()(const ClientSessionAction::SendProof&) { out << "sendProof"; }
        void operator()(const ClientSessionAction::PinHostKey& a) { out << "pinHostKey(" << toString(a.tier) << ")"; }
        void operator()(const ClientSessionAction::Disconnect& a) { out << "disconnect(" << a.reason << ")"; }
    };
    std::visit(Printer{out}, action.value());
    return out;
}

}  // namespace velto
