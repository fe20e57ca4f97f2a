/*
 * Checks the stored form of a cloud session and the token store that keeps it in a key store.
 * Saving encodes the session to JSON bytes and loading decodes them again, so tests can plant raw
 * bytes in the in-memory key store to see how the token store handles them. Loading gives nothing
 * when no item is kept, and throws when an item cannot be decoded.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Cloud/SessionTokenStore.h"
#include "VeltoCore/Identity/InMemoryKeyStore.h"

namespace velto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A device ID has 32 lower-case hexadecimal digits; the rows below show that 31 digits or upper
// case are refused.
const std::string deviceText = "0123456789abcdef0123456789abcdef";
const SystemTime expiry = SystemTime(sys_days(2026y / March / 1).time_since_epoch() + 8h + 30min);

StoredSession session(SystemTime expiresAt = expiry) {
    return {"acct-1", *DeviceID::make(deviceText), "sekrit-token", expiresAt};
}

TEST(StoredSession, EncodesTheKeysInOrderWithAWholeSecondDate) {
    // The quarter second added to the expiry must not appear in the text.
    EXPECT_EQ(stringOf(session(expiry + 250ms).encoded()),
              R"({"accountID":"acct-1","deviceID":")" + deviceText +
                  R"(","sessionToken":"sekrit-token","expiresAt":"2026-03-01T08:30:00Z"})");
}

TEST(StoredSession, StoreLoadsWhatItSavedAndNothingElse) {
    auto keys = std::make_shared<InMemoryKeyStore>();
    SessionTokenStore store(keys);
    EXPECT_FALSE(store.load());
    // An item of zero bytes counts as no session, not as a decoding failure.
    keys->save(Bytes{});
    EXPECT_FALSE(store.load());

    store.save(session());
    EXPECT_EQ(store.load(), session());
    // At 1.5 s past the expiry, cutting gives 1 s while rounding up would give 2 s, so this tells
    // the two apart.
    store.save(session(expiry + 1500ms));
    EXPECT_EQ(store.load(), session(expiry + 1s));  // the fraction is dropped
    store.clear();
    EXPECT_FALSE(store.load());
}

TEST(StoredSession, KeptItemsThatLoadOrThrow) {
    const std::string device = R"("deviceID":")" + deviceText + R"(")";
    struct Case {
        std::string item;
        bool loads;
    };
    // Reading is more lenient than writing: fractional seconds and unknown keys are accepted. A
    // missing token, a malformed device ID, a date in another format or text that is not JSON
    // makes the whole load fail.
    const Case cases[] = {
        {R"({"accountID":"a",)" + device + R"(,"sessionToken":"t","expiresAt":"2026-03-01T08:30:00.123Z"})", true},
        {R"({"extra":[1],"accountID":"a",)" + device + R"(,"sessionToken":"t","expiresAt":"2026-03-01T08:30:00Z"})", true},
        {R"({"accountID":"a",)" + device + R"(,"expiresAt":"2026-03-01T08:30:00Z"})", false},
        {R"({"accountID":"a","deviceID":")" + deviceText.substr(1) + R"(","sessionToken":"t","expiresAt":"2026-03-01T08:30:00Z"})", false},
        {R"({"accountID":"a","deviceID":"0123456789ABCDEF0123456789ABCDEF","sessionToken":"t","expiresAt":"2026-03-01T08:30:00Z"})", false},
        {R"({"accountID":"a",)" + device + R"(,"sessionToken":"t","expiresAt":"March 1"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        auto keys = std::make_shared<InMemoryKeyStore>();
        keys->save(bytesOf(c.item));
        SessionTokenStore store(keys);
        if (c.loads) {
            EXPECT_NO_THROW(store.load()) << c.item;
        } else {
            EXPECT_THROW(store.load(), DecodingError) << c.item;
        }
        // The store reports and never repairs.
        EXPECT_EQ(keys->load(), bytesOf(c.item));
    }
}

TEST(StoredSession, TheTokenIsNeverPrintedNorInErrors) {
    const auto printed = ::testing::PrintToString(session());
    EXPECT_EQ(printed.find("sekrit"), std::string::npos) << printed;
    EXPECT_NE(printed.find("acct-1"), std::string::npos) << printed;
    auto keys = std::make_shared<InMemoryKeyStore>();
    // The device ID and the date are both unreadable, so decoding fails whichever is checked
    // first, with the token present in the input.
    keys->save(bytesOf(R"({"accountID":"a","deviceID":"x","sessionToken":"sekrit-token","expiresAt":"sekrit-date"})"));
    try {
        SessionTokenStore(keys).load();
        FAIL();
    } catch (const DecodingError& error) {
        // Searches for the full token and not just "sekrit", because the bad date also starts that
        // way and is not itself a secret.
        EXPECT_EQ(std::string(error.what()).find("sekrit-token"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace velto
