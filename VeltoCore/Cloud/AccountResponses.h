#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VeltoCore/Cloud/DeviceRegistration.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/RFC3339Date.h"

namespace velto {

// The account server's answers. Readers ignore unknown keys, treat null as absent for optional
// keys and fail the whole answer on any bad value; dates are RFC 3339 with or without a fraction.
// The session tokens they carry never appear in printed values.

// "POST /v1/signin".
struct SignInResponse {
    std::string accountID;
    DeviceID deviceID;
    std::string sessionToken;

    JSON toJSON() const;
    static SignInResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const SignInResponse&, const SignInResponse&) = default;
};

// "POST /v1/session/refresh".
struct SessionRefreshResponse {
    std::string sessionToken;
    SystemTime expiresAt;

    JSON toJSON() const;
    static SessionRefreshResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const SessionRefreshResponse&, const SessionRefreshResponse&) = default;
};

// One device of the account.
struct RegisteredDevice {
    DeviceID deviceID;
    DeviceKind kind;
    std::string name;
    Bytes publicKey;
    SystemTime createdAt;
    std::optional<SystemTime> lastSeenAt;

    JSON toJSON() const;
    static RegisteredDevice fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const RegisteredDevice&, const RegisteredDevice&) = default;
};

// "GET /v1/devices". Read only.
struct DevicesResponse {
    std::vector<RegisteredDevice> devices;

    static DevicesResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const DevicesResponse&, const DevicesResponse&) = default;
};

// "DELETE /v1/account".
struct AccountDeletionResponse {
    bool deleted = false;
    bool appleRevoked = false;

    JSON toJSON() const;
    static AccountDeletionResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const AccountDeletionResponse&, const AccountDeletionResponse&) = default;
};

// "DELETE /v1/devices/<id>".
struct DeviceRevocationResponse {
    DeviceID deviceID;
    SystemTime revokedAt;

    JSON toJSON() const;
    static DeviceRevocationResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const DeviceRevocationResponse&, const DeviceRevocationResponse&) = default;
};

// "POST /v1/signout". Read only; false is the caller's failure.
struct SignOutResponse {
    bool signedOut = false;

    static SignOutResponse fromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});
    friend bool operator==(const SignOutResponse&, const SignOutResponse&) = default;
};

// The body of an error answer. `error` is the server's code when it is a text.
struct ErrorEnvelope {
    std::optional<std::string> error;

    // Nothing unless the body is a JSON object whose "error" is absent or a text.
    static std::optional<ErrorEnvelope> decode(ByteView body);
    friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

std::ostream& operator<<(std::ostream& out, const SignInResponse& response);
std::ostream& operator<<(std::ostream& out, const SessionRefreshResponse& response);

}  // namespace velto
