/*
 * Writes a host session action as its name, adding in parentheses the data of the cases that show
 * any. The Printer has no catch-all overload, so a case added to HostSessionAction::Value stops
 * this from compiling until it gets its own text.
 */
#include "VeltoCore/Session/HostSessionAction.h"

namespace velto {

std::ostream& operator<<(std::ostream& out, const HostSessionAction& action) {
    struct Printer {
        std::ostream& out;
        void operator()(const HostSessionAction::SendHelloAck& a) { out << "sendHelloAck(" << a.paired << ")"; }
        // Leaves out the code the action carries, so that it does not spread to wherever the text
        // goes.
        void operator()(const HostSessionAction::ShowPairingCode&) { out << "showPairingCode"; }
        void operator()(const HostSessionAction::SendPairingResult& a) {
            // Sorted keys give equal results the same text, whatever order toJSON() adds its
            // members in.
            out << "sendPairingResult(" << writeJSON(a.result.toJSON(), JSONStyle::sortedKeys) << ")";
        }
        void operator()(const HostSessionAction::PinClientKey& a) { out << "pinClientKey(" << toString(a.tier) << ")"; }
        void operator()(const HostSessionAction::SendTier& a) { out << "sendTier(" << toString(a.tier) << ")"; }
        void operator()(const HostSessionAction::StartStreaming& a) {
            out << "startStreaming(" << toString(a.tier) << ")";
        }
        void operator()(const HostSessionAction::Disconnect& a) { out << "disconnect(" << a.reason << ")"; }
        void operator()(const HostSessionAction::SendAnswer&) { out << "sendAnswer"; }
        void operator()(const HostSessionAction::SendHostNonce&) { out << "sendHostNonce"; }
        void operator()(const HostSessionAction::EnableApproval&) { out << "enableApproval"; }
        void operator()(const HostSessionAction::HidePairingCode&) { out << "hidePairingCode"; }
    };
    std::visit(Printer{out}, action.value());
    return out;
}

}  // namespace velto
