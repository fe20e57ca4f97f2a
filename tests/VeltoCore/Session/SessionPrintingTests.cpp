// Session values end up in log lines; the pairing code must never be among them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "VeltoCore/Session/ClientSessionAction.h"
#include "VeltoCore/Session/ClientSessionEvent.h"
#include "VeltoCore/Session/ClientSessionState.h"
#include "VeltoCore/Session/HostSessionAction.h"
#include "VeltoCore/Session/HostSessionEvent.h"
#include "VeltoCore/Session/HostSessionState.h"

namespace velto {
namespace {

// Prints through operator<<. The callers wrap each value in its outer action, event or state type
// first, so it is that type's operator that gets tested.
template <class T>
std::string printed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(SessionPrinting, LeavesThePairingCodeOut) {
    // Six digits that occur in none of the expected texts. The "2" in "pairing(2 attempts left)"
    // is the attempt count, which may be printed.
    const std::string code = "402913";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {printed(HostSessionAction(HostSessionAction::ShowPairingCode{code})), "showPairingCode"},
        {printed(HostSessionEvent(HostSessionEvent::CodeComputed{code})), "codeComputed"},
        {printed(HostSessionState(HostSessionState::Pairing{code, 2})), "pairing(2 attempts left)"},
        {printed(HostSessionState(HostSessionState::AwaitingApproval{code})), "awaitingApproval"},
        {printed(ClientSessionAction(ClientSessionAction::ShowPairingEntry{code})), "showPairingEntry"},
        {printed(ClientSessionEvent(ClientSessionEvent::CodeComputed{code})), "codeComputed"},
        {printed(ClientSessionEvent(ClientSessionEvent::CodeEntered{code})), "codeEntered"},
        {printed(ClientSessionState(ClientSessionState::Pairing{code})), "pairing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        // Kept apart from the comparison above: if an expected text were ever changed to contain
        // the code, that comparison would pass and this one would still fail.
        EXPECT_EQ(c.text.find(code), std::string::npos) << c.text;
    }
}

}  // namespace
}  // namespace velto
