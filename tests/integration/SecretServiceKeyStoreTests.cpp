#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>

#include "VeltoCore/Cloud/SessionTokenStore.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"
#include "VeltoHost/Platform/SecretService/SecretServicePasswordStore.h"
#include "VeltoHost/Platform/SecretService/LibsecretPasswordOperations.h"

namespace velto::host {
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "no session bus: scripts/test starts one with an unlocked gnome-keyring";
        }
    }
    void TearDown() override {
        if (IsSkipped()) return;
        SecretServicePasswordStore(service).deleteAll();
        SecretServiceKeyStore(service, "device-key").remove();
        SecretServiceKeyStore(service, "cloud-session").remove();
    }

    // Items of our schema for this service, counted by libsecret directly.
    static int itemCount(const std::string& service) {
        GError* error = nullptr;
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("dev.velto.Keychain"));
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        GList* items = secrets ? secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr,
                                                            &error)
                               : nullptr;
        int count = error ? -1 : static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        if (secrets) g_object_unref(secrets);
        if (error) g_error_free(error);
        g_hash_table_unref(attributes);
        return count;
    }

    // A service of its own per run, so earlier runs leave nothing to see.
    std::string service = "dev.velto.test." + UUID::random().uuidString();
};

TEST_F(SecretServiceTest, KeyStoreStoresOverwritesAndDeletes) {
    SecretServiceKeyStore store(service, "device-key");
    SecretServiceKeyStore other(service, "cloud-session");
    EXPECT_FALSE(store.load());
    EXPECT_NO_THROW(store.remove());

    store.save(bytesOf("first"));
    EXPECT_EQ(store.load(), bytesOf("first"));
    store.save(bytesOf("second"));
    EXPECT_EQ(store.load(), bytesOf("second"));
    EXPECT_EQ(itemCount(service), 1);
    EXPECT_FALSE(other.load());

    other.save(Bytes{});
    ASSERT_TRUE(other.load());
    EXPECT_TRUE(other.load()->empty());
    EXPECT_EQ(itemCount(service), 2);

    store.remove();
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(other.load());
    other.remove();
    EXPECT_EQ(itemCount(service), 0);
}

TEST_F(SecretServiceTest, DeviceIdentityLoadsTheSameKeyTwice) {
    SecretServiceKeyStore store(service, "device-key");
    auto first = DeviceIdentity::load(store, true);
    auto stored = store.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 33u);
    EXPECT_EQ(stored->front(), DeviceIdentity::softwareKeyTag);

    SecretServiceKeyStore again(service, "device-key");
    auto second = DeviceIdentity::load(again, true);
    EXPECT_EQ(DeviceID(second->publicKey()), DeviceID(first->publicKey()));
    EXPECT_EQ(again.load(), stored);
}

TEST_F(SecretServiceTest, AccountSessionRoundTripsAndACorruptItemIsLeftAsItIs) {
    auto item = std::make_shared<SecretServiceKeyStore>(service, "cloud-session");
    SessionTokenStore sessions(item);
    EXPECT_FALSE(sessions.load());

    const StoredSession session{"acct-1", *DeviceID::make("0123456789abcdef0123456789abcdef"), "token-1",
                                *parseRFC3339Date("2026-03-01T08:30:00Z")};
    sessions.save(session);
    EXPECT_EQ(SessionTokenStore(std::make_shared<SecretServiceKeyStore>(service, "cloud-session")).load(), session);
    auto renewed = session;
    renewed.expiresAt += std::chrono::hours(24);
    sessions.save(renewed);
    EXPECT_EQ(sessions.load(), renewed);
    EXPECT_EQ(itemCount(service), 1);

    item->save(bytesOf("{\"accountID\":"));
    EXPECT_THROW(sessions.load(), DecodingError);
    EXPECT_EQ(item->load(), bytesOf("{\"accountID\":"));

    sessions.clear();
    EXPECT_FALSE(sessions.load());
    EXPECT_EQ(itemCount(service), 0);
}

TEST_F(SecretServiceTest, PasswordStoreMovesLegacyItems) {
    LibsecretPasswordOperations operations;
    ASSERT_EQ(operations.add(KeychainItem{service, "token", false, bytesOf("old")}), KeychainError::success);
    EXPECT_EQ(operations.add(KeychainItem{service, "token", false, bytesOf("again")}), KeychainError::duplicateItem);

    SecretServicePasswordStore store(service);
    EXPECT_EQ(store.load("token"), bytesOf("old"));
    EXPECT_FALSE(store.load("nobody"));
    store.save(bytesOf("new"), "token");
    EXPECT_EQ(operations.copyMatching(KeychainQuery{service, "token", false, true}).status, KeychainError::itemNotFound);
    EXPECT_EQ(store.load("token"), bytesOf("new"));
    store.save(bytesOf("newer"), "token");
    EXPECT_EQ(itemCount(service), 1);

    ASSERT_EQ(operations.add(KeychainItem{service, "other", false, bytesOf("x")}), KeychainError::success);
    store.deleteAll();
    EXPECT_EQ(itemCount(service), 0);
    EXPECT_NO_THROW(store.remove("token"));
}

}  // namespace
}  // namespace velto::host
