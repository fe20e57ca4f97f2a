#pragma once

#include <stdexcept>
#include <string>

namespace velto::host {

// The one error thrown inside a host session; its reason is the session's end reason, sent
// to the client in the bye and recorded for support.
class SessionError : public std::runtime_error {
public:
    explicit SessionError(std::string reason) : std::runtime_error(reason), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }
    bool operator==(const SessionError& other) const { return reason_ == other.reason_; }

private:
    std::string reason_;
};

}  // namespace velto::host
