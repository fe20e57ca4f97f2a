/*
 * Maps each network failure case to one fixed text and hands it to std::runtime_error, so what()
 * depends on the case alone.
 */
#include "VeltoCore/Cloud/NetworkTransportError.h"

namespace velto {

namespace {

const char* describe(NetworkTransportError::Case errorCase) {
    // There is no default label, so a compiler can warn when a new case lacks a text; the return
    // after the switch serves values outside the enumerators.
    switch (errorCase) {
        case NetworkTransportError::Case::timedOut: return "The request timed out.";
        case NetworkTransportError::Case::tls: return "A secure connection to the server could not be made.";
        case NetworkTransportError::Case::cannotConnect: return "Could not connect to the server.";
        case NetworkTransportError::Case::connectionLost: return "The network connection was lost.";
        case NetworkTransportError::Case::cancelled: return "cancelled";
        case NetworkTransportError::Case::tooLarge: return "The server's answer is too large.";
        case NetworkTransportError::Case::insecureAddress: return "Only secure (https and wss) server addresses are allowed.";
        case NetworkTransportError::Case::invalidRequest: return "The request cannot be sent.";
    }
    return "The network request failed.";
}

}  // namespace

// The text is chosen from the parameter because the base is built before `case_`.
NetworkTransportError::NetworkTransportError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(errorCase) {}

}  // namespace velto
