/*
 * Turns a failure case and its details into an exception. A named factory picks the case, and the
 * private constructor has describe compose the what() sentence once, then keeps case, text and
 * size as fields, so a handler can branch on them without parsing the message. toString is
 * separate and gives just the bare case name, without details.
 */
#include "VeltoTransport/Peer/WebRTCPeerError.h"

#include "VeltoTransport/Peer/WebRTCPeerEvent.h"

namespace velto::transport {

namespace {

std::string describe(WebRTCPeerError::Case c, const std::string& text, std::optional<std::uint64_t> bytes) {
    using C = WebRTCPeerError::Case;
    // With no default label, compilers can warn when a new enumerator lacks a sentence here;
    // toString needs the same addition.
    switch (c) {
    case C::negotiation: return "WebRTC negotiation failed: " + text;
    case C::channelNotOpen: return "data channel " + text + " is not open";
    case C::sendFailed: return "data channel " + text + " refused the message";
    case C::messageTooLarge:
        // A missing size prints as 0. For example, label "a" with 5000000 bytes begins
        // "5000000-byte message on a exceeds".
        return std::to_string(bytes.value_or(0)) + "-byte message on " + text + " exceeds the limit of " +
               std::to_string(WebRTCPeerLimits::maxMessageBytes) + " bytes";
    case C::configurationRejected: return "the WebRTC stack refused the peer connection configuration";
    case C::wrongRole: return "the operation belongs to the other peer role";
    case C::closed: return "the peer connection is closed";
    case C::overflow:
        return "more than " + std::to_string(WebRTCPeerLimits::maxPendingCandidates) +
               " remote candidates arrived before the remote description";
    }
    return "WebRTC peer error";
}

}  // namespace

// The base class is initialized first, so describe reads text before it is moved into text_.
WebRTCPeerError::WebRTCPeerError(Case c, std::string text, std::optional<std::uint64_t> bytes)
    : std::runtime_error(describe(c, text, bytes)), case_(c), text_(std::move(text)), bytes_(bytes) {}

WebRTCPeerError WebRTCPeerError::negotiation(std::string text) { return {Case::negotiation, std::move(text)}; }
WebRTCPeerError WebRTCPeerError::channelNotOpen(std::string label) { return {Case::channelNotOpen, std::move(label)}; }
WebRTCPeerError WebRTCPeerError::sendFailed(std::string label) { return {Case::sendFailed, std::move(label)}; }
WebRTCPeerError WebRTCPeerError::messageTooLarge(std::string label, std::uint64_t bytes) {
    return {Case::messageTooLarge, std::move(label), bytes};
}
// The empty braces make an empty text, so two errors of such a case compare equal.
WebRTCPeerError WebRTCPeerError::configurationRejected() { return {Case::configurationRejected, {}}; }
WebRTCPeerError WebRTCPeerError::wrongRole() { return {Case::wrongRole, {}}; }
WebRTCPeerError WebRTCPeerError::closed() { return {Case::closed, {}}; }
WebRTCPeerError WebRTCPeerError::overflow() { return {Case::overflow, {}}; }

const char* toString(WebRTCPeerError::Case c) {
    using C = WebRTCPeerError::Case;
    switch (c) {
    case C::negotiation: return "negotiation";
    case C::channelNotOpen: return "channelNotOpen";
    case C::sendFailed: return "sendFailed";
    case C::messageTooLarge: return "messageTooLarge";
    case C::configurationRejected: return "configurationRejected";
    case C::wrongRole: return "wrongRole";
    case C::closed: return "closed";
    case C::overflow: return "overflow";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

}  // namespace velto::transport
