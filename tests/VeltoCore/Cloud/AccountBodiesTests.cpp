/*
 * Checks the JSON bodies exchanged with the account service. Requests must be written with exactly
 * the expected keys, an answer with a missing or mistyped field must fail as a whole with a
 * DecodingError, and decoded values must survive being written and read again. Error bodies are
 * treated more gently: one that cannot be understood gives nullopt and no exception. The last test
 * makes sure that printing an answer does not reveal its token.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VeltoCore/Cloud/AccountResponses.h"
#include "VeltoCore/Cloud/CloudAuthorizationResponse.h"
#include "VeltoCore/Cloud/SignInRequestBody.h"
#include "VeltoCore/Support/Base64.h"

namespace velto {
namespace {

using namespace std::chrono;

// 32 lowercase hexadecimal characters. The cases below refuse the same digits in uppercase and a
// text one character shorter.
const std::string deviceText = "0123456789abcdef0123456789abcdef";
// Dereferenced without a check, so deviceText has to remain a valid identifier and be declared
// first, as globals within a file are initialised in order.
const DeviceID device = *DeviceID::make(deviceText);
// The same instant as the createdAt text in registered(); the two have to change together.
const SystemTime created = SystemTime(sys_days(2026y / March / 1).time_since_epoch() + hours(8) + minutes(30));

// A valid entry that the cases below alter one key at a time. It leaves out lastSeenAt, which is
// optional, and carries an `extra` key to show that unknown keys do not fail the decoding.
JSON registered() {
    return JSON{{"deviceID", deviceText},          {"kind", "client"},
                {"name", "Phone"},                 {"publicKey", base64Encode(Bytes(65, 4))},
                {"createdAt", "2026-03-01T08:30:00.000Z"}, {"extra", {1, 2}}};
}

TEST(AccountBodies, SignInRequestLeavesOutAnAbsentCode) {
    SignInRequestBody body{"token", "nonce", std::nullopt, {DeviceKind::host, "Desk", Bytes{1, 2, 3}}, "proof"};
    // The key bytes 1, 2, 3 form the 24 bits 0x010203, which Base64 writes as AQID.
    EXPECT_EQ(body.toJSON(), (JSON{{"identityToken", "token"},
                                   {"rawNonce", "nonce"},
                                   {"device", {{"kind", "host"}, {"name", "Desk"}, {"publicKey", "AQID"}}},
                                   {"proof", "proof"}}));
    EXPECT_FALSE(body.toJSON().contains("authorizationCode"));
    body.authorizationCode = "code";
    EXPECT_EQ(body.toJSON()["authorizationCode"], "code");
    EXPECT_EQ(DeviceRegistration::fromJSON(body.device.toJSON()), body.device);
}

// (name, body, decodes) for each answer type: the bad cases fail the whole answer.
TEST(AccountBodies, AnswersDecodeOrFailAsAWhole) {
    struct Case {
        const char* name;
        // Wrapped in a function so that the decoding happens inside the EXPECT macros below and
        // not while the table is being built.
        std::function<void()> decode;
        bool decodes;
    };
    // Like `without`, takes the object by value, so each case starts from the same unchanged base.
    auto with = [](JSON object, const char* key, JSON value) {
        object[key] = std::move(value);
        return object;
    };
    auto without = [](JSON object, const char* key) {
        object.erase(key);
        return object;
    };
    const JSON signIn{{"accountID", "acct"}, {"deviceID", deviceText}, {"sessionToken", "tok"}};
    const JSON authorization{{"authorized", true}, {"admissionExpiresAt", "2030-01-01T00:00:00Z"}, {"revalidateAfterSeconds", 60}};
    // Values are not converted to fit: the text "true" is no flag, 1.5 is no interval and a number
    // is no date. A single bad entry fails the whole device list, as when a valid device is
    // followed by one without a creation date. A lastSeenAt of null is accepted like an absent
    // one.
    const std::vector<Case> cases = {
        {"sign-in", [&] { SignInResponse::fromJSON(signIn); }, true},
        {"sign-in, uppercase device", [&] { SignInResponse::fromJSON(with(signIn, "deviceID", "0123456789ABCDEF0123456789ABCDEF")); }, false},
        {"sign-in, 31-character device", [&] { SignInResponse::fromJSON(with(signIn, "deviceID", deviceText.substr(1))); }, false},
        {"sign-in, no token", [&] { SignInResponse::fromJSON(without(signIn, "sessionToken")); }, false},
        {"refresh", [&] { SessionRefreshResponse::fromJSON({{"sessionToken", "t"}, {"expiresAt", "2030-01-01T00:00:00.5Z"}}); }, true},
        {"refresh, date as number", [&] { SessionRefreshResponse::fromJSON({{"sessionToken", "t"}, {"expiresAt", 1893456000}}); }, false},
        {"refresh, other date form", [&] { SessionRefreshResponse::fromJSON({{"sessionToken", "t"}, {"expiresAt", "01/01/2030"}}); }, false},
        {"devices, empty", [&] { DevicesResponse::fromJSON({{"devices", JSON::array()}}); }, true},
        {"devices, one", [&] { DevicesResponse::fromJSON({{"devices", {registered()}}}); }, true},
        {"devices, null last seen", [&] { DevicesResponse::fromJSON({{"devices", {with(registered(), "lastSeenAt", nullptr)}}}); }, true},
        {"devices, no creation date", [&] { DevicesResponse::fromJSON({{"devices", {registered(), without(registered(), "createdAt")}}}); }, false},
        {"devices, unknown kind", [&] { DevicesResponse::fromJSON({{"devices", {with(registered(), "kind", "tablet")}}}); }, false},
        {"devices, bad Base64 key", [&] { DevicesResponse::fromJSON({{"devices", {with(registered(), "publicKey", "@@")}}}); }, false},
        {"authorization", [&] { CloudAuthorizationResponse::fromJSON(authorization); }, true},
        {"authorization, no revalidation", [&] { CloudAuthorizationResponse::fromJSON(without(authorization, "revalidateAfterSeconds")); }, false},
        {"authorization, flag as text", [&] { CloudAuthorizationResponse::fromJSON(with(authorization, "authorized", "true")); }, false},
        {"authorization, fractional interval", [&] { CloudAuthorizationResponse::fromJSON(with(authorization, "revalidateAfterSeconds", 1.5)); }, false},
        {"account deletion", [&] { AccountDeletionResponse::fromJSON({{"deleted", true}, {"appleRevoked", false}}); }, true},
        {"account deletion, missing flag", [&] { AccountDeletionResponse::fromJSON({{"deleted", true}}); }, false},
        {"device revocation", [&] { DeviceRevocationResponse::fromJSON({{"deviceID", deviceText}, {"revokedAt", "2030-01-01T00:00:00Z"}}); }, true},
        {"sign-out", [&] { SignOutResponse::fromJSON({{"signedOut", false}}); }, true},
        {"sign-out, missing", [&] { SignOutResponse::fromJSON(JSON::object()); }, false},
    };
    for (const auto& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(c.decode()) << c.name;
        } else {
            EXPECT_THROW(c.decode(), DecodingError) << c.name;
        }
    }
}

TEST(AccountBodies, DecodedValuesAndRoundTrips) {
    auto list = DevicesResponse::fromJSON({{"devices", {registered()}}});
    // Ends the test on a wrong count, because the first entry is accessed next.
    ASSERT_EQ(list.devices.size(), 1u);
    const auto& entry = list.devices[0];
    EXPECT_EQ(entry.deviceID, device);
    EXPECT_EQ(entry.kind, DeviceKind::client);
    // The parentheses matter: this is 65 bytes of value 4, while braces would make two bytes, 65
    // and 4.
    EXPECT_EQ(entry.publicKey, Bytes(65, 4));
    EXPECT_EQ(entry.createdAt, created);
    EXPECT_FALSE(entry.lastSeenAt);
    EXPECT_EQ(RegisteredDevice::fromJSON(entry.toJSON()), entry);

    // `created` falls on a whole second, so the round trip does not depend on how finely fractions
    // are written.
    const CloudAuthorizationResponse authorization{true, created, 60};
    EXPECT_EQ(CloudAuthorizationResponse::fromJSON(authorization.toJSON()), authorization);
    const SignInResponse signIn{"acct", device, "tok"};
    EXPECT_EQ(SignInResponse::fromJSON(signIn.toJSON()), signIn);
}

TEST(AccountBodies, ErrorEnvelopeOnlyFromAnObjectWithATextCode) {
    struct Case {
        const char* body;
        // Two kinds of absence are kept apart. An object without a code, or with a code of null,
        // gives an envelope holding nullopt; a code that is not text, an array, an empty body or
        // HTML gives no envelope at all.
        std::optional<ErrorEnvelope> expected;
    };
    const Case cases[] = {
        {R"({"error":"device_owned","detail":[1,2]})", ErrorEnvelope{"device_owned"}},
        {R"({})", ErrorEnvelope{std::nullopt}},
        {R"({"error":null})", ErrorEnvelope{std::nullopt}},
        {R"({"error":5})", std::nullopt},
        {R"({"error":{"code":"x"}})", std::nullopt},
        {R"(["device_owned"])", std::nullopt},
        {"", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorEnvelope::decode(bytesOf(c.body)), c.expected) << c.body;
}

TEST(AccountBodies, TokensAreNeverPrinted) {
    // Both tokens contain "sekrit" and no other field does, so finding it in the printed text
    // means that a token was shown.
    const SignInResponse signIn{"acct", device, "sekrit-sign-in-token"};
    const SessionRefreshResponse refresh{"sekrit-refresh-token", created};
    EXPECT_EQ(::testing::PrintToString(signIn).find("sekrit"), std::string::npos);
    EXPECT_EQ(::testing::PrintToString(refresh).find("sekrit"), std::string::npos);
    // The account must still be printed; otherwise the checks above would also pass for a printer
    // that writes nothing.
    EXPECT_NE(::testing::PrintToString(signIn).find("acct"), std::string::npos);
}

}  // namespace
}  // namespace velto
