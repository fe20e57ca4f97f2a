/*
 * Proves that the stores built on the secret service report a status instead of raising a prompt
 * when the login keyring is locked or no default collection exists. The fixtures skip unless the
 * session bus is the one their environment variable names. The locked cases unlock with the known
 * password, store entries, lock again, run the operations under test, then unlock once more to
 * compare what is left. Meanwhile PromptWatch listens on a second connection, and its answer
 * covers calls sent earlier on the shared session connection, so the order of calls matters.
 */
#include <gtest/gtest.h>

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "VeltoCore/Cloud/SessionTokenStore.h"
#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"
#include "VeltoHost/Platform/SecretService/SecretServicePasswordStore.h"
#include "VeltoHost/Platform/SecretService/SecretServiceUnlockWatch.h"
#include "support/EngineLoop.h"

// These cases run against gnome-keyrings in unusual states that scripts/test starts on buses of
// their own (start_locked_secret_services); CTest runs them with that bus as the session bus.

namespace velto::host {
namespace {

constexpr const char* secretsName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* loginPath = "/org/freedesktop/secrets/collection/login";

// An unset or empty variable counts as no match, so on an ordinary desktop bus the cases skip
// rather than lock and unlock the keyring of the running session.
bool sessionBusIs(const char* variable) {
    const char* wanted = std::getenv(variable);
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return wanted && *wanted && session && std::string(wanted) == session;
}

// Only KeychainError becomes a status; a call that returns normally gives success. Any other
// exception passes through and fails the test, so it cannot be mistaken for an expected status.
std::int32_t statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KeychainError& error) {
        return error.status();
    }
    return KeychainError::success;
}

// Frees the GError on every way out of the scope. GLib wants the pointer null when its address is
// handed over, so one holder may serve a second call only if the first left no error, as in
// PromptWatch's constructor.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : ""; }
};

// The process's shared session connection: libsecret calls go over it too.
GDBusConnection* sessionConnection() {
    // Made on first use and kept for the life of the process. Messages on one connection keep
    // their order, which is what lets PromptWatch::seen() use a ping as an end marker.
    static GDBusConnection* const shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return shared;
}

// The caller owns the reply and must unref it. On failure, including a reply of another type than
// replyType, the test failure is recorded here and null comes back, so callers only have to guard
// against null. Floating parameters are consumed by the call.
GVariant* callSecrets(const char* path, const char* interface, const char* method, GVariant* parameters,
                      const char* replyType) {
    GErrorHolder error;
    GVariant* reply = g_dbus_connection_call_sync(sessionConnection(), secretsName, path, interface, method,
                                                  parameters, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error.error);
    EXPECT_TRUE(reply) << method << ": " << error.text();
    return reply;
}

bool loginLocked() {
    GVariant* reply =
        callSecrets(loginPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    // False here does not pass for "unlocked" unnoticed: callSecrets has already recorded a
    // failure.
    if (!reply) return false;
    GVariant* value = nullptr;
    // Unpacking "v" yields a new reference to the inner value, so both it and the reply need an
    // unref.
    g_variant_get(reply, "(v)", &value);
    bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

// The reply lists what was locked and a prompt path, and neither is looked at. Tests that depend
// on the lock confirm it with loginLocked().
void lockLogin() {
    GVariant* reply = callSecrets(servicePath, "org.freedesktop.Secret.Service", "Lock",
                                  g_variant_new("(@ao)", g_variant_new_objv(&loginPath, 1)), "(aoo)");
    if (reply) g_variant_unref(reply);
}

// Unlocks with the password as the desktop's login does, through gnome-keyring's own
// interface, so no prompt is needed.
void unlockLogin(const std::string& password) {
    GErrorHolder error;
    // The secret is encoded for an open session, so the session has to be negotiated before
    // secret_service_encode_dbus_secret. The unlock call then goes over the same shared connection
    // that libsecret opened the session on.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    // A failed ASSERT leaves only this helper, not the test that called it, which is why the first
    // test checks loginLocked() after unlocking.
    ASSERT_TRUE(service) << error.text();
    SecretValue* value = secret_value_new(password.data(), gssize(password.size()), "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service, value);
    secret_value_unref(value);
    GVariant* reply =
        callSecrets(servicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                    "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", loginPath, secret), "()");
    if (reply) g_variant_unref(reply);
    g_object_unref(service);
}

// Watches the bus for anything that would put a prompt or an unlock dialog in front of the
// user: prompt calls, unlock requests and collection creation.
class PromptWatch {
public:
    // Uses a connection of its own because a connection that has become a monitor can no longer
    // send calls. If any step fails, watching_ stays false and seen() returns a non-empty list, so
    // a test expecting silence cannot pass without a working monitor.
    PromptWatch() {
        GErrorHolder error;
        monitor_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.error);
        if (!monitor_) {
            ADD_FAILURE() << "monitor connection: " << error.text();
            return;
        }
        // Added before BecomeMonitor so that the first matching message already finds the filter
        // in place.
        g_dbus_connection_add_filter(monitor_, &PromptWatch::filter, this, nullptr);
        // The first three rules pick out the calls that must not happen. The last lets through the
        // marker ping of seen(), narrowed by path so that other pings are not counted. The closing
        // nullptr ends the array for "^as".
        const gchar* rules[] = {
            "type='method_call',interface='org.freedesktop.Secret.Prompt'",
            "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
            "type='method_call',interface='org.freedesktop.Secret.Service',member='CreateCollection'",
            "type='method_call',interface='org.freedesktop.DBus.Peer',member='Ping',path='/velto/promptwatch'",
            nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, &error.error);
        if (!reply) {
            ADD_FAILURE() << "BecomeMonitor: " << error.text();
            return;
        }
        g_variant_unref(reply);
        watching_ = true;
    }
    ~PromptWatch() {
        if (monitor_) {
            g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
            g_object_unref(monitor_);
        }
    }

    // What the monitor saw of the calls made so far on the session connection: a ping sent
    // after them arrives after them.
    std::vector<std::string> seen() {
        if (!watching_) return {"(no monitor)"};
        // The result is ignored on purpose: the monitor sees the request pass whether or not the
        // service knows this path.
        GVariant* reply = g_dbus_connection_call_sync(sessionConnection(), secretsName, "/velto/promptwatch",
                                                      "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        std::unique_lock lock(mutex_);
        // Counting instead of using a flag keeps repeated calls apart: the first call waits for
        // pings_ to reach 1, the second for 2, so an old ping cannot satisfy a later wait.
        const int ping = ++expectedPings_;
        // The wait releases the mutex, so the filter can record messages meanwhile. After 30
        // seconds a failure is recorded and the calls gathered so far are still returned.
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return pings_ >= ping; }))
            << "the monitor never saw the ping";
        return calls_;
    }

