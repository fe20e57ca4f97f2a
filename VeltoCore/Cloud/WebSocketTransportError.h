#pragma once

#include <stdexcept>
#include <string>

namespace velto {

// What a WebSocket transport's calls throw. `unauthorized` tells the signalling client that
// the server refused the account (an upgrade answered 401 or 403, or a close with 1008).
class WebSocketTransportError : public std::runtime_error {
public:
    enum class Case { closed, network, unauthorized };

    // Closed by the server or the system with that code and reason, or by this side (1000,
    // "closed").
    static WebSocketTransportError closed(int code, std::string reason);
    // Any other failure, with a description that carries no header, token or query.
    static WebSocketTransportError network(std::string description);
    static WebSocketTransportError unauthorized();

    Case errorCase() const { return case_; }
    // The close code for `closed`; 0 otherwise.
    int code() const { return code_; }
    // The close reason for `closed`, the description for `network`; empty otherwise.
    const std::string& text() const { return text_; }

    friend bool operator==(const WebSocketTransportError& a, const WebSocketTransportError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_ && a.text_ == b.text_;
    }

private:
    WebSocketTransportError(Case errorCase, int code, std::string text, const std::string& description);

    Case case_;
    int code_;
    std::string text_;
};

}  // namespace velto
