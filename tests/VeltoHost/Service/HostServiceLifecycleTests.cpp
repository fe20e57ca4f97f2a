// The service's life: binding on the saved port with its retries, stop with sessions that
// linger, system events, pairing removal and the paired-device list.
#include "HostServiceFixture.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/Pairing/RecoveringPairStore.h"

namespace velto::host::servicetest {
namespace {

const std::error_code inUse = std::make_error_code(std::errc::address_in_use);

// Runs start() to its end, letting every retry pause pass; gives the number of pauses.
int runStart(HostServiceTest& t, EngineLoop& main, ManualTaskSleeper& sleeper, const std::shared_ptr<HostService>& service) {
    std::atomic<bool> done{false};
    asio::co_spawn(main.executor(), service->start(), [&](std::exception_ptr) { done = true; });
    int pauses = 0;
    waitUntil([&] {
        if (sleeper.pendingCount(HostService::savedPortRetryDelay) > 0) {
            sleeper.advance(HostService::savedPortRetryDelay);
            ++pauses;
        }
        return done.load();
    });
    (void)t;
    return pauses;
}

// What the service tells of why nothing listens, in order.
struct StartReports {
    void attach(HostService::Dependencies& d) {
        d.reportStartWait = [this](std::optional<std::string> reason) {
            std::lock_guard guard(mutex);
            told.push_back(std::move(reason));
        };
    }
    std::vector<std::optional<std::string>> snapshot() {
        std::lock_guard guard(mutex);
        return told;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> told;
};

TEST_F(HostServiceTest, BindingOnTheSavedPort) {
    ListenerStart busy{std::nullopt, inUse};
    ListenerStart free{std::uint16_t(40001), {}};
    struct Case {
        const char* name;
        std::optional<std::int64_t> saved;
        std::deque<ListenerStart> script;
        std::vector<std::pair<std::uint16_t, bool>> listeners;  // port asked, fails when in use
        int pauses;
        std::optional<std::uint16_t> port;
        const char* logLine;
    };
    std::vector<std::pair<std::uint16_t, bool>> eightOnSaved(8, {5000, true});
    auto busyThenAny = eightOnSaved;
    busyThenAny.emplace_back(0, false);
    const std::vector<Case> cases = {
        {"no saved port", std::nullopt, {free}, {{0, false}}, 0, 40001, "listening on port 40001, advertised: false"},
        {"a saved port below 1024", 80, {free}, {{0, false}}, 0, 40001, nullptr},
        {"a saved port of 0", 0, {free}, {{0, false}}, 0, 40001, nullptr},
        {"a saved port above 65535", 70000, {free}, {{0, false}}, 0, 40001, nullptr},
        {"the saved port is free", 5000, {{5000, {}}}, {{5000, true}}, 0, 5000, nullptr},
        {"the saved port frees up on the third try", 5000, {busy, busy, {5000, {}}}, {{5000, true}, {5000, true}, {5000, true}},
         2, 5000, nullptr},
        {"the saved port stays busy", 5000, {busy, busy, busy, busy, busy, busy, busy, busy, free}, busyThenAny, 7, 40001,
         "saved LAN port 5000 stayed busy; requesting an available port"},
        {"any port failing is not retried", std::nullopt, {busy}, {{0, false}}, 0, std::nullopt,
         "listener failed to start: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopService();
        {
            std::lock_guard guard(logMutex);
            logLines.clear();
        }
        *portStore = InMemoryLANPortStore(c.saved);
        {
            std::lock_guard guard(listenerMutex);
            script = c.script;
            started.clear();
        }
        makeService();
        EXPECT_EQ(runStart(*this, mainThread, sleeper, service), c.pauses);
        std::vector<std::pair<std::uint16_t, bool>> asked;
        for (auto& l : startedListeners()) asked.emplace_back(l.port, l.failsWhenPortInUse);
        EXPECT_EQ(asked, c.listeners);
        EXPECT_EQ(onMain([&] { return service->port(); }), c.port);
        EXPECT_EQ(onMain([&] { return service->isListening(); }), c.port.has_value());
        EXPECT_FALSE(onMain([&] { return service->isStarting(); }));
        EXPECT_EQ(onMain([&] { return service->listener() != nullptr; }), c.port.has_value());
        if (c.port) {
            EXPECT_EQ(portStore->preferredPort(), std::optional<std::int64_t>(*c.port));
            EXPECT_TRUE(systemEvents->isStarted());
        } else {
            EXPECT_EQ(portStore->preferredPort(), c.saved);
        }
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine));
        }
    }
}

TEST_F(HostServiceTest, StartTwiceBindsOnce) {
    makeService();
    runStart(*this, mainThread, sleeper, service);
    runStart(*this, mainThread, sleeper, service);
    EXPECT_EQ(startedListeners().size(), 1u);
}

TEST_F(HostServiceTest, StopDuringARetryPauseMakesNoFurtherListener) {
    *portStore = InMemoryLANPortStore(5000);
    script.assign(20, ListenerStart{std::nullopt, inUse});
    makeService();
    std::atomic<bool> startDone{false};
    asio::co_spawn(mainThread.executor(), service->start(), [&](std::exception_ptr) { startDone = true; });
    ASSERT_TRUE(sleeper.waitForSleep(HostService::savedPortRetryDelay));
    EXPECT_TRUE(mainThread.await(service->stop()));
    sleeper.advance(HostService::savedPortRetryDelay);
    ASSERT_TRUE(waitUntil([&] { return startDone.load(); }));
    EXPECT_EQ(startedListeners().size(), 1u);
    EXPECT_FALSE(onMain([&] { return service->listener() != nullptr; }));
    EXPECT_FALSE(onMain([&] { return service->isStarting(); }));
    EXPECT_FALSE(systemEvents->isStarted());
}

// Whatever else keeps the signer from being read, the start ends with a reason the user reads,
// and so does a listener that cannot start.
TEST_F(HostServiceTest, AStartThatCannotListenSaysWhy) {
    struct BrokenStore final : KeyStore {
        std::optional<Bytes> load() override { std::rethrow_exception(failure()); }
        void save(ByteView) override { std::rethrow_exception(failure()); }
        void remove() override {}
        std::function<std::exception_ptr()> failure;
    };
    struct Case {
        const char* name;
        std::function<std::exception_ptr()> keyFailure;  // none: the key is read
        std::deque<ListenerStart> script;
        const char* logLine;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"an unreadable store", [] { return std::make_exception_ptr(std::runtime_error("store broken")); }, {},
         "host identity unavailable, not listening: store broken", HostService::keyringUnreadable},
        // Nothing to wait on: given up, in plain words.
        {"a keyring without a default collection",
         [] { return std::make_exception_ptr(KeychainError(KeychainError::noDefaultKeychain)); }, {},
         "host identity unavailable, not listening: The keyring has no default collection",
         HostService::keyringUnreadable},
        {"a listener that cannot start", {}, {{std::nullopt, inUse}}, "listener failed to start: ",
         HostService::listenerFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopService();
        {
            std::lock_guard guard(listenerMutex);
            script = c.script;
            started.clear();
        }
        StartReports reports;
        makeService([&](HostService::Dependencies& d) {
            if (c.keyFailure) {
                auto store = std::make_shared<BrokenStore>();
                store->failure = c.keyFailure;
                d.keyStore = store;
            }
            reports.attach(d);
        });
        runStart(*this, mainThread, sleeper, service);
        EXPECT_FALSE(onMain([&] { return service->isListening(); }));
        EXPECT_FALSE(onMain([&] { return service->isStarting(); }));
        EXPECT_EQ(startedListeners().empty(), c.keyFailure != nullptr);
        EXPECT_TRUE(logged(c.logLine));
        EXPECT_EQ(reports.snapshot(), (std::vector<std::optional<std::string>>{std::string(c.reason)}));
    }
}

// A keyring that stays locked, or is not there at all, until the test changes it, and the waits
// for its unlock and for it to run.
struct LockedKeyring final : KeyStore, KeyStoreUnlockWaiting {
    explicit LockedKeyring(asio::any_io_executor main) : main(std::move(main)) {}
    void check() const {
        if (absent) throw KeychainError(KeychainError::notAvailable);
        if (locked) throw KeychainError(KeychainError::interactionNotAllowed);
    }
    // Without a default collection nothing is found and nothing can be added.
    void checkAdding() const {
        check();
        if (noDefault) throw KeychainError(KeychainError::noDefaultKeychain);
    }
    std::optional<Bytes> load() override {
        check();
        return stored.load();
    }
    void save(ByteView bytes) override {
        checkAdding();
        stored.save(bytes);
    }
    void remove() override {
        check();
        stored.remove();
    }
    asio::awaitable<void> untilUnlocked() override { return waitCounted(waits); }
    asio::awaitable<void> untilServiceRuns() override { return waitCounted(serviceWaits); }
    asio::awaitable<void> untilDefaultCollection() override { return waitCounted(collectionWaits); }
    // Waits until `stop()`, counting the wait.
    asio::awaitable<void> waitCounted(std::atomic<int>& count) {
        ++count;
        timer = std::make_shared<asio::steady_timer>(main, std::chrono::hours(1));
        boost::system::error_code ignored;
        auto waiting = timer;
        co_await waiting->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void stop() override {
        asio::post(main, [this] {
            if (timer) timer->cancel();
        });
    }
    // Unlocking tells the waiter, as the Secret Service's signal does.
    void unlock() {
        locked = false;
        stop();
    }

    asio::any_io_executor main;
    std::atomic<bool> locked{true};
    std::atomic<bool> absent{false};
    std::atomic<int> waits{0};
    std::atomic<int> serviceWaits{0};
    std::atomic<bool> noDefault{false};
    std::atomic<int> collectionWaits{0};
    std::shared_ptr<asio::steady_timer> timer;  // main thread only
    InMemoryKeyStore stored;
};

// A service whose key store is `keyring`, told of its unlocks and of a store that starts.
class HostServiceKeyringTest : public HostServiceTest {
protected:
    // Starts the service; `done` turns true once its start() returned.
    void startOnKeyring() {
        makeService([&](HostService::Dependencies& d) {
            d.keyStore = keyring;
            d.keyStoreUnlock = keyring;
            reports.attach(d);
        });
        asio::co_spawn(mainThread.executor(), service->start(), [this](std::exception_ptr) { done = true; });
    }

