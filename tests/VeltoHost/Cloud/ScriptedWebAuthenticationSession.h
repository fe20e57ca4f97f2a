#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/url_view.hpp>

#include "VeltoHost/Cloud/AppleSignIn.h"

namespace velto::host {

// A web authentication session that the test finishes by hand.
class ScriptedWebAuthenticationSession final : public WebAuthenticationSession {
public:
    ScriptedWebAuthenticationSession(boost::urls::url address, std::string scheme, Completion completion, bool starts)
        : address(std::move(address)), scheme(std::move(scheme)), completion_(std::move(completion)), starts_(starts) {}

    bool start() override { return starts_; }
    void cancel() override {
        ++cancels;
        finish(std::nullopt, Error{true, "cancelled"});
    }
    void finish(std::optional<std::string> callbackURL, std::optional<Error> error) {
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion(std::move(callbackURL), std::move(error));
    }
    // A query item of the authorization address ("state", "nonce").
    std::string item(std::string_view name) const {
        for (auto param : boost::urls::url_view(address).params()) {
            if (param.key == name) return param.value;
        }
        return {};
    }

    const boost::urls::url address;
    const std::string scheme;
    int cancels = 0;

private:
    Completion completion_;
    bool starts_;
};

// Makes scripted sessions and keeps them for the test; sessions are made on the sign-in's
// executor and read from the test's thread.
class ScriptedWebAuthenticationSessions {
public:
    WebAuthenticationSessionFactory factory() {
        return [this](const boost::urls::url& address, const std::string& scheme,
                      WebAuthenticationSession::Completion completion) {
            std::lock_guard guard(mutex_);
            auto session =
                std::make_shared<ScriptedWebAuthenticationSession>(address, scheme, std::move(completion), starts_);
            made_.push_back(session);
            return session;
        };
    }
    void setStarts(bool starts) {
        std::lock_guard guard(mutex_);
        starts_ = starts;
    }
    std::shared_ptr<ScriptedWebAuthenticationSession> at(std::size_t index) {
        std::lock_guard guard(mutex_);
        return index < made_.size() ? made_[index] : nullptr;
    }

private:
    std::mutex mutex_;
    bool starts_ = true;
    std::vector<std::shared_ptr<ScriptedWebAuthenticationSession>> made_;
};

// Raw nonces of 0xab bytes and states of 0xcd, in turn.
inline AppleSignIn::RandomBytes alternatingRandomBytes() {
    auto calls = std::make_shared<int>(0);
    return [calls](std::size_t count) { return Bytes(count, static_cast<std::uint8_t>((*calls)++ % 2 ? 0xcd : 0xab)); };
}

}  // namespace velto::host
