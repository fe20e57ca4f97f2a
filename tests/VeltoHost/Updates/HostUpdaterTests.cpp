#include "VeltoHost/Updates/HostUpdater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoCore/Cloud/RecordingHTTPTransport.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"
#include "VeltoHost/Updates/UpdateSettingsStore.h"
#include "VeltoHost/Updates/UpdateTestSupport.h"

namespace velto::host {
namespace {

namespace asio = boost::asio;

const std::string feedURL = "https://updates.morrowglint.dev/host/feed.json";
// The last path component is also the file name expected at the installer, and the full path is
// the key under which the transport answers.
const std::string packagePath = "/downloads/morrowglint-host_0.2.0_amd64.deb";
const std::string packageURL = "https://downloads.morrowglint.dev" + packagePath;

// Expected twice: in the error the delegate returns and in the text the driver shows after a
// refused check.
constexpr const char* sessionsLiveText = "Disconnect remote sessions before checking for updates.";

// 32 bytes: 31 zero bytes and a one.
const std::string oneByteKey = base64Encode([] {
    // Only the last byte is set, so a check that looked at the first bytes alone would take this
    // key for an all-zero one and fail the row that uses it.
    Bytes key(32, 0);
    key.back() = 1;
    return key;
}());

BuildInfoDictionary dictionary(const std::string& key) { return velto::testing::updateSettings(feedURL, key); }

TEST(HostUpdateConfigurationTest, OnlyACompleteAndSafeConfigurationIsAccepted) {
    // Each row changes one complete, accepted dictionary, so a refusal can come only from that
    // change.
    struct Row {
        std::string name;
        std::function<void(BuildInfoDictionary&)> change;
        bool accepted;
    };
    // Every byte is 7, so the 31 and 33 byte keys can fail for their length alone and not for
    // being zero.
    auto key = [](std::size_t length) { return base64Encode(Bytes(length, 7)); };
    const std::vector<Row> rows = {
        {"complete", [](auto&) {}, true},
        {"a key of 32 bytes with one not zero", [](auto& d) { d[updateinfo::publicEDKey] = oneByteKey; }, true},
        {"a key of 31 bytes", [&](auto& d) { d[updateinfo::publicEDKey] = key(31); }, false},
        {"a key of 33 bytes", [&](auto& d) { d[updateinfo::publicEDKey] = key(33); }, false},
        {"a key of 32 zero bytes", [](auto& d) { d[updateinfo::publicEDKey] = base64Encode(Bytes(32, 0)); }, false},
        {"a key with a line break",
         [&](auto& d) {
             // 32 bytes encode to 44 characters; the break goes in at index 20 and makes 45. A
             // decoder that skips line breaks would still find 32 good bytes, so the text itself
             // has to be refused.
             auto text = key(32);
             text.insert(20, "\n");
             d[updateinfo::publicEDKey] = text;
         },
         false},
        {"a key that is a Boolean", [](auto& d) { d[updateinfo::publicEDKey] = true; }, false},
        {"no key", [](auto& d) { d.erase(updateinfo::publicEDKey); }, false},
        {"a plain web feed", [](auto& d) { d[updateinfo::feedURL] = std::string("http://updates.morrowglint.dev/f"); }, false},
        {"a feed on the loopback name", [](auto& d) { d[updateinfo::feedURL] = std::string("https://localhost/feed"); }, false},
        {"no feed", [](auto& d) { d.erase(updateinfo::feedURL); }, false},
        {"signed feed false", [](auto& d) { d[updateinfo::requireSignedFeed] = false; }, false},
        {"signed feed missing", [](auto& d) { d.erase(updateinfo::requireSignedFeed); }, false},
        {"signed feed as text", [](auto& d) { d[updateinfo::requireSignedFeed] = std::string("YES"); }, false},
        {"verify before extraction false", [](auto& d) { d[updateinfo::verifyBeforeExtraction] = false; }, false},
        {"verify before extraction missing", [](auto& d) { d.erase(updateinfo::verifyBeforeExtraction); }, false},
        {"empty", [](auto& d) { d.clear(); }, false},
    };
    const std::string goodKey = key(32);
    for (const auto& row : rows) {
        // Built anew for each row, since the change erases or overwrites entries in place.
        auto entries = dictionary(goodKey);
        row.change(entries);
        auto configuration = HostUpdateConfiguration::make(entries);
        EXPECT_EQ(configuration.has_value(), row.accepted) << row.name;
        if (configuration) {
            EXPECT_EQ(configuration->feedURL.buffer(), feedURL) << row.name;
            // Reached only for accepted rows. std::get would throw on the row whose key is a
            // Boolean. The key is kept as its base64 text, not as decoded bytes.
            EXPECT_EQ(configuration->publicKey, std::get<std::string>(entries[updateinfo::publicEDKey])) << row.name;
        }
    }
}

class HostUpdaterTest : public ::testing::Test {
public:  // the table rows of a test set up the fixture themselves
    void SetUp() override {
        transport = std::make_shared<RecordingHTTPTransport>();
        installer = std::make_shared<RecordingSoftwareInstaller>();
        driver = std::make_shared<RecordingUpdateUserDriver>();
        settings = std::make_shared<InMemoryUpdateSettingsStore>();
        // Off, so that only the checks a test starts are run and counted.
        settings->setAutomaticChecks(false);
        serve("0.2.0", package);
    }

