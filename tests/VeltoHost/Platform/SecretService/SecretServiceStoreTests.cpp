/*
 * Checks two stores for secrets, one that keeps a single item per service and account and one that
 * spans a current and a legacy keychain, against a keychain held in memory. Each test builds its
 * own FakeKeychain, hands it to a store, and then judges the store by what it returns or throws,
 * by the items left behind and by the calls it made. Refusals are produced by locking the keychain
 * or by replacing its answer function, and statusOf turns a thrown KeychainError into a status
 * that can be compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"
#include "VeltoHost/Platform/SecretService/SecretServicePasswordStore.h"

namespace velto::host {
namespace {

// A keychain in memory with both attribute sets; any call can be told to answer a status.
// Locked, it answers as the Secret Service does for a locked default collection: every call
// fails with interactionNotAllowed, found or not, and nothing changes.
class FakeKeychain final : public PasswordKeychainOperations {
public:
    bool locked = false;
    using Key = std::tuple<std::string, std::string, bool>;  // service, account, data protection
    std::map<Key, std::optional<Bytes>> items;               // nullopt: an item without data
    std::vector<std::string> calls;                          // "update current", "remove legacy", ...
    // Asked with the call's name, such as "add current", before the items are touched. A status
    // returned here becomes the call's result and leaves the items as they are; nullopt lets the
    // call run.
    std::function<std::optional<std::int32_t>(const std::string& call)> answer = [](const std::string&) {
        return std::nullopt;
    };
    std::vector<KeychainItem> added;

    KeychainCopyResult copyMatching(const KeychainQuery& query) override {
        if (auto forced = record("copy", query.useDataProtectionKeychain)) return {*forced, std::nullopt};
        // An item without data is still found, so the result is then success with no value, which
        // is distinct from itemNotFound.
        for (auto& [key, value] : items) {
            if (matches(query, key)) return {KeychainError::success, value};
        }
        return {KeychainError::itemNotFound, std::nullopt};
    }
    std::int32_t update(const KeychainQuery& query, ByteView valueData) override {
        if (auto forced = record("update", query.useDataProtectionKeychain)) return *forced;
        bool found = false;
        // Writes to every matching item, not just the first, and never creates one; itemNotFound
        // is what lets a store go on to add.
        for (auto& [key, value] : items) {
            if (matches(query, key)) value = Bytes(valueData.begin(), valueData.end()), found = true;
        }
        return found ? KeychainError::success : KeychainError::itemNotFound;
    }
    std::int32_t add(const KeychainItem& item) override {
        if (auto forced = record("add", item.useDataProtectionKeychain)) return *forced;
        Key key{item.service, item.account, item.useDataProtectionKeychain.value_or(false)};
        if (items.contains(key)) return KeychainError::duplicateItem;
        items[key] = item.valueData;
        added.push_back(item);
        return KeychainError::success;
    }
    std::int32_t remove(const KeychainQuery& query) override {
        if (auto forced = record("remove", query.useDataProtectionKeychain)) return *forced;
        auto erased = std::erase_if(items, [&](const auto& entry) { return matches(query, entry.first); });
        return erased ? KeychainError::success : KeychainError::itemNotFound;
    }

private:
    // An absent account matches any account, while an absent data protection flag counts as false.
    // A query for "svc" with neither matches {"svc", "a", false} but not {"svc", "a", true}.
    static bool matches(const KeychainQuery& query, const Key& key) {
        return std::get<0>(key) == query.service && (!query.account || std::get<1>(key) == *query.account) &&
               std::get<2>(key) == query.useDataProtectionKeychain.value_or(false);
    }
    // The name is noted before anything can refuse, so calls also lists failed attempts. A lock
    // wins over answer.
    std::optional<std::int32_t> record(const std::string& call, std::optional<bool> dataProtection) {
        std::string name = call + (dataProtection.value_or(false) ? " current" : " legacy");
        calls.push_back(name);
        if (locked) return KeychainError::interactionNotAllowed;
        return answer(name);
    }
};

// Gives success when nothing is thrown; an exception of another type passes through and fails the
// test.
std::int32_t statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KeychainError& error) {
        return error.status();
    }
    return KeychainError::success;
}

TEST(SecretServiceKeyStore, KeepsOneItemPerServiceAndAccount) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServiceKeyStore store("dev.velto.host", "device-key", keychain);
    SecretServiceKeyStore other("dev.velto.host", "cloud-session", keychain);
    EXPECT_FALSE(store.load());
    EXPECT_NO_THROW(store.remove());

    // The first save finds nothing to update and adds; the second updates in place, so added holds
    // one entry although save ran twice.
    store.save(bytesOf("A"));
    store.save(bytesOf("B"));
    EXPECT_EQ(store.load(), bytesOf("B"));
    EXPECT_EQ(keychain->items.size(), 1u);
    ASSERT_EQ(keychain->added.size(), 1u);
    EXPECT_EQ(keychain->added[0].accessibility, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    EXPECT_FALSE(keychain->added[0].useDataProtectionKeychain);
    EXPECT_FALSE(other.load());

    // An empty value is still a stored value: load must give an empty Bytes, not the nullopt that
    // stands for no item.
    other.save(Bytes{});
    ASSERT_TRUE(other.load());
    EXPECT_TRUE(other.load()->empty());
    store.remove();
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(other.load());
}

// Adding never replaces: a stored value stays and the add is refused; a new item carries the
// label the user reads, while the item is found by service and account alone.
TEST(SecretServiceKeyStore, AddingKeepsWhatIsStoredAndCarriesTheLabel) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServiceKeyStore store("dev.velto.host", "device-key", keychain, "Morrowglint Host device key");
    store.add(bytesOf("first"));
    EXPECT_EQ(statusOf([&] { store.add(bytesOf("second")); }), KeychainError::duplicateItem);
    EXPECT_EQ(store.load(), bytesOf("first"));
    ASSERT_EQ(keychain->added.size(), 1u);
    EXPECT_EQ(keychain->added[0].label, "Morrowglint Host device key");
    EXPECT_EQ(keychain->added[0].service, "dev.velto.host");
    EXPECT_EQ(keychain->added[0].account, "device-key");
    EXPECT_EQ(SecretServiceKeyStore("dev.velto.host", "device-key", keychain).load(), bytesOf("first"));
}

TEST(SecretServiceKeyStore, PassesStatusesOn) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServiceKeyStore store("s", "a", keychain);
    // The item exists but has no data, so load must report decode rather than treat the item as
    // missing.
    keychain->items[{"s", "a", false}] = std::nullopt;
    EXPECT_EQ(statusOf([&] { store.load(); }), KeychainError::decode);

    struct Case {
        const char* failingCall;
        std::function<void()> call;
        std::vector<std::string> expectedCalls;
    };
    // With no items, save's update finds nothing, which is what brings the third case to its add.
    // A refusal of the update itself ends the save at once, since adding is meant for a missing
    // item.
    keychain->items.clear();
    std::vector<Case> cases = {
        {"copy legacy", [&] { store.load(); }, {"copy legacy"}},
        {"update legacy", [&] { store.save(bytesOf("x")); }, {"update legacy"}},  // nothing added
        {"add legacy", [&] { store.save(bytesOf("x")); }, {"update legacy", "add legacy"}},
        {"remove legacy", [&] { store.remove(); }, {"remove legacy"}},
    };
    for (const auto& c : cases) {
        keychain->calls.clear();
        keychain->answer = [&](const std::string& call) -> std::optional<std::int32_t> {
            return call == c.failingCall ? std::optional(KeychainError::interactionNotAllowed) : std::nullopt;
        };
        EXPECT_EQ(statusOf(c.call), KeychainError::interactionNotAllowed) << c.failingCall;
        EXPECT_EQ(keychain->calls, c.expectedCalls) << c.failingCall;
    }
}

// If a refused read were taken for a missing key, a new device key would be made and the device
// would lose its identity. The key read after unlocking must therefore equal the first one.
TEST(SecretServiceKeyStore, LockedKeychainNeverLetsTheDeviceKeyBeReplaced) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServiceKeyStore store("dev.velto.host", "device-key", keychain);
    const DeviceID original(DeviceIdentity::load(store, true)->publicKey());
    const auto stored = keychain->items;

    keychain->locked = true;
    keychain->calls.clear();
    EXPECT_EQ(statusOf([&] { DeviceIdentity::load(store, true); }), KeychainError::interactionNotAllowed);
    // Only the read: no new key is made or saved.
    EXPECT_EQ(keychain->calls, std::vector<std::string>{"copy legacy"});
    EXPECT_EQ(statusOf([&] { store.save(bytesOf("x")); }), KeychainError::interactionNotAllowed);
    EXPECT_EQ(statusOf([&] { store.remove(); }), KeychainError::interactionNotAllowed);
    EXPECT_EQ(keychain->items, stored);

    keychain->locked = false;
    EXPECT_EQ(DeviceID(DeviceIdentity::load(store, true)->publicKey()), original);
}

// The old item lies in the legacy keychain (false in the key), and load finds it there. A save
// writes the value to the current one (true) and removes the legacy copy, so one item remains.
TEST(SecretServicePasswordStore, MovesLegacySecretsOnSave) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServicePasswordStore store("svc", keychain);
    keychain->items[{"svc", "token", false}] = bytesOf("old");
    EXPECT_EQ(store.load("token"), bytesOf("old"));
    EXPECT_FALSE(store.load("nobody"));

    store.save(bytesOf("new"), "token");
    EXPECT_FALSE(keychain->items.contains({"svc", "token", false}));
    EXPECT_EQ((keychain->items[{"svc", "token", true}]), bytesOf("new"));
    EXPECT_EQ(store.load("token"), bytesOf("new"));
    ASSERT_EQ(keychain->added.size(), 1u);
    EXPECT_EQ(keychain->added[0].accessibility, KeychainAccessibility::whenUnlockedThisDeviceOnly);

    store.save(bytesOf("newer"), "token");
    EXPECT_EQ(keychain->items.size(), 1u);
    EXPECT_EQ(store.load("token"), bytesOf("newer"));
}

TEST(SecretServicePasswordStore, DeletesAcrossBothKeychains) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServicePasswordStore store("svc", keychain);
    EXPECT_NO_THROW(store.remove("nobody"));
    keychain->items[{"svc", "a", true}] = bytesOf("1");
    keychain->items[{"svc", "b", false}] = bytesOf("2");
    // These two share the accounts "a" and "b" with the items above, so they would be lost if
    // deleteAll did not limit itself to its own service.
    keychain->items[{"other", "a", true}] = bytesOf("3");
    keychain->items[{"other", "b", false}] = bytesOf("4");
    store.deleteAll();
    EXPECT_EQ(keychain->items.size(), 2u);
    EXPECT_TRUE(keychain->items.contains({"other", "a", true}));
    EXPECT_TRUE(keychain->items.contains({"other", "b", false}));

    // A failing current delete leaves the legacy item alone.
    keychain->items[{"svc", "a", false}] = bytesOf("5");
    keychain->answer = [](const std::string& call) -> std::optional<std::int32_t> {
        return call == "remove current" ? std::optional(KeychainError::interactionNotAllowed) : std::nullopt;
    };
    EXPECT_EQ(statusOf([&] { store.remove("a"); }), KeychainError::interactionNotAllowed);
    EXPECT_TRUE(keychain->items.contains({"svc", "a", false}));
}

TEST(SecretServicePasswordStore, DuplicateAddUpdatesOnceAndLegacyCleanupNeverFailsASave) {
    auto keychain = std::make_shared<FakeKeychain>();
    SecretServicePasswordStore store("svc", keychain);
    int updates = 0;
    keychain->answer = [&](const std::string& call) -> std::optional<std::int32_t> {
        // Plays another writer storing the item between this save's update and its add: the first
        // update finds nothing, the add meets a duplicate, and the second update reaches the
        // stored item and overwrites it. The counter moves only on "update current", because &&
        // stops at any other name.
        if (call == "update current" && updates++ == 0) return KeychainError::itemNotFound;
        if (call == "add current") return KeychainError::duplicateItem;
        // The value is already in the current keychain by then, so a failed removal of the old
        // copy must not make the save throw.
        if (call == "remove legacy") return KeychainError::interactionNotAllowed;
        return std::nullopt;
    };
    keychain->items[{"svc", "a", true}] = bytesOf("raced in");
    EXPECT_NO_THROW(store.save(bytesOf("mine"), "a"));
    EXPECT_EQ(keychain->calls,
              (std::vector<std::string>{"update current", "add current", "update current", "remove legacy"}));
    EXPECT_EQ((keychain->items[{"svc", "a", true}]), bytesOf("mine"));

    // A status other than itemNotFound from the first update is passed on at once, without trying
    // to add.
    keychain->answer = [](const std::string& call) -> std::optional<std::int32_t> {
        return call == "update current" ? std::optional(KeychainError::notAvailable) : std::nullopt;
    };
    keychain->calls.clear();
    EXPECT_EQ(statusOf([&] { store.save(bytesOf("x"), "a"); }), KeychainError::notAvailable);
    EXPECT_EQ(keychain->calls, std::vector<std::string>{"update current"});
}

}  // namespace
}  // namespace velto::host