private:
    // GDBus runs filters on its worker thread, hence the lock around the lists and counters.
    // Returning the message hands it on for normal processing.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<PromptWatch*>(data);
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
            std::lock_guard lock(self->mutex_);
            if (member == "Ping") {
                ++self->pings_;
            } else {
                self->calls_.push_back(member);
            }
            self->changed_.notify_all();
        }
        return message;
    }

    GDBusConnection* monitor_ = nullptr;
    bool watching_ = false;
    // Guards calls_, pings_ and expectedPings_; watching_ is written only in the constructor.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    int pings_ = 0;
    int expectedPings_ = 0;
};

class LockedSecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sessionBusIs("VELTO_LOCKED_SECRETS_BUS") || !std::getenv("VELTO_LOCKED_KEYRING_PASSWORD")) {
            GTEST_SKIP() << "needs the locked gnome-keyring of scripts/test as the session bus";
        }
        password = std::getenv("VELTO_LOCKED_KEYRING_PASSWORD");
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when there is no password and the bus may be
        // someone's real session.
        if (IsSkipped()) return;
        // Removal fails on a locked collection, so the keyring is opened first. It is locked again
        // at the end because each test of this fixture starts by asserting that it is locked.
        unlockLogin(password);
        SecretServiceKeyStore(service, "device-key").remove();
        SecretServiceKeyStore(service, "cloud-session").remove();
        SecretServicePasswordStore(service).deleteAll();
        lockLogin();
    }

    std::string password;
    // A random name per test keeps its entries apart from those of other tests and earlier runs in
    // the same keyring.
    std::string service = "dev.velto.test." + UUID::random().uuidString();
};