    // Serves a feed, its signature and the package as one matching set. The signature covers the
    // exact feed text sent, and feedSignature replaces it when given. Tests call this again to
    // change the offer and rely on the later answers taking the place of the earlier ones.
    void serve(const std::string& version, const Bytes& served, std::optional<Bytes> feedSignature = std::nullopt) {
        auto feed = velto::testing::feedDocument(key, version, served, packageURL);
        transport->respond("/host/feed.json", 200, bytesOf(feed));
        transport->respond("/host/feed.json.sig", 200, bytesOf(base64Encode(feedSignature.value_or(key.sign(bytesOf(feed))))));
        transport->respond(packagePath, 200, served);
    }

    // Copies the fixture's state as it is now: relaunch has to be set before this call to have an
    // effect. The driver and settings are shared, so changes to them still reach an updater
    // already made. With 0.1.0 as the current version, the default offer of 0.2.0 is newer and an
    // offer of 0.1.0 is not.
    std::unique_ptr<HostUpdater> makeUpdater(BuildInfoDictionary entries, bool testHost = false) {
        HostUpdateController::Dependencies d;
        d.currentVersion = *UpdateVersion::parse("0.1.0");
        d.transport = transport;
        d.installer = installer;
        d.userDriver = driver;
        d.settings = settings;
        // The fixture does not create this subfolder, which is why downloadFolderEmpty also
        // accepts a missing one.
        d.downloadFolder = downloads.path() / "Updates";
        d.mainExecutor = io.get_executor();
        d.relaunch = relaunch;
        return host.makeUpdater(entries, testHost, std::move(d), sleeper);
    }

    std::unique_ptr<HostUpdater> updater() { return makeUpdater(dictionary(key.publicKeyBase64())); }

    // Runs a coroutine to its end on this thread. An io_context that ran out of work stays stopped
    // until restart, so each round restarts it before polling. The 1000 rounds bound the wait:
    // work that sleeps on the manual sleeper would otherwise spin here forever, as nobody advances
    // the time.
    void drive(asio::awaitable<void> work) {
        auto done = asio::co_spawn(io, std::move(work), asio::use_future);
        for (int i = 0; i < 1000 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
            io.restart();
            io.poll();
        }
        // get() on an unfinished future would block for good, since only this thread polls io. The
        // assertion leaves drive alone, not the calling test. Once ready, get() also rethrows what
        // the coroutine threw.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        done.get();
    }

    // Needs an available updater, because controller() is null for one without settings or in a
    // test host.
    void check(HostUpdater& updater, bool userInitiated = true) { drive(updater.controller()->runCheck(userInitiated)); }

    std::vector<std::string> requestedPaths() {
        std::vector<std::string> paths;
        for (const auto& request : transport->requests()) paths.push_back(std::string(request.url->path()));
        return paths;
    }

    // is_empty reports false when the folder is missing, with the error put in ignored, so the
    // second test is what makes a missing folder count as empty.
    bool downloadFolderEmpty() {
        std::error_code ignored;
        return std::filesystem::is_empty(downloads.path() / "Updates", ignored) ||
               !std::filesystem::exists(downloads.path() / "Updates");
    }

