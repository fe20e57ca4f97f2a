// The updater against the loopback cloud service over real HTTPS: the feed, its signature and
// the package come through the host's own transport, and only a package that holds every
// check reaches the installer.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VeltoCore/Cloud/BeastHTTPTransport.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/Updates/HostUpdater.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"
#include "VeltoHost/Updates/UpdateSettingsStore.h"
#include "VeltoHost/Updates/UpdateTestSupport.h"
#include "doubles/TestCloudService.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

using nlohmann::json;

// The updater takes only public addresses; the service's resolver seam keeps this name on
// loopback.
const std::string serverName = "updates.morrowglint.dev";
const std::string feedPath = "/host/feed.json";
// The updater is given only the address of the feed, so this must be the path at which it looks
// for the signature: the feed's path with ".sig" added.
const std::string signaturePath = "/host/feed.json.sig";
const std::string servedPackagePath = "/downloads/morrowglint-host_0.2.0_amd64.deb";

// The three messages tell how far a check came: the feed was refused before any download, the
// package arrived but failed its check, or the transfer itself failed.
constexpr const char* unsignedFeed = "The update information is not signed by Morrowglint. No update was installed.";
constexpr const char* refusedPackage = "The downloaded update failed its check and was not installed.";
constexpr const char* failedDownload = "The update could not be downloaded. Try again later.";

// Larger than any account answer may be: the download asks for the size the feed states.
constexpr std::size_t packageSize = 3 * 1024 * 1024 + 17;

class UpdateOverHTTPSTest : public ::testing::Test {
public:  // the table rows of a test serve through the fixture
    // The loop is the first member and so would be destroyed last, after the service, the sleeper
    // and the rest. Stopping it here keeps its work from running on members that are already gone.
    ~UpdateOverHTTPSTest() override { loop.stop(); }

    std::string address(const std::string& path) const { return service.baseURL() + path; }

    // Takes the answer by value because it adds the command and the path to it. A later answer for
    // the same path takes the place of the earlier one, which the row with the broken signature
    // relies on.
    void script(const std::string& path, json answer) {
        answer["op"] = "http";
        answer["path"] = path;
        service.command(answer);
    }

    // The feed offers `stated` (its length, digest and signature); the service serves `served`
    // filler bytes as the package.
    void serve(const Bytes& stated, std::size_t served, const velto::testing::UpdateSigningKey& feedKey) {
        // The package's own signature is always made with the fixture's key; feedKey signs only
        // the feed. A test can so break one of the two and leave the other valid.
        auto document = velto::testing::feedDocument(key, "0.2.0", stated, address(servedPackagePath));
        serveFeed(document, feedKey);
        script(servedPackagePath, {{"bodyBytes", served}});
    }

    void serveFeed(const std::string& document, const velto::testing::UpdateSigningKey& feedKey) {
        script(feedPath, {{"body", document}});
        // The signature covers the exact bytes served as the body, so any change to the document
        // has to be made before this call.
        script(signaturePath, {{"body", base64Encode(feedKey.sign(bytesOf(document)))}});
    }

    std::unique_ptr<HostUpdater> updater() {
        HostUpdateController::Dependencies d;
        // Lower than the 0.2.0 in the feed, so the feed counts as an update.
        d.currentVersion = *UpdateVersion::parse("0.1.0");
        d.transport = std::make_shared<BeastHTTPTransport>(loop.executor(), service.options());
        d.installer = installer;
        d.userDriver = driver;
        d.settings = std::make_shared<InMemoryUpdateSettingsStore>();
        // Leaves the check a test starts as the only one. A check by timer would add requests and
        // upset the exact lists of paths.
        d.settings->setAutomaticChecks(false);
        d.downloadFolder = downloads.path() / "Updates";
        d.mainExecutor = loop.executor();
        return host.makeUpdater(velto::testing::updateSettings(address(feedPath), key.publicKeyBase64()), false,
                                std::move(d), sleeper);
    }

    // One check the user asked for, to its end.
    void check(HostUpdater& updater) { loop.await(updater.controller()->runCheck(true), std::chrono::seconds(60)); }

    // The paths the service was asked for, in the order they came in, so tests can check the
    // sequence and also that a later step was never reached.
    std::vector<std::string> requestedPaths() {
        std::vector<std::string> paths;
        auto log = service.command({{"op", "requests"}});
        for (const auto& request : log["requests"]) {
            paths.push_back(request["target"].get<std::string>());
        }
        return paths;
    }

    // A folder that was never created counts the same as an empty one. If the folder can't be
    // read, is_empty gives false and the result is that something is stored.
    bool nothingStored() const {
        std::error_code ignored;
        auto folder = downloads.path() / "Updates";
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder, ignored);
    }

    EngineLoop loop;  // stopped before anything its work uses goes
    velto::testing::TestCloudService service{serverName};
    velto::testing::UpdateSigningKey key;
    ManualTaskSleeper sleeper;
    velto::testing::TemporaryFolder downloads;
    // Shared with each updater, so the test can read what was recorded after the check has ended.
    std::shared_ptr<RecordingSoftwareInstaller> installer = std::make_shared<RecordingSoftwareInstaller>();
    std::shared_ptr<RecordingUpdateUserDriver> driver = std::make_shared<RecordingUpdateUserDriver>();
    velto::testing::HostServiceFake host;
};