    std::shared_ptr<LockedKeyring> keyring = std::make_shared<LockedKeyring>(mainThread.executor());
    StartReports reports;
    std::atomic<bool> done{false};
};

TEST_F(HostServiceKeyringTest, ALockedKeyringAtStartIsWaitedForAndItsKeyKept) {
    keyring->locked = false;
    const auto original = DeviceIdentity::load(*keyring, true)->publicKey();
    keyring->locked = true;
    startOnKeyring();
    ASSERT_TRUE(waitUntil([&] { return keyring->waits.load() == 1; }));
    EXPECT_TRUE(logged("host identity waits for the keyring to be unlocked"));
    EXPECT_FALSE(logged("host identity unavailable"));
    EXPECT_TRUE(startedListeners().empty());

    // Woken while still locked (another collection changed): it waits again, says nothing new.
    keyring->stop();
    ASSERT_TRUE(waitUntil([&] { return keyring->waits.load() == 2; }));
    keyring->unlock();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(startedListeners().size(), 1u);
    EXPECT_TRUE(onMain([&] { return service->isListening(); }));
    EXPECT_EQ(onMain([&] { return service->hostSigner()->publicKey(); }), original);
    EXPECT_EQ(reports.snapshot(),
              (std::vector<std::optional<std::string>>{std::string(HostService::keyringLockedWait), std::nullopt}));
}

// No Secret Service at start: the start says so and waits for one; a keyring daemon started
// later is used, first waited for while it is locked, then read.
TEST_F(HostServiceKeyringTest, WithoutASecretServiceTheStartWaitsForOneAndUsesItOnceItRuns) {
    keyring->absent = true;
    startOnKeyring();
    ASSERT_TRUE(waitUntil([&] { return keyring->serviceWaits.load() == 1; }));
    EXPECT_TRUE(logged("host identity waits for a Secret Service on the session bus"));
    EXPECT_FALSE(logged("host identity unavailable"));
    EXPECT_TRUE(startedListeners().empty());

    // A keyring daemon starts with its keyring locked: the reason changes, the wait goes on.
    keyring->absent = false;
    keyring->stop();
    ASSERT_TRUE(waitUntil([&] { return keyring->waits.load() == 1; }));
    EXPECT_TRUE(startedListeners().empty());
    keyring->unlock();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(onMain([&] { return service->isListening(); }));
    EXPECT_EQ(reports.snapshot(), (std::vector<std::optional<std::string>>{std::string(HostService::secretServiceMissingWait),
                                                                 std::string(HostService::keyringLockedWait),
                                                                 std::nullopt}));
}

// A keyring with no default collection has nowhere to keep a new device key: the start says what
// to do and waits; once the user makes or chooses one, the key is made there and the host listens.
TEST_F(HostServiceKeyringTest, WithoutADefaultKeyringTheStartSaysWhatToDoAndListensOnceThereIsOne) {
    keyring->locked = false;
    keyring->noDefault = true;
    startOnKeyring();
    ASSERT_TRUE(waitUntil([&] { return keyring->collectionWaits.load() == 1; }));
    EXPECT_TRUE(logged("host identity waits for a default keyring"));
    EXPECT_FALSE(logged("host identity unavailable"));
    EXPECT_TRUE(startedListeners().empty());

    // Woken with still none (another change of the keyring): it waits again, says nothing new.
    keyring->stop();
    ASSERT_TRUE(waitUntil([&] { return keyring->collectionWaits.load() == 2; }));
    EXPECT_FALSE(keyring->stored.load());
    keyring->noDefault = false;
    keyring->stop();
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(onMain([&] { return service->isListening(); }));
    ASSERT_TRUE(keyring->stored.load());
    EXPECT_EQ(onMain([&] { return service->hostSigner()->publicKey(); }),
              DeviceIdentity::load(keyring->stored, false)->publicKey());
    EXPECT_EQ(reports.snapshot(),
              (std::vector<std::optional<std::string>>{std::string(HostService::keyringNoDefaultWait), std::nullopt}));
}

TEST_F(HostServiceKeyringTest, StopWhileWaitingForTheKeyringEndsTheStartWithoutListening) {
    startOnKeyring();
    ASSERT_TRUE(waitUntil([&] { return keyring->waits.load() == 1; }));
    EXPECT_TRUE(mainThread.await(service->stop()));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(startedListeners().empty());
    EXPECT_FALSE(onMain([&] { return service->isListening(); }));
}

// Quit waits for every session's teardown, however long it takes, up to a hard cap; past the cap
// it says so, and the session still removes itself once it lets go.
TEST_F(HostServiceTest, StopWaitsForEverySessionsTeardownUpToItsCap) {
    for (bool reachesCap : {false, true}) {
        SCOPED_TRACE(reachesCap ? "past the cap" : "teardown ends");
        makeService();
        runStart(*this, mainThread, sleeper, service);
        auto lingering = channel({.stallClose = true});
        admit(lingering);
        admit(channel());
        ASSERT_EQ(sessionCount(), 2u);

        auto stopped = std::make_shared<std::atomic<int>>(-1);
        asio::co_spawn(mainThread.executor(), service->stop(),
                       [stopped](std::exception_ptr, bool ended) { *stopped = ended ? 1 : 0; });
        // The well-behaved session ends; the other hangs in its close.
        ASSERT_TRUE(waitUntil([&] { return sessionCount() == 1u && lingering->closes() > 0; }));
        ASSERT_TRUE(sleeper.waitForSleep(HostService::teardownCap));
        sleeper.advance(HostService::teardownCap - 1ms);
        EXPECT_FALSE(waitUntil([&] { return stopped->load() >= 0; }, 50ms));
        if (reachesCap) {
            sleeper.advance(1ms);
            ASSERT_TRUE(waitUntil([&] { return stopped->load() >= 0; }));
            EXPECT_EQ(stopped->load(), 0);
            EXPECT_EQ(sessionCount(), 1u);
            lingering->releaseClose();
        } else {
            lingering->releaseClose();
            ASSERT_TRUE(waitUntil([&] { return stopped->load() >= 0; }));
            EXPECT_EQ(stopped->load(), 1);
        }
        EXPECT_FALSE(onMain([&] { return service->isListening(); }));
        EXPECT_EQ(onMain([&] { return service->port(); }), std::nullopt);
        EXPECT_FALSE(systemEvents->isStarted());
        EXPECT_TRUE(waitUntil([&] { return sessionCount() == 0u; }));
    }
}

TEST_F(HostServiceTest, StopWithNothingToWaitForReturnsAtOnce) {
    makeService();
    auto before = onMain([&] { return service->generation(); });
    EXPECT_TRUE(mainThread.await(service->stop()));
    EXPECT_EQ(onMain([&] { return service->generation(); }), before + 1);
    EXPECT_EQ(sleeper.pendingCount(HostService::teardownCap), 0u);
}

TEST_F(HostServiceTest, SystemEventsReachEverySessionBeforeTheSystemGoesOn) {
    makeService();
    runStart(*this, mainThread, sleeper, service);
    admit(channel());
    admit(channel());
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> watch = hold;
    systemEvents->emit(HostSystemEvent::willSleep, SystemEventCompletion(std::move(hold)));
    EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

// A removal forgets the device only once every stopped session has ended: one still ending
// could write it back. Past the cap it keeps the pairing and says to try again.
TEST_F(HostServiceTest, RemovingAPairingStopsEverySessionAndForgetsOnlyThatDevice) {
    auto device = [](const char* name) {
        SoftwareDeviceSigner key;
        return PairedDevice{DeviceID(key.publicKey()), name, key.publicKey(), AuthorizationTier::full, PairingDate::now()};
    };
    auto kept = device("kept");
    auto removed = device("removed");
    for (bool reachesCap : {false, true}) {
        SCOPED_TRACE(reachesCap ? "past the cap" : "sessions end");
        pairStore->upsert(kept);
        pairStore->upsert(removed);
        makeService();
        auto first = channel();
        auto lingering = channel({.stallClose = true});
        admit(first);
        admit(lingering);

        auto removalDone = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(mainThread.executor(), service->removePairing(removed.deviceID),
                       [removalDone](std::exception_ptr) { *removalDone = true; });
        ASSERT_TRUE(waitUntil([&] { return first->bye() == "emergency_stop" && lingering->bye() == "emergency_stop"; }));
        // While it waits, new channels are closed and a second removal returns at once.
        ASSERT_TRUE(sleeper.waitForSleep(HostService::teardownCap));
        EXPECT_TRUE(onMain([&] { return service->removingPairing(); }));
        auto during = channel();
        admit(during);
        ASSERT_TRUE(waitUntil([&] { return during->closes() > 0; }));
        EXPECT_EQ(during->bye(), std::nullopt);
        awaitOnMain(service->removePairing(kept.deviceID));
        EXPECT_TRUE(pairStore->device(kept.deviceID).has_value());

        // The lingering session has not ended yet: the device stays.
        EXPECT_TRUE(pairStore->device(removed.deviceID).has_value());
        if (reachesCap) {
            sleeper.advance(HostService::teardownCap);
            ASSERT_TRUE(waitUntil([&] { return removalDone->load(); }));
            EXPECT_TRUE(pairStore->device(removed.deviceID).has_value());
            EXPECT_EQ(onMain([&] { return service->pairingError(); }),
                      std::optional<std::string>("Pairing could not be removed. Try again."));
            lingering->releaseClose();
        } else {
            lingering->releaseClose();
            ASSERT_TRUE(waitUntil([&] { return removalDone->load(); }));
            EXPECT_FALSE(pairStore->device(removed.deviceID).has_value());
            EXPECT_EQ(onMain([&] { return service->pairedDevices(); }), std::vector<PairedDevice>{kept});
            EXPECT_EQ(onMain([&] { return service->pairingError(); }), std::nullopt);
        }
        EXPECT_FALSE(onMain([&] { return service->removingPairing(); }));
        EXPECT_TRUE(waitUntil([&] { return sessionCount() == 0u; }));
    }
}

TEST_F(HostServiceTest, PairStoreFailuresSetTheErrorLine) {
    struct FailingStore final : PairStore {
        std::optional<PairedDevice> device(const DeviceID&) override { return std::nullopt; }
        void upsert(const PairedDevice&) override {}
        void remove(const DeviceID&) override { throw std::runtime_error("disk full"); }
        std::vector<PairedDevice> all() override { throw std::runtime_error("unreadable"); }
    };
    makeService([](HostService::Dependencies& d) { d.pairStore = std::make_shared<FailingStore>(); });
    onMain([&] {
        service->reloadPairedDevices();
        return true;
    });
    EXPECT_EQ(onMain([&] { return service->pairingError(); }), "Paired devices could not be read. Try again.");
    SoftwareDeviceSigner key;
    awaitOnMain(service->removePairing(DeviceID(key.publicKey())));
    EXPECT_EQ(onMain([&] { return service->pairingError(); }), "Pairing could not be removed. Try again.");
    EXPECT_FALSE(onMain([&] { return service->removingPairing(); }));
}

// A list with a folder in its place is said once, with the file and the cause, when it is first
// read (at start), not at every look at the menu; the menu learns why, and nothing is moved.
TEST_F(HostServiceTest, AListThatCannotBeReadIsLoggedOnceWithItsFileAndCause) {
    velto::testing::TemporaryFolder temp;
    auto file = temp.path() / "paired-devices.json";
    std::filesystem::create_directory(file);
    makeService([&](HostService::Dependencies& d) { d.pairStore = std::make_shared<RecoveringPairStore>(file); });
    for (int i = 0; i < 3; ++i) {
        onMain([&] {
            service->reloadPairedDevices();
            return true;
        });
    }
    auto why = onMain([&] { return service->pairedDevicesUnreadable(); });
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(file.string()), std::string::npos) << *why;
    EXPECT_NE(why->find("Is a directory"), std::string::npos) << *why;
    EXPECT_EQ(onMain([&] { return service->pairingsUnsaveable(); }), why);
    std::size_t said = 0;
    {
        std::lock_guard guard(logMutex);
        for (const auto& line : logLines) said += line.find("paired devices cannot be read: " + *why) != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(HostServiceTest, SessionActionsSkipSessionsThatAreNotConnected) {
    makeService();
    // Any action with no live session returns at once; with sessions still saying hello,
    // nothing qualifies either.
    awaitOnMain(service->sendClipboardToSessions());
    admit(channel());
    awaitOnMain(service->sendClipboardToSessions());
    awaitOnMain(service->shareFolderWithSessions());
    awaitOnMain(service->restoreSharedFolders());
    awaitOnMain(service->revealReceivedFiles());
    EXPECT_EQ(sessionCount(), 1u);
}

}  // namespace
}  // namespace velto::host::servicetest
