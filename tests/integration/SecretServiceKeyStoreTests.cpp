/*
 * Tests the host's key, session and password stores against a real Secret Service keyring on the
 * session bus. The fixture gives each test a random service name, and the tests read the keyring
 * back both through the stores and through libsecret itself, so that the number of items and their
 * labels are checked apart from the code under test. Races between processes are made with a group
 * of spawned probes that are held at a pipe, let go together and compared by the identity each
 * prints. Without a session bus the tests are skipped.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VeltoCore/Cloud/SessionTokenStore.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"
#include "VeltoHost/Platform/SecretService/SecretServicePasswordStore.h"
#include "VeltoHost/Platform/SecretService/LibsecretPasswordOperations.h"

// POSIX leaves this declaration to the program. It must stand outside the namespaces, or it would
// name another variable than the C library's.
extern char** environ;

namespace velto::host {
namespace {

// Device-key probes (the host's own loading, in processes of their own), started together: each
// waits until its standard input closes, and all inputs close at once.
class ProbeGroup {
public:
    // Changes to one probe's environment: a value, or none to leave the variable out.
    using Environment = std::map<std::string, std::optional<std::string>>;

    // Probe i takes environments[i], and a probe past the end of the list runs with this process's
    // environment unchanged. A failure returns early and leaves fewer probes than asked for, so
    // callers check started() before run().
    ProbeGroup(const std::string& service, int count, const std::vector<Environment>& environments = {}) {
        for (int i = 0; i < count; ++i) {
            const Environment changes = i < int(environments.size()) ? environments[i] : Environment{};
            std::vector<std::string> entries;
            // Every name in the changes is left out of the copy, with or without a new value, so a
            // replaced variable cannot appear twice and one mapped to none stays absent.
            for (char** e = environ; *e; ++e) {
                std::string entry = *e;
                if (!changes.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
            }
            for (const auto& [name, value] : changes) {
                if (value) entries.push_back(name + "=" + *value);
            }
            // The pointers are taken only once the entries are complete: a later push_back could
            // move the strings and leave these dangling. The list ends with a null pointer, as
            // posix_spawn expects.
            std::vector<char*> envp;
            for (auto& entry : entries) envp.push_back(entry.data());
            envp.push_back(nullptr);
            int in[2], out[2];
            // Close-on-exec keeps these ends out of the probes started later. If the second probe
            // inherited the write end of the first one's gate, closing it here would not end the
            // first one's input. The dup2 actions below give the child copies on 0 and 1 that do
            // survive the exec.
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            std::string program = VELTO_DEVICE_KEY_PROBE;
            std::string argument = service;
            char* argv[] = {program.data(), argument.data(), nullptr};
            pid_t pid = 0;
            int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
            posix_spawn_file_actions_destroy(&actions);
            close(in[0]);
            // The parent must drop its copy of the write end, or the read loop in run() would
            // never see the end of the output.
            close(out[1]);
            if (failed) {
                close(in[1]);
                close(out[0]);
                return;
            }
            probes_.push_back({pid, in[1], out[0]});
        }
    }
    // The gate closes before the wait, since a probe still waiting for its input to end would
    // otherwise never exit. After run() the fields hold -1, -1 and 0, so nothing is closed or
    // waited for twice.
    ~ProbeGroup() {
        for (auto& probe : probes_) {
            if (probe.gate >= 0) close(probe.gate);
            if (probe.output >= 0) close(probe.output);
            if (probe.pid > 0) waitpid(probe.pid, nullptr, 0);
        }
    }
    bool started(int count) const { return static_cast<int>(probes_.size()) == count; }

    // Lets them all go, and gives what each printed (empty for one that failed).
    std::vector<std::string> run() {
        // A loop of its own, before any reading: closing and reading probe by probe would let the
        // first finish before the second starts, and there would be no race.
        for (auto& probe : probes_) close(std::exchange(probe.gate, -1));
        std::vector<std::string> printed;
        for (auto& probe : probes_) {
            std::string text;
            char buffer[256];
            // Output is read to its end before the wait, because a probe blocked on a full pipe
            // could not exit.
            for (ssize_t n; (n = read(probe.output, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
            close(std::exchange(probe.output, -1));
            int status = 0;
            waitpid(std::exchange(probe.pid, 0), &status, 0);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            // A probe that exits with 0 but prints nothing also gives an empty string, so callers
            // count it as failed too.
            printed.push_back(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string());
        }
        return printed;
    }

private:
    struct Probe {
        pid_t pid;
        int gate;
        int output;
    };
    // Kept in starting order, which is also the order of the strings run() returns.
    std::vector<Probe> probes_;
};

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "no session bus: scripts/test starts one with an unlocked gnome-keyring";
        }
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped, and there is then no bus to
        // reach a keyring through.
        if (IsSkipped()) return;
        SecretServicePasswordStore(service).deleteAll();
        SecretServiceKeyStore(service, "device-key").remove();
        SecretServiceKeyStore(service, "cloud-session").remove();
    }

    // Items of our schema for this service, counted by libsecret directly.
    static int itemCount(const std::string& service) {
        GError* error = nullptr;
        // The table is made without free functions, so it only borrows its strings: they must
        // outlive it, and the casts from const are harmless because nothing is written through
        // them.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("dev.velto.Keychain"));
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        GList* items = secrets ? secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr,
                                                            &error)
                               : nullptr;
        // An error gives -1, which no expected count equals, so a failed search cannot pass for an
        // empty keyring.
        int count = error ? -1 : static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        if (secrets) g_object_unref(secrets);
        if (error) g_error_free(error);
        g_hash_table_unref(attributes);
        return count;
    }

    // The items of one service and account, found by those attributes alone (as the user's
    // keyring application sees them, whatever their schema).
    static std::vector<SecretItem*> itemsOf(const std::string& service, const std::string& account) {
        GError* error = nullptr;
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        GList* found = secrets ? secret_service_search_sync(secrets, nullptr, attributes,
                                                            SECRET_SEARCH_ALL,
                                                            nullptr, &error)
                               : nullptr;
        // The message is evaluated only when the expectation fails, so a null error is not
        // dereferenced here.
        EXPECT_FALSE(error) << error->message;
        std::vector<SecretItem*> items;
        // The list's references pass to the vector, so only the list nodes are freed below. The
        // caller must hand the vector to release().
        for (GList* node = found; node; node = node->next) items.push_back(static_cast<SecretItem*>(node->data));
        g_list_free(found);
        if (secrets) g_object_unref(secrets);
        if (error) g_error_free(error);
        g_hash_table_unref(attributes);
        return items;
    }
    static void release(std::vector<SecretItem*>& items) {
        for (auto* item : items) g_object_unref(item);
        items.clear();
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

    // An empty value is still a stored item: load() must tell it apart from no item at all.
    other.save(Bytes{});
    ASSERT_TRUE(other.load());
    EXPECT_TRUE(other.load()->empty());
    EXPECT_EQ(itemCount(service), 2);

    store.remove();
    EXPECT_FALSE(store.load());
    // Removing one account must leave the other account of the same service in place.
    EXPECT_TRUE(other.load());
    other.remove();
    EXPECT_EQ(itemCount(service), 0);
}

TEST_F(SecretServiceTest, DeviceIdentityLoadsTheSameKeyTwice) {
    SecretServiceKeyStore store(service, "device-key");
    auto first = DeviceIdentity::load(store, true);
    auto stored = store.load();
    ASSERT_TRUE(stored);
    // One tag byte followed by the 32 bytes of the raw key.
    EXPECT_EQ(stored->size(), 33u);
    EXPECT_EQ(stored->front(), DeviceIdentity::softwareKeyTag);

    SecretServiceKeyStore again(service, "device-key");
    auto second = DeviceIdentity::load(again, true);
    EXPECT_EQ(DeviceID(second->publicKey()), DeviceID(first->publicKey()));
    EXPECT_EQ(again.load(), stored);
}

// Two processes of the user that find no device key at the same moment both sign as the one key
// the keyring keeps, and the keyring holds one item. Each round lets two start at once on a
// service with nothing stored: in one environment, and in two that differ as a process of the
// desktop session's and one started from a login shell do (no XDG_RUNTIME_DIR, another cache
// folder). VELTO_KEYRING_RACE_ROUNDS runs more rounds by hand.
TEST_F(SecretServiceTest, TwoProcessesMakingTheDeviceKeyAtOnceShareOneIdentity) {
    const char* asked = std::getenv("VELTO_KEYRING_RACE_ROUNDS");
    const int rounds = asked ? std::atoi(asked) : 20;
    const auto folder = std::filesystem::temp_directory_path() / ("velto-keyring-race-" + UUID::random().uuidString());
    std::filesystem::create_directories(folder / "run");
    std::filesystem::create_directories(folder / "cache");
    // A runtime directory is meant to be open to its owner alone, so the made-up one gets the same
    // mode.
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    struct Row {
        const char* name;
        std::vector<ProbeGroup::Environment> environments;
    };
    const std::vector<Row> rows{
        {"one environment", {}},
        {"the desktop session's and a login shell's",
         {{{"XDG_RUNTIME_DIR", (folder / "run").string()}},
          {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", (folder / "cache").string()}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int twoIdentities = 0, failedProbes = 0, notOneItem = 0;
        for (int round = 0; round < rounds; ++round) {
            // Each round needs a service with no key yet, such as the test's own name followed by
            // ".0", ".1" and so on.
            const std::string roundService = service + "." + std::to_string(round);
            ProbeGroup probes(roundService, 2, row.environments);
            ASSERT_TRUE(probes.started(2));
            auto printed = probes.run();
            // The set folds equal identities together: two probes printing A give size 1, and A
            // and B give size 2. An empty string means a failed probe, and such a round counts
            // only as failed, not also as two identities.
            std::set<std::string> identities(printed.begin(), printed.end());
            if (identities.contains("")) {
                ++failedProbes;
            } else if (identities.size() != 1) {
                ++twoIdentities;
            }
            auto items = itemsOf(roundService, "device-key");
            if (items.size() != 1) ++notOneItem;
            release(items);
            SecretServiceKeyStore store(roundService, "device-key");
            if (!identities.contains("") && identities.size() == 1) {
                EXPECT_EQ(DeviceID(DeviceIdentity::load(store, true)->publicKey()).rawValue(), *identities.begin())
                    << "a later start signs as the same device";
            }
            // The second row uses the same round names again, so a key left here would spoil its
            // start from nothing. TearDown does not reach these either, as it clears only the
            // plain service name.
            store.remove();
        }
        EXPECT_EQ(twoIdentities, 0) << "rounds with two identities, of " << rounds;
        EXPECT_EQ(notOneItem, 0) << "rounds whose keyring held other than one device key, of " << rounds;
        EXPECT_EQ(failedProbes, 0) << "rounds with a process that could not load the key, of " << rounds;
    }
    std::filesystem::remove_all(folder);
}

// What the user sees in their keyring's application is the product's name for the item; the
// host finds it again by service and account alone. An item made before items had their own
// label gets it when next read; a label the user chose stays.
TEST_F(SecretServiceTest, ItemsCarryTheirLabelAndAreFoundByServiceAndAccount) {
    auto labelOf = [&](const char* account) {
        auto items = itemsOf(service, account);
        // Anything but exactly one item gives a text such as "(2 items)", so a comparison with a
        // label fails and shows the count.
        std::string label = items.size() == 1 ? "" : "(" + std::to_string(items.size()) + " items)";
        if (items.size() == 1) {
            // libsecret returns a copy of the label that the caller must free.
            gchar* shown = secret_item_get_label(items[0]);
            label = shown;
            g_free(shown);
        }
        release(items);
        return label;
    };
    SecretServiceKeyStore device(service, "device-key", "Morrowglint Host device key");
    const DeviceID identity(DeviceIdentity::load(device, true)->publicKey());
    EXPECT_EQ(labelOf("device-key"), "Morrowglint Host device key");
    // A store built without a label must reach the same key, which shows that the label plays no
    // part in the lookup.
    EXPECT_EQ(DeviceID(DeviceIdentity::load(*std::make_unique<SecretServiceKeyStore>(service, "device-key"), true)
                           ->publicKey()),
              identity);

    // Saved without a label, the item is named after its service and account. The load through the
    // labelled store below is what renames it.
    SecretServiceKeyStore(service, "cloud-session").save(bytesOf("{}"));
    EXPECT_EQ(labelOf("cloud-session"), service + " (cloud-session)");
    SecretServiceKeyStore session(service, "cloud-session", "Morrowglint Host cloud sign-in");
    EXPECT_EQ(session.load(), bytesOf("{}"));
    EXPECT_EQ(labelOf("cloud-session"), "Morrowglint Host cloud sign-in");

    auto items = itemsOf(service, "cloud-session");
    ASSERT_EQ(items.size(), 1u);
    // The label is changed behind the store's back, as a keyring application would do it. The next
    // load may replace only the default label, not this one.
    ASSERT_TRUE(secret_item_set_label_sync(items[0], "Named by me", nullptr, nullptr));
    release(items);
    EXPECT_EQ(session.load(), bytesOf("{}"));
    EXPECT_EQ(labelOf("cloud-session"), "Named by me");
}

// Two device keys already in the keyring (left by an earlier race): every process signs as the
// same one, the one made first, and neither is removed.
TEST_F(SecretServiceTest, OfTwoStoredDeviceKeysEveryProcessUsesTheOldestAndBothStay) {
    SecretServiceKeyStore store(service, "device-key");
    const DeviceID first(DeviceIdentity::load(store, true)->publicKey());
    // A second item beside it, as a process without the shared lock could make.
    SoftwareDeviceSigner second;
    // The same layout as a key the host stores: the tag byte, then the raw key. The item has to be
    // loadable, or the probes could pass over it for being malformed and not for being newer.
    Bytes blob{DeviceIdentity::softwareKeyTag};
    auto raw = second.rawRepresentation();
    blob.insert(blob.end(), raw.begin(), raw.end());
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_TRUE(secrets);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("device-key"));
    g_hash_table_insert(attributes, const_cast<char*>("keychain"), const_cast<char*>("file"));
    // The length is given explicitly because key bytes may contain zeros, which would cut short a
    // value read as a C string.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob.data()), gssize(blob.size()),
                                          "application/octet-stream");
    SecretCollection* collection =
        secret_collection_for_alias_sync(secrets, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    // Created without the replace flag, so the first key stays beside it. The attributes carry no
    // schema name, which is why this test counts with itemsOf() and not with itemCount().
    SecretItem* made = secret_item_create_sync(collection, nullptr, attributes, "second device key", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    ASSERT_TRUE(made) << (error ? error->message : "");
    g_object_unref(made);
    g_object_unref(collection);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);

    auto items = itemsOf(service, "device-key");
    ASSERT_EQ(items.size(), 2u);
    release(items);
    ProbeGroup probes(service, 3);
    ASSERT_TRUE(probes.started(3));
    // All three must print the first key's identity; a probe that failed would give an empty
    // string and break the comparison.
    EXPECT_EQ(probes.run(), std::vector<std::string>(3, first.rawValue()));
    EXPECT_EQ(DeviceID(DeviceIdentity::load(store, true)->publicKey()), first);
    items = itemsOf(service, "device-key");
    EXPECT_EQ(items.size(), 2u) << "no key is removed";
    release(items);
}

TEST_F(SecretServiceTest, AccountSessionRoundTripsAndACorruptItemIsLeftAsItIs) {
    auto item = std::make_shared<SecretServiceKeyStore>(service, "cloud-session");
    SessionTokenStore sessions(item);
    EXPECT_FALSE(sessions.load());

    const StoredSession session{"acct-1", *DeviceID::make("0123456789abcdef0123456789abcdef"), "token-1",
                                *parseRFC3339Date("2026-03-01T08:30:00Z")};
    sessions.save(session);
    // Read through a new store object, so the session must come from the keyring and not from
    // anything the first object holds.
    EXPECT_EQ(SessionTokenStore(std::make_shared<SecretServiceKeyStore>(service, "cloud-session")).load(), session);
    auto renewed = session;
    renewed.expiresAt += std::chrono::hours(24);
    sessions.save(renewed);
    EXPECT_EQ(sessions.load(), renewed);
    EXPECT_EQ(itemCount(service), 1);

    // JSON cut off after a key. Loading must throw instead of reporting no session, and must leave
    // the bytes alone; clear() below still removes such an item.
    item->save(bytesOf("{\"accountID\":"));
    EXPECT_THROW(sessions.load(), DecodingError);
    EXPECT_EQ(item->load(), bytesOf("{\"accountID\":"));

    sessions.clear();
    EXPECT_FALSE(sessions.load());
    EXPECT_EQ(itemCount(service), 0);
}

TEST_F(SecretServiceTest, PasswordStoreMovesLegacyItems) {
    LibsecretPasswordOperations operations;
    // The false in these items and in the query below selects the legacy form. Adding the same
    // account twice is refused, not overwritten.
    ASSERT_EQ(operations.add(KeychainItem{service, "token", false, bytesOf("old")}), KeychainError::success);
    EXPECT_EQ(operations.add(KeychainItem{service, "token", false, bytesOf("again")}), KeychainError::duplicateItem);

    SecretServicePasswordStore store(service);
    EXPECT_EQ(store.load("token"), bytesOf("old"));
    EXPECT_FALSE(store.load("nobody"));
    store.save(bytesOf("new"), "token");
    // Saving has moved the password: the legacy query finds nothing, while the store still returns
    // the new value.
    EXPECT_EQ(operations.copyMatching(KeychainQuery{service, "token", false, true}).status, KeychainError::itemNotFound);
    EXPECT_EQ(store.load("token"), bytesOf("new"));
    store.save(bytesOf("newer"), "token");
    EXPECT_EQ(itemCount(service), 1);

    // One moved item and one legacy item are now present, and deleteAll() has to remove both
    // kinds. Removing an account that is already gone is not an error.
    ASSERT_EQ(operations.add(KeychainItem{service, "other", false, bytesOf("x")}), KeychainError::success);
    store.deleteAll();
    EXPECT_EQ(itemCount(service), 0);
    EXPECT_NO_THROW(store.remove("token"));
}

}  // namespace
}  // namespace velto::host
