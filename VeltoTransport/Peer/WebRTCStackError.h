#pragma once

#include <stdexcept>
#include <string>

namespace velto::transport {

// A failure that the WebRTC stack reported itself (a description, an offer or answer, a
// candidate); its text is the stack's own, passed on unchanged.
class WebRTCStackError : public std::runtime_error {
public:
    WebRTCStackError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    // The stack's name for the kind of error, such as "INVALID_PARAMETER".
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

}  // namespace velto::transport
