/*
 * Builds the signalling errors: each factory passes a case and its text to one private
 * constructor, which has `describe` word the `what()` message.
 */
#include "VeltoCore/Cloud/CloudSignalingError.h"

#include "VeltoCore/Support/PeerText.h"

namespace velto {

namespace {

std::string describe(CloudSignalingError::Case errorCase, const std::string& text) {
    switch (errorCase) {
        // Only the message gets the excerpt; `text()` still returns the whole string.
        case CloudSignalingError::Case::rejected: return "the signalling server refused the session: " + peerTextExcerpt(text);
        case CloudSignalingError::Case::closed: return "the cloud session is closed: " + peerTextExcerpt(text);
        case CloudSignalingError::Case::notConnected: return "the signalling link is not connected";
        case CloudSignalingError::Case::tooManySessions: return "the signalling link carries its most sessions";
        case CloudSignalingError::Case::overflow: return "a cloud signalling message or buffer is over its limit";
    }
    // Reached only by a value outside the enumerators, as each named case returns above.
    return "cloud signalling error";
}

}  // namespace

// The base is initialised before the members, so `describe` reads `text` before it is moved from.
CloudSignalingError::CloudSignalingError(Case errorCase, std::string text)
    : std::runtime_error(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

CloudSignalingError CloudSignalingError::rejected(std::string code) { return {Case::rejected, std::move(code)}; }
CloudSignalingError CloudSignalingError::closed(std::string reason) { return {Case::closed, std::move(reason)}; }
// The empty text makes any two of these errors compare equal.
CloudSignalingError CloudSignalingError::notConnected() { return {Case::notConnected, {}}; }
CloudSignalingError CloudSignalingError::tooManySessions() { return {Case::tooManySessions, {}}; }
CloudSignalingError CloudSignalingError::overflow() { return {Case::overflow, {}}; }

}  // namespace velto