    asio::io_context io;
    ManualTaskSleeper sleeper;
    velto::testing::TemporaryFolder downloads;
    // Generated per fixture. The same key signs what serve offers and gives updater() its public
    // half, which is why the default offer verifies.
    velto::testing::UpdateSigningKey key;
    Bytes package = bytesOf("a package of the new version");
    std::shared_ptr<RecordingHTTPTransport> transport;
    std::shared_ptr<RecordingSoftwareInstaller> installer;
    std::shared_ptr<RecordingUpdateUserDriver> driver;
    std::shared_ptr<InMemoryUpdateSettingsStore> settings;
    // Empty unless a test fills it, which stands for a host that cannot start itself again.
    std::function<bool()> relaunch;
    velto::testing::HostServiceFake host;
};

// Separates three outcomes: no feed and no key gives a quiet updater without a controller, a test
// host gives the same whatever its settings, and any other build with bad settings throws.
TEST_F(HostUpdaterTest, ABuildWithoutSettingsOrATestHostHasNoUpdaterAndABrokenBuildDoesNotStart) {
    auto withoutSettings = makeUpdater({{updateinfo::requireSignedFeed, true}, {updateinfo::verifyBeforeExtraction, true}});
    EXPECT_FALSE(withoutSettings->isAvailable());
    EXPECT_EQ(withoutSettings->controller(), nullptr);

    // The all-zero key is refused by the configuration, yet the test host below does not throw:
    // being a test host is decided first.
    auto broken = dictionary(base64Encode(Bytes(32, 0)));
    auto testHost = makeUpdater(broken, true);
    EXPECT_FALSE(testHost->isAvailable());
    EXPECT_EQ(testHost->controller(), nullptr);

    EXPECT_THROW(makeUpdater(broken), HostUpdateConfigurationError);
    auto plainFeed = dictionary(key.publicKeyBase64());
    plainFeed[updateinfo::feedURL] = std::string("http://updates.morrowglint.dev/host/feed.json");
    EXPECT_THROW(makeUpdater(plainFeed), HostUpdateConfigurationError);
}

TEST_F(HostUpdaterTest, AStartedUpdaterDownloadsNothingByItselfAndMirrorsTheAutomaticCheckSetting) {
    auto updater = this->updater();
    ASSERT_TRUE(updater->isAvailable());
    ASSERT_NE(updater->controller(), nullptr);
    EXPECT_FALSE(updater->controller()->automaticallyDownloadsUpdates());
    EXPECT_FALSE(updater->controller()->sendsSystemProfile());
    EXPECT_TRUE(updater->controller()->canCheckForUpdates());
    EXPECT_FALSE(updater->automaticChecksEnabled());

    // Counts notifications. Setting true a second time changes nothing, so the count has to stay
    // at 1.
    int told = 0;
    updater->addObserver([&] { ++told; });
    updater->setAutomaticChecksEnabled(true);
    EXPECT_TRUE(updater->automaticChecksEnabled());
    EXPECT_EQ(settings->automaticChecks(), true);
    EXPECT_EQ(told, 1);
    updater->setAutomaticChecksEnabled(true);
    EXPECT_EQ(told, 1);
}

TEST_F(HostUpdaterTest, DelegateSequences) {
    auto updater = this->updater();
    // Calls the delegate directly, without a check, to reach orders of calls that a normal run
    // would not produce.
    UpdaterDelegate& delegate = *updater;

    // Cancelling with nothing prepared calls nothing.
    delegate.userDidMakeChoice(UpdateChoice::skip);
    delegate.didAbortWithError("network");
    delegate.userDidCancelDownload();
    EXPECT_EQ(host.cancelled, 0);

    // Install chosen twice prepares once; an abort undoes it once.
    EXPECT_TRUE(delegate.userDidMakeChoice(UpdateChoice::install));
    // The fake would count a second preparation if asked, so a count of 1 shows that the updater
    // remembers it is prepared and answers true by itself.
    EXPECT_TRUE(delegate.userDidMakeChoice(UpdateChoice::install));
    EXPECT_EQ(host.prepared, 1);
    EXPECT_TRUE(updater->installationPrepared());
    delegate.didAbortWithError("network");
    delegate.didAbortWithError("network");
    // Three endings follow one preparation, but the first already cleared it, so the host is told
    // once.
    delegate.userDidMakeChoice(UpdateChoice::dismiss);
    EXPECT_EQ(host.cancelled, 1);
    EXPECT_FALSE(updater->installationPrepared());

    // A check while a session is live is refused with the error; allowed once it ended.
    host.sessionLive = true;
    EXPECT_EQ(delegate.mayPerformUpdateCheck(), (HostUpdateError{"VeltoHost.Updates", 1, sessionsLiveText}));
    // The fake refuses to prepare while a session is live, and that refusal comes back as the
    // answer to the choice. The count of 1 is from the earlier preparation.
    EXPECT_FALSE(delegate.userDidMakeChoice(UpdateChoice::install));
    EXPECT_EQ(host.prepared, 1);
    host.sessionLive = false;
    EXPECT_EQ(delegate.mayPerformUpdateCheck(), std::nullopt);
    EXPECT_TRUE(delegate.shouldRelaunchApplication());
}

TEST_F(HostUpdaterTest, APreparationThatNeitherEndsNorIsCancelledIsUndoneAfterTheTimeLimit) {
    auto updater = this->updater();
    ASSERT_TRUE(updater->userDidMakeChoice(UpdateChoice::install));
    // Work queued on io runs only in a poll, so one follows each choice and each advance, letting
    // the time limit's wait begin or its end take effect.
    io.poll();
    ASSERT_EQ(sleeper.pendingCount(HostUpdater::preparationTimeLimit), 1u);
    // One second short of the limit the host must still be closed; the next second completes it.
    sleeper.advance(HostUpdater::preparationTimeLimit - std::chrono::seconds(1));
    io.poll();
    EXPECT_TRUE(host.updatesInstalling);
    sleeper.advance(std::chrono::seconds(1));
    io.poll();
    EXPECT_FALSE(host.updatesInstalling);
    EXPECT_FALSE(updater->installationPrepared());
    EXPECT_EQ(host.cancelled, 1);

    // The limit of an earlier preparation never undoes a later one.
    ASSERT_TRUE(updater->userDidMakeChoice(UpdateChoice::install));
    updater->userDidCancelDownload();
    io.poll();
    // Ten minutes pass between the cancelled preparation and the new one. With a limit of L, the
    // later advance by L minus ten minutes brings the old one to exactly L and the new one only to
    // L minus ten. A leftover timer would therefore fire here and undo the wrong preparation.
    sleeper.advance(std::chrono::minutes(10));
    ASSERT_TRUE(updater->userDidMakeChoice(UpdateChoice::install));
    io.poll();
    sleeper.advance(HostUpdater::preparationTimeLimit - std::chrono::minutes(10));
    io.poll();
    EXPECT_TRUE(updater->installationPrepared());
    // One from the time limit above and one from the cancelled download.
    EXPECT_EQ(host.cancelled, 2);
}

TEST_F(HostUpdaterTest, AVerifiedUpdateIsHandedToTheInstallerAndAdmissionOpensAgain) {
    auto updater = this->updater();
    check(*updater);
    EXPECT_EQ(driver->asked, std::vector<std::string>{"0.2.0"});
    // The order matters: the feed and its signature come first, and the package is requested only
    // after the user chose to install.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/host/feed.json", "/host/feed.json.sig", packagePath}));
    auto handOffs = installer->handOffs();
    // Stops the test here if nothing was handed over, as the lines below index the first entry.
    ASSERT_EQ(handOffs.size(), 1u);
    EXPECT_EQ(handOffs[0].content, package);
    EXPECT_EQ(handOffs[0].path.filename(), "morrowglint-host_0.2.0_amd64.deb");
    EXPECT_TRUE(downloadFolderEmpty()) << "the package is removed once installed";
    EXPECT_EQ(driver->installed, std::vector<std::string>{"0.2.0"});
    EXPECT_TRUE(driver->errors.empty());
    // No relaunch here: the preparation ends with the installation.
    EXPECT_EQ(host.prepared, 1);
    EXPECT_EQ(host.cancelled, 1);
    EXPECT_FALSE(host.updatesInstalling);
}

TEST_F(HostUpdaterTest, WithARelaunchTheHostStaysClosedUntilItEnds) {
    int relaunched = 0;
    // Set before the updater is made, because makeUpdater copies it.
    relaunch = [&] {
        ++relaunched;
        return true;
    };
    auto updater = this->updater();
    check(*updater);
    EXPECT_EQ(relaunched, 1);
    EXPECT_TRUE(driver->installed.empty()) << "not told to restart by hand: it starts again by itself";
    // A true result means the process is about to end, so no cancel follows and no session can
    // begin in between.
    EXPECT_TRUE(host.updatesInstalling);
    EXPECT_EQ(host.cancelled, 0);
}

TEST_F(HostUpdaterTest, ARelaunchThatCannotHappenNowLeavesTheRestartToTheUserAndOpensAdmission) {
    // A false result is handled like having no relaunch at all: the driver reports the
    // installation and the preparation is undone.
    relaunch = [] { return false; };
    auto updater = this->updater();
    check(*updater);
    EXPECT_EQ(driver->installed, std::vector<std::string>{"0.2.0"});
    EXPECT_EQ(host.cancelled, 1);
    EXPECT_FALSE(host.updatesInstalling);
}

TEST_F(HostUpdaterTest, RefusedFeedsAndPackagesAreNeverOpenedOrInstalled) {
    using Row = velto::testing::RefusalRow<HostUpdaterTest>;
    const std::string feedPath = "/host/feed.json", signaturePath = "/host/feed.json.sig";
    // Each row replaces part of the good offer from SetUp. The last number is 0 where the feed is
    // refused before the user is asked, so nothing was prepared, and 1 where the refusal comes
    // after the choice to install and the preparation has to be undone.
    const std::vector<Row> rows = {
        {"a feed signed by another key",
         [](HostUpdaterTest& t) {
             // Feed, package and signature agree with each other; only the key differs from the
             // one in the build's settings.
             velto::testing::UpdateSigningKey other;
             auto feed = velto::testing::feedDocument(other, "0.2.0", t.package, packageURL);
             t.transport->respond("/host/feed.json", 200, bytesOf(feed));
             t.transport->respond("/host/feed.json.sig", 200, bytesOf(base64Encode(other.sign(bytesOf(feed)))));
         },
         {feedPath, signaturePath},
         "The update information is not signed by Morrowglint. No update was installed.",
         0},
        {"a document that is not even JSON, with a bad signature",
         [](HostUpdaterTest& t) {
             // The signature has the 64 bytes of an Ed25519 one but does not match. Getting the
             // signature error rather than a parsing error shows that the text is verified before
             // it is parsed.
             t.transport->respond("/host/feed.json", 200, bytesOf("{not json"));
             t.transport->respond("/host/feed.json.sig", 200, bytesOf(base64Encode(Bytes(64, 1))));
         },
         {feedPath, signaturePath},
         "The update information is not signed by Morrowglint. No update was installed.",
         0},
        {"a package with a bad signature",
         [](HostUpdaterTest& t) {
             auto feed = JSON::parse(velto::testing::feedDocument(t.key, "0.2.0", t.package, packageURL));
             // A genuine signature by the right key, but over other bytes. The changed feed is
             // signed again below so that it passes its own check and the failure comes from the
             // package.
             feed["packageSignature"] = base64Encode(t.key.sign(bytesOf("something else")));
             auto text = writeJSON(feed, JSONStyle::sortedKeys);
             t.transport->respond("/host/feed.json", 200, bytesOf(text));
             t.transport->respond("/host/feed.json.sig", 200, bytesOf(base64Encode(t.key.sign(bytesOf(text)))));
         },
         {feedPath, signaturePath, packagePath},
         "The downloaded update failed its check and was not installed.",
         1},
        {"a package whose digest differs",
         [](HostUpdaterTest& t) {
             t.serve("0.2.0", t.package);
             auto other = t.package;
             // Flips the lowest bit of the first byte, turning 'a' into a backquote. The length
             // still matches the feed, so only the contents can give it away.
             other[0] ^= 1;
             t.transport->respond(packagePath, 200, other);
         },
         {feedPath, signaturePath, packagePath},
         "The downloaded update failed its check and was not installed.",
         1},
        {"a package cut short",
         [](HostUpdaterTest& t) {
             t.serve("0.2.0", t.package);
             // Drops the last byte: 27 arrive where the feed promises 28.
             t.transport->respond(packagePath, 200, Bytes(t.package.begin(), t.package.end() - 1));
         },
         {feedPath, signaturePath, packagePath},
         "The downloaded update failed its check and was not installed.",
         1},
        {"a package that is not found",
         [](HostUpdaterTest& t) { t.transport->respond(packagePath, 404, Bytes{}); },
         {feedPath, signaturePath, packagePath},
         "The update could not be downloaded. Try again later.",
         1},
    };
    for (const auto& row : rows) {
        // A new transport, installer and driver per row, so requests and errors of an earlier row
        // are not counted again.
        SetUp();
        // Assigned in place, since SetUp does not reset it and the updater's closures point at
        // this object.
        host = {};
        driver->errors.clear();
        row.serve(*this);
        auto updater = this->updater();
        check(*updater);
        velto::testing::expectRefused(row, requestedPaths(), downloadFolderEmpty(), *installer, *driver, host);
    }
}

TEST_F(HostUpdaterTest, AnInstallationChosenWhileASessionIsLiveNeverRuns) {
    auto updater = this->updater();
    // The session begins while the question is open, after the check itself was allowed. The
    // refusal thus comes from the preparation, with its own text, and before the package is
    // requested.
    driver->onAsk = [&] { host.sessionLive = true; };
    check(*updater);
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/host/feed.json", "/host/feed.json.sig"}));
    EXPECT_TRUE(installer->handOffs().empty());
    EXPECT_EQ(host.prepared, 0);
    EXPECT_EQ(driver->errors, std::vector<std::string>{"Disconnect remote sessions before installing the update."});
}

TEST_F(HostUpdaterTest, ChecksWhileASessionIsLiveAreRefusedAndRunOnceItEnded) {
    auto updater = this->updater();
    host.sessionLive = true;
    check(*updater);
    // The refusal comes before any request leaves, not merely before the offer.
    EXPECT_TRUE(transport->requests().empty());
    EXPECT_EQ(driver->errors, std::vector<std::string>{sessionsLiveText});
    // A check of its own is refused without a word to the user.
    check(*updater, false);
    EXPECT_EQ(driver->errors.size(), 1u);
    host.sessionLive = false;
    // Dismissing ends the check at the question, so being asked is enough to show that it ran.
    driver->choice = UpdateChoice::dismiss;
    check(*updater);
    EXPECT_EQ(driver->asked, std::vector<std::string>{"0.2.0"});
}

TEST_F(HostUpdaterTest, NothingNewerSaysUpToDateAndASkippedVersionIsNotOfferedByItself) {
    // The same version as the current one, so equal counts as nothing newer.
    serve("0.1.0", package);
    auto updater = this->updater();
    check(*updater);
    EXPECT_EQ(driver->upToDate, 1);
    EXPECT_TRUE(driver->asked.empty());

    serve("0.2.0", package);
    driver->choice = UpdateChoice::skip;
    check(*updater);
    EXPECT_EQ(settings->skippedVersion(), "0.2.0");
    // Not started by the user, so the skipped version is passed over and the count stays at 1.
    check(*updater, false);
    EXPECT_EQ(driver->asked.size(), 1u);
    // The user asking again still sees it.
    check(*updater);
    EXPECT_EQ(driver->asked.size(), 2u);
    EXPECT_EQ(host.prepared, 0);
}

TEST_F(HostUpdaterTest, AutomaticChecksRunDailyWhileSwitchedOn) {
    // Switched on before the updater is made, so that it begins its schedule at once.
    settings->setAutomaticChecks(true);
    // A dismissed offer prepares and installs nothing, which leaves the schedule free to go on to
    // the next check.
    driver->choice = UpdateChoice::dismiss;
    auto updater = this->updater();
    EXPECT_TRUE(updater->automaticChecksEnabled());
    io.poll();
    ASSERT_EQ(sleeper.pendingCount(HostUpdateController::firstCheckDelay), 1u);
    sleeper.advance(HostUpdateController::firstCheckDelay);
    // Several polls, so that a check made of many steps can finish and the next wait can be
    // registered.
    for (int i = 0; i < 5; ++i) io.poll();
    EXPECT_EQ(driver->asked.size(), 1u);
    ASSERT_EQ(sleeper.pendingCount(HostUpdateController::checkInterval), 1u);
    sleeper.advance(HostUpdateController::checkInterval);
    for (int i = 0; i < 5; ++i) io.poll();
    EXPECT_EQ(driver->asked.size(), 2u);

    updater->setAutomaticChecksEnabled(false);
    for (int i = 0; i < 5; ++i) io.poll();
    // Switching off ends the wait already under way; the advance below then shows that no late
    // check comes through.
    EXPECT_EQ(sleeper.pendingCount(HostUpdateController::checkInterval), 0u);
    sleeper.advance(HostUpdateController::checkInterval);
    for (int i = 0; i < 5; ++i) io.poll();
    EXPECT_EQ(driver->asked.size(), 2u);
}

}  // namespace
}  // namespace velto::host
