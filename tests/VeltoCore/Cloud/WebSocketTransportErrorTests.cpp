/*
 * Checks the error values of the WebSocket and network transports: when two are equal, and what
 * their descriptions may contain. Text that came from the server is kept whole in the error but
 * shortened in what().
 */
#include <gtest/gtest.h>

#include "VeltoCore/Cloud/NetworkTransportError.h"
#include "VeltoCore/Cloud/WebSocketConnector.h"
#include "VeltoCore/Cloud/WebSocketTransportError.h"

namespace velto {
namespace {

// The code and the text both take part in the comparison, and different cases differ even when
// neither carries any text.
TEST(WebSocketTransportErrorTest, EqualOnlyWhenCaseAndPayloadMatch) {
    EXPECT_EQ(WebSocketTransportError::closed(1000, "closed"), WebSocketTransportError::closed(1000, "closed"));
    EXPECT_NE(WebSocketTransportError::closed(1000, "closed"), WebSocketTransportError::closed(1001, "closed"));
    EXPECT_NE(WebSocketTransportError::closed(1000, "closed"), WebSocketTransportError::closed(1000, ""));
    EXPECT_NE(WebSocketTransportError::network("a"), WebSocketTransportError::network("b"));
    EXPECT_EQ(WebSocketTransportError::unauthorized(), WebSocketTransportError::unauthorized());
    EXPECT_NE(WebSocketTransportError::unauthorized(), WebSocketTransportError::network(""));
}

// The reason is 500 characters plus a line break and more text. Since what() may end up in a log,
// it must stay on one line and under 120 characters, while text() returns the reason unchanged.
TEST(WebSocketTransportErrorTest, DescriptionCarriesOnlyAnExcerptOfTheServersReason) {
    std::string reason(500, 'r');
    reason += "\nforged line";
    auto error = WebSocketTransportError::closed(4000, reason);
    EXPECT_EQ(error.text(), reason);
    EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    EXPECT_LT(std::string(error.what()).size(), 120u);
}

// Compares two separately built errors, so equality must rest on the case and not on identity.
TEST(NetworkTransportErrorTest, TextsAreFixed) {
    for (auto errorCase : {NetworkTransportError::Case::timedOut, NetworkTransportError::Case::tls,
                           NetworkTransportError::Case::cannotConnect, NetworkTransportError::Case::connectionLost,
                           NetworkTransportError::Case::cancelled, NetworkTransportError::Case::tooLarge,
                           NetworkTransportError::Case::insecureAddress}) {
        NetworkTransportError error(errorCase);
        EXPECT_FALSE(std::string(error.what()).empty());
        EXPECT_EQ(error, NetworkTransportError(errorCase));
    }
}

}  // namespace
}  // namespace velto
