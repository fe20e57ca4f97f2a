#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace velto::transport {

// The one error type of the WebRTC peer. Failures that the WebRTC stack reports in its own
// completion callbacks are passed on as they are, not as this type.
class WebRTCPeerError : public std::runtime_error {
public:
    enum class Case {
        negotiation,            // text: which negotiation or media step failed
        channelNotOpen,         // label
        sendFailed,             // label
        messageTooLarge,        // label, bytes
        configurationRejected,
        wrongRole,
        closed,
        overflow,
    };

    static WebRTCPeerError negotiation(std::string text);
    static WebRTCPeerError channelNotOpen(std::string label);
    static WebRTCPeerError sendFailed(std::string label);
    static WebRTCPeerError messageTooLarge(std::string label, std::uint64_t bytes);
    static WebRTCPeerError configurationRejected();
    static WebRTCPeerError wrongRole();
    static WebRTCPeerError closed();
    static WebRTCPeerError overflow();

    Case errorCase() const { return case_; }
    // The negotiation text, or the channel label of the channel cases; empty otherwise.
    const std::string& text() const { return text_; }
    const std::string& label() const { return text_; }
    // The message size of `messageTooLarge`.
    std::optional<std::uint64_t> bytes() const { return bytes_; }

    friend bool operator==(const WebRTCPeerError& a, const WebRTCPeerError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.bytes_ == b.bytes_;
    }

private:
    WebRTCPeerError(Case c, std::string text, std::optional<std::uint64_t> bytes = std::nullopt);

    Case case_;
    std::string text_;
    std::optional<std::uint64_t> bytes_;
};

const char* toString(WebRTCPeerError::Case c);

}  // namespace velto::transport
