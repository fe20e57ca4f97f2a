#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace velto {

// The status of a failed keychain (Secret Service) call. Equal when the statuses are equal.
// `what()` is "Keychain error <status>: <message>", the message being "unknown error" for a
// status without one.
class KeychainError : public std::runtime_error {
public:
    // Statuses this system gives meaning to; the numbers are shared with the other platform.
    static constexpr std::int32_t success = 0;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t decode = -26275;  // found, but no data came back
    static constexpr std::int32_t interactionNotAllowed = -25308;  // the collection is locked
    static constexpr std::int32_t noDefaultKeychain = -25307;      // nowhere to add an item
    static constexpr std::int32_t notAvailable = -25291;  // no Secret Service reachable
    static constexpr std::int32_t internalComponent = -2070;

    explicit KeychainError(std::int32_t status);

    std::int32_t status() const { return status_; }
    std::string description() const { return what(); }

    // The message for a status, or nullopt when there is none.
    static std::optional<std::string> message(std::int32_t status);
    // A failure as a log line says it to the user: a keyring status in words (its number stays
    // in the error itself), any other failure its own text.
    static std::string plainText(const std::exception& error);

    friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.status_ == b.status_; }

private:
    std::int32_t status_;
};

}  // namespace velto