TEST_F(LockedSecretServiceTest, FailsLockedWithoutPromptingAndKeepsTheDeviceKey) {
    // The daemon was started without unlocking its login keyring.
    ASSERT_TRUE(loginLocked());

    SecretServiceKeyStore store(service, "device-key");
    SecretServiceKeyStore empty(service, "cloud-session");
    SecretServicePasswordStore passwords(service);
    unlockLogin(password);
    ASSERT_FALSE(loginLocked());
    // Nothing is stored yet under the fresh service name, so this first load creates the key. Its
    // public key is the reference for the comparison after the final unlock.
    const DeviceID original(DeviceIdentity::load(store, true)->publicKey());
    passwords.save(bytesOf("token"), "account");
    lockLogin();
    ASSERT_TRUE(loginLocked());

    // Created after the setup, so what it reports comes from the cases below and not from storing
    // the entries.
    PromptWatch watch;
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // Every operation must give the same status, including reads. If a locked keyring were taken
    // for an empty one, loading the device identity would make a new key and the device would lose
    // its original identity.
    const std::vector<Case> cases = {
        {"load", [&] { store.load(); }},
        {"device identity", [&] { DeviceIdentity::load(store, true); }},
        {"save", [&] { store.save(bytesOf("replacement")); }},
        {"delete", [&] { store.remove(); }},
        // Nothing stored for this account: absence cannot be told while the collection is locked.
        {"load of an empty account", [&] { empty.load(); }},
        {"save to an empty account", [&] { empty.save(bytesOf("x")); }},
        {"delete of an empty account", [&] { empty.remove(); }},
        {"account session load", [&] { SessionTokenStore(std::make_shared<SecretServiceKeyStore>(service, "cloud-session")).load(); }},
        {"account session save",
         [&] {
             SessionTokenStore(std::make_shared<SecretServiceKeyStore>(service, "cloud-session"))
                 .save({"acct", original, "token", std::chrono::system_clock::now()});
         }},
        {"account session clear", [&] { SessionTokenStore(std::make_shared<SecretServiceKeyStore>(service, "cloud-session")).clear(); }},
        {"password load", [&] { passwords.load("account"); }},
        {"password save", [&] { passwords.save(bytesOf("other"), "account"); }},
        {"password delete", [&] { passwords.remove("account"); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusOf(c.call), KeychainError::interactionNotAllowed) << c.name;
    }
    // Asked after the whole loop, so the one ping follows the calls of all the cases.
    EXPECT_EQ(watch.seen(), std::vector<std::string>{});
    EXPECT_TRUE(loginLocked());

    // With the keyring open again, the contents show that the refused calls had no late effect:
    // the key is the original, the empty account is still empty, and the password is "token", not
    // "other".
    unlockLogin(password);
    EXPECT_EQ(DeviceID(DeviceIdentity::load(store, true)->publicKey()), original);
    EXPECT_FALSE(empty.load());
    EXPECT_EQ(passwords.load("account"), bytesOf("token"));
}

TEST_F(LockedSecretServiceTest, TheUnlockWatchWaitsWithoutPromptingAndWakesWhenTheKeyringIsUnlocked) {
    ASSERT_TRUE(loginLocked());
    SecretServiceKeyStore store(service, "device-key");
    unlockLogin(password);
    // Stored before locking, so the last line of the test can show that the same key is readable
    // after the wake.
    const DeviceID original(DeviceIdentity::load(store, true)->publicKey());
    lockLogin();

    EngineLoop main;
    auto watch = SecretServiceUnlockWatch::make(main.executor());
    EXPECT_TRUE(watch->defaultCollectionLocked());
    // The test thread blocks on this future while the coroutine runs on the loop. The completion
    // handler ignores the exception_ptr, so the future tells only that the coroutine ended; the
    // checks after it look at the state itself.
    std::promise<void> woke;
    auto wokeFuture = woke.get_future();
    boost::asio::co_spawn(main.executor(), watch->untilUnlocked(), [&](std::exception_ptr) { woke.set_value(); });
    // Still locked: nothing wakes it (it only reads the collection's state, never asks for it).
    EXPECT_EQ(wokeFuture.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_TRUE(loginLocked());

    // Unlocked as the desktop's login does it: the watch hears of it long before its slow look.
    unlockLogin(password);
    EXPECT_EQ(wokeFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(watch->defaultCollectionLocked());
    EXPECT_EQ(DeviceID(DeviceIdentity::load(store, true)->publicKey()), original);
}

// Has no TearDown because saves are expected to fail without a collection, which leaves nothing to
// remove.
class EmptySecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sessionBusIs("VELTO_EMPTY_SECRETS_BUS")) {
            GTEST_SKIP() << "needs the gnome-keyring without collections of scripts/test as the session bus";
        }
    }
    std::string service = "dev.velto.test." + UUID::random().uuidString();
};

TEST_F(EmptySecretServiceTest, SavingWithoutADefaultCollectionFailsTrulyAndCreatesNone) {
    SecretServiceKeyStore store(service, "device-key");
    PromptWatch watch;
    // Unlike in the locked keyring, absence is certain here, so loading gives an empty result and
    // removing succeeds. Saving needs a collection to write to and must fail, and so must loading
    // a device identity, which has to save the key it creates.
    EXPECT_FALSE(store.load());
    EXPECT_NO_THROW(store.remove());
    EXPECT_EQ(statusOf([&] { store.save(bytesOf("x")); }), KeychainError::noDefaultKeychain);
    EXPECT_EQ(statusOf([&] { DeviceIdentity::load(store, true); }), KeychainError::noDefaultKeychain);
    EXPECT_EQ(statusOf([&] { SecretServicePasswordStore(service).save(bytesOf("x"), "a"); }),
              KeychainError::noDefaultKeychain);
    EXPECT_EQ(watch.seen(), std::vector<std::string>{});

    // Asks the service directly, since a quiet monitor shows only that no creation was requested.
    // The path "/" is how the service says that an alias points to no collection.
    GVariant* alias = callSecrets(servicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                                  g_variant_new("(s)", "default"), "(o)");
    ASSERT_TRUE(alias);
    const char* path = nullptr;
    // "&o" borrows the string from the reply, so path is valid only until the unref below.
    g_variant_get(alias, "(&o)", &path);
    EXPECT_STREQ(path, "/");
    g_variant_unref(alias);
}

}  // namespace
}  // namespace velto::host
