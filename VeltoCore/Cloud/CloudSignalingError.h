#pragma once

#include <stdexcept>
#include <string>

namespace velto {

// The failures of the signalling client and its per-session channels.
class CloudSignalingError : public std::runtime_error {
public:
    enum class Case { rejected, closed, notConnected, tooManySessions, overflow };

    // The server reported this error code for the session.
    static CloudSignalingError rejected(std::string code);
    // The session or the link ended with this reason.
    static CloudSignalingError closed(std::string reason);
    static CloudSignalingError notConnected();
    static CloudSignalingError tooManySessions();
    static CloudSignalingError overflow();

    Case errorCase() const { return case_; }
    // The code of `rejected`, the reason of `closed`; empty otherwise.
    const std::string& text() const { return text_; }

    friend bool operator==(const CloudSignalingError& a, const CloudSignalingError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    CloudSignalingError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
};

}  // namespace velto