TEST_F(UpdateOverHTTPSTest, AVerifiedPackageLargerThanAnAccountAnswerReachesTheInstaller) {
    // The filler has to be the byte the service sends for bodyBytes, as the digest and the content
    // handed over are compared with this package.
    const Bytes package(packageSize, 'x');
    serve(package, package.size(), key);
    // Called through this because the new variable already hides the method of the same name in
    // its own initializer.
    auto updater = this->updater();
    check(*updater);

    EXPECT_EQ(driver->asked, std::vector<std::string>{"0.2.0"});
    // The order matters: the signature is fetched before the package.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{feedPath, signaturePath, servedPackagePath}));
    auto handOffs = installer->handOffs();
    // On failure the driver's first error is printed, which tells at which step the update
    // stopped.
    ASSERT_EQ(handOffs.size(), 1u) << (driver->errors.empty() ? "" : driver->errors.front());
    EXPECT_EQ(handOffs[0].content, package);
    EXPECT_EQ(handOffs[0].path.filename(), "morrowglint-host_0.2.0_amd64.deb");
    EXPECT_EQ(driver->installed, std::vector<std::string>{"0.2.0"});
    EXPECT_TRUE(nothingStored()) << "the package is removed once installed";
    // The host is prepared once for the installation, and that preparation is also cancelled once,
    // even though the installation succeeded.
    EXPECT_EQ(host.prepared, 1);
    EXPECT_EQ(host.cancelled, 1);
}

TEST_F(UpdateOverHTTPSTest, RefusedFeedsAndPackagesNeverReachTheInstallerOrTheDisk) {
    using Row = velto::testing::RefusalRow<UpdateOverHTTPSTest>;
    const Bytes package(packageSize, 'x');
    // A row holds its name, what to serve, the requests expected, the message, and a number that
    // is 0 where the check ends at the feed and 1 where the package is requested. The digest row
    // states a package of 'y' with the same length, so only the content differs. For the length
    // rows the feed says 3145745 bytes: serving 3145746 is a failed download, while 3145744 is
    // refused by the check.
    const std::vector<Row> rows = {
        {"a feed signed by another key",
         [&](UpdateOverHTTPSTest& t) {
             velto::testing::UpdateSigningKey other;
             t.serve(package, package.size(), other);
         },
         {feedPath, signaturePath},
         unsignedFeed,
         0},
        {"a feed whose signature is no signature",
         [&](UpdateOverHTTPSTest& t) {
             // The order counts: serve sets up a valid feed and signature first, then the next
             // line replaces only the signature.
             t.serve(package, package.size(), t.key);
             t.script(signaturePath, {{"body", "not Base64 at all"}});
         },
         {feedPath, signaturePath},
         unsignedFeed,
         0},
        {"a package whose signature is not the key's",
         [&](UpdateOverHTTPSTest& t) {
             auto feed = JSON::parse(velto::testing::feedDocument(t.key, "0.2.0", package, t.address(servedPackagePath)));
             velto::testing::UpdateSigningKey other;
             // Only this field is wrong. The changed feed is then signed with the right key, so it
             // passes its own check and the refusal has to come from the package.
             feed["packageSignature"] = base64Encode(other.sign(package));
             t.serveFeed(writeJSON(feed, JSONStyle::sortedKeys), t.key);
             t.script(servedPackagePath, {{"bodyBytes", package.size()}});
         },
         {feedPath, signaturePath, servedPackagePath},
         refusedPackage,
         1},
        {"a package whose digest differs from the feed's",
         [&](UpdateOverHTTPSTest& t) { t.serve(Bytes(packageSize, 'y'), packageSize, t.key); },
         {feedPath, signaturePath, servedPackagePath},
         refusedPackage,
         1},
        {"a package longer than the feed says",
         [&](UpdateOverHTTPSTest& t) { t.serve(package, package.size() + 1, t.key); },
         {feedPath, signaturePath, servedPackagePath},
         failedDownload,
         1},
        {"a package shorter than the feed says",
         [&](UpdateOverHTTPSTest& t) { t.serve(package, package.size() - 1, t.key); },
         {feedPath, signaturePath, servedPackagePath},
         refusedPackage,
         1},
    };
    for (const auto& row : rows) {
        // The rows share one fixture. Without the reset, the requests of earlier rows would be
        // counted in this row's list of paths.
        service.command({{"op", "reset"}});
        // The host's counters and the driver's errors start afresh for each row. The installer is
        // not cleared, so a package handed over in one row would still be seen in the next.
        host = {};
        driver->errors.clear();
        row.serve(*this);
        auto updater = this->updater();
        check(*updater);
        velto::testing::expectRefused(row, requestedPaths(), nothingStored(), *installer, *driver, host);
    }
}

}  // namespace
}  // namespace velto::host
