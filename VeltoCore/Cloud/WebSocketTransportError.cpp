/*
 * Builds the three kinds of WebSocket failure through named functions over one private
 * constructor. The text kept for callers and comparison is separate from the what() description.
 */
#include "VeltoCore/Cloud/WebSocketTransportError.h"

#include <utility>

#include "VeltoCore/Support/PeerText.h"

namespace velto {

WebSocketTransportError::WebSocketTransportError(Case errorCase, int code, std::string text,
                                                 const std::string& description)
    : std::runtime_error(description), case_(errorCase), code_(code), text_(std::move(text)) {}

WebSocketTransportError WebSocketTransportError::closed(int code, std::string reason) {
    // The reason is the server's text: the description carries only an excerpt of it.
    auto description = "The WebSocket was closed (code " + std::to_string(code) + ")";
    // Taken before the reason is moved into the error, which keeps it in full. An empty reason
    // adds no colon.
    if (!reason.empty()) description += ": " + peerTextExcerpt(reason);
    return WebSocketTransportError(Case::closed, code, std::move(reason), description);
}

WebSocketTransportError WebSocketTransportError::network(std::string description) {
    // A copy is needed because the constructor takes the original by move and the description by
    // reference.
    auto shown = description;
    return WebSocketTransportError(Case::network, 0, std::move(description), shown);
}

WebSocketTransportError WebSocketTransportError::unauthorized() {
    // Code and text stay empty, so two such errors compare equal.
    return WebSocketTransportError(Case::unauthorized, 0, {}, "The server refused the account's credentials.");
}

}  // namespace velto
