#pragma once

#include <stdexcept>

namespace velto {

// A failure of the cloud transports' own network work (HTTPS calls, the signalling
// WebSocket's connection). The texts are fixed: they never carry an address, a query, a header
// or a token, so they may be shown and logged as they are.
class NetworkTransportError : public std::runtime_error {
public:
    enum class Case {
        timedOut,         // the request's time-out passed (resolving, connecting, TLS, the exchange)
        tls,              // the TLS handshake failed: certificate, host name or protocol
        cannotConnect,    // the name did not resolve or no address took the connection
        connectionLost,   // the connection ended before the answer was complete
        cancelled,        // the caller gave up, or the transport was destroyed
        tooLarge,         // an answer body or a received message over its limit
        insecureAddress,  // an address that is not "https" or "wss"; nothing was sent
        invalidRequest,   // a method or header that could end a line of the request; nothing was sent
    };

    explicit NetworkTransportError(Case errorCase);

    Case errorCase() const { return case_; }

    friend bool operator==(const NetworkTransportError& a, const NetworkTransportError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace velto
