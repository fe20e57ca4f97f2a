// The PackageKit installer against a PackageKit double on a private bus: the verified package
// goes to one transaction's InstallFiles, every way it can fail comes back as a failure, and
// the host itself never runs what it hands over.

#include "VeltoHost/Platform/PackageKit/PackageKitSoftwareInstaller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "VeltoCore/Cloud/RecordingHTTPTransport.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/Updates/UpdateSettingsStore.h"
#include "VeltoHost/Updates/UpdateTestSupport.h"
#include "doubles/BusDoubles.h"
#include "doubles/PrivateDBus.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

using velto::testing::PackageKitDouble;
using velto::testing::PrivateDBus;
using Outcome = PackageKitDouble::Outcome;

// Each test puts its own double on the private bus, or none, and then points an installer at that
// bus. The fixture holds the engine loop that runs the installer's coroutines, and the package
// file with the marker that shows whether the file was executed.
class PackageKitInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        bus = PrivateDBus::start(&whyNot);
        // GTEST_SKIP returns from SetUp, so the package is never written and the test body, which
        // dereferences bus, does not run.
        if (!bus) GTEST_SKIP() << whyNot;
        // A package that would leave a mark if anything ran it.
        package = folder.path() / "morrowglint-host_0.2.0_amd64.deb";
        marker = folder.path() / "ran";
        // The content is a real shell script whose only act is to create the marker file, so a
        // marker that exists afterwards means the package was executed.
        content = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its permissions change or a test reads it.
        std::ofstream(package, std::ios::binary) << content;
        // The execute bit matters: without it an attempt to run the file directly would fail, and
        // the missing marker would prove nothing.
        std::filesystem::permissions(package, std::filesystem::perms::owner_all);
    }

    // This body runs before any member is destroyed, so the loop is stopped while the bus, the
    // folder and the paths still exist.
    ~PackageKitInstallerTest() override { loop.stop(); }

    // None when installed, else the failure's text.
    std::optional<std::string> install() {
        // A new installer for each call keeps the rows of the failure table independent of each
        // other. The private bus plays the system bus here.
        PackageKitSoftwareInstaller installer(DBusBus::at(bus->address(), DBusBus::Kind::system));
        try {
            loop.await(installer.install(package));
        } catch (const std::runtime_error& failure) {
            // Only runtime_error counts as a reported failure; an exception of another type leaves
            // this helper and fails the test.
            return failure.what();
        }
        return std::nullopt;
    }

    EngineLoop loop;
    std::unique_ptr<PrivateDBus> bus;
    velto::testing::TemporaryFolder folder;
    std::filesystem::path package, marker;
    std::string content;
};

TEST_F(PackageKitInstallerTest, TheVerifiedPackageGoesToOneTransactionsInstallFilesAndIsNeverRun) {
    PackageKitDouble packageKit(bus->address(), Outcome::installs);
    EXPECT_EQ(install(), std::nullopt);
    EXPECT_EQ(packageKit.calls(), (std::vector<std::string>{"CreateTransaction", "InstallFiles"}));
    auto installs = packageKit.installs();
    // ASSERT, not EXPECT, because the lines below index the first element.
    ASSERT_EQ(installs.size(), 1u);
    // No flags: a package the system does not trust yet needs the user's permission.
    EXPECT_EQ(installs[0].flags, 0u);
    EXPECT_EQ(installs[0].files, std::vector<std::string>{package.string()});
    // The bytes are compared as well as the path, so a right name with altered content would fail
    // here.
    EXPECT_EQ(installs[0].contents, std::vector<std::string>{content});
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Runs one installation per row and checks the failure's opening words, because what follows them
// may be detail from the bus.
TEST_F(PackageKitInstallerTest, EveryWayItFailsIsReportedAsAFailure) {
    struct Row {
        std::string name;
        std::optional<Outcome> outcome;  // none: no PackageKit on the bus
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"PackageKit missing", std::nullopt, "PackageKit is not available: "},
        {"the transaction ends in failure", Outcome::fails,
         std::string("PackageKit did not install the package: ") + PackageKitDouble::errorDetails},
        {"the call is refused", Outcome::refuses, "PackageKit refused the package: "},
        {"PackageKit leaves mid-way", Outcome::leavesTheBus, "PackageKit stopped before the installation ended"},
    };
    for (const auto& row : rows) {
        // Built anew in each round and destroyed at its end, so a row never meets the double of
        // the row before; the first row leaves it empty.
        std::optional<PackageKitDouble> packageKit;
        if (row.outcome) packageKit.emplace(bus->address(), *row.outcome);
        auto failure = install();
        ASSERT_TRUE(failure.has_value()) << row.name;
        // rfind with position 0 can match only at the start, so the result is 0 when the text
        // begins with the expected words and npos otherwise, even if they occur later.
        EXPECT_EQ(failure->rfind(row.expected, 0), 0u) << row.name << ": " << *failure;
        if (packageKit) {
            // Even the refused call is recorded once: the failure comes after the package was
            // handed over, and it is not tried again.
            EXPECT_EQ(packageKit->installs().size(), 1u) << row.name;
        }
        EXPECT_FALSE(std::filesystem::exists(marker)) << row.name;
    }
}

// The updater gives up on an installation (the user cancelled, or its time ran out): the
// transaction is cancelled rather than left to install later.
TEST_F(PackageKitInstallerTest, CancellingTheInstallationCancelsTheTransaction) {
    namespace asio = boost::asio;
    PackageKitDouble packageKit(bus->address(), Outcome::waits);
    PackageKitSoftwareInstaller installer(DBusBus::at(bus->address(), DBusBus::Kind::system));
    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> ended;
    // The slot is bound to the completion handler, which is how co_spawn links the signal to the
    // coroutine. The handler gets a null pointer on success and the exception otherwise.
    asio::co_spawn(loop.executor(), installer.install(package),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) { ended.set_value(error); }));
    // Cancel only once InstallFiles has arrived; earlier there might be no transaction to cancel.
    ASSERT_TRUE(packageKit.waitUntil([&] { return packageKit.installs().size() == 1; }));
    // A cancellation signal is not thread-safe, so it is emitted on the loop that runs the
    // coroutine. Terminal is the type an awaitable started by co_spawn accepts by default.
    asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });

    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The exception was stored as the promise's value, so get returns it here instead of throwing
    // it.
    auto error = result.get();
    ASSERT_NE(error, nullptr) << "a cancelled installation ended as installed";
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()).rfind("PackageKit did not install the package", 0), 0u) << failure.what();
    }
    EXPECT_EQ(packageKit.calls(), (std::vector<std::string>{"CreateTransaction", "InstallFiles", "Cancel"}));
}

// The whole updater on PackageKit: an installation still waiting in PackageKit when its time
// limit runs out is cancelled there, and admission opens again.
TEST_F(PackageKitInstallerTest, AnInstallationPastItsTimeLimitIsCancelledInPackageKit) {
    PackageKitDouble packageKit(bus->address(), Outcome::waits);
    velto::testing::UpdateSigningKey key;
    const Bytes served = bytesOf(content);
    const std::string packageURL = "https://downloads.morrowglint.dev/morrowglint-host_0.2.0_amd64.deb";
    auto feed = velto::testing::feedDocument(key, "0.2.0", served, packageURL);
    auto transport = std::make_shared<RecordingHTTPTransport>();
    transport->respond("/feed.json", 200, bytesOf(feed));
    // The signature covers exactly the bytes served as the feed and is served as base64 text.
    transport->respond("/feed.json.sig", 200, bytesOf(base64Encode(key.sign(bytesOf(feed)))));
    transport->respond("/morrowglint-host_0.2.0_amd64.deb", 200, served);

    auto driver = std::make_shared<RecordingUpdateUserDriver>();
    HostUpdateController::Dependencies d;
    // Lower than the feed's 0.2.0, so the check finds an update to install.
    d.currentVersion = *UpdateVersion::parse("0.1.0");
    d.transport = transport;
    d.installer = std::make_shared<PackageKitSoftwareInstaller>(DBusBus::at(bus->address(), DBusBus::Kind::system));
    d.userDriver = driver;
    d.settings = std::make_shared<InMemoryUpdateSettingsStore>();
    // Leaves the check posted below as the one that starts the installation.
    d.settings->setAutomaticChecks(false);
    d.downloadFolder = folder.path() / "Updates";
    d.mainExecutor = loop.executor();
    ManualTaskSleeper sleeper;
    velto::testing::HostServiceFake host;
    auto updater = host.makeUpdater(velto::testing::updateSettings("https://updates.morrowglint.dev/feed.json",
                                                            key.publicKeyBase64()),
                                    false, std::move(d), sleeper);
    // The host's side as the main thread sees it.
    auto onMain = [&](auto read) {
        // Runs the read on the loop's executor, which is also the updater's main executor, and
        // blocks until the value is back. The inner lambda is a temporary that its coroutine still
        // uses, so the wait must end within this same expression.
        return loop.await([&]() -> boost::asio::awaitable<decltype(read())> { co_return read(); }());
    };

    boost::asio::post(loop.executor(), [&] { updater->checkForUpdates(); });
    ASSERT_TRUE(packageKit.waitUntil([&] { return packageKit.installs().size() == 1; }));
    EXPECT_TRUE(onMain([&] { return host.updatesInstalling; }));
    // Time is moved on only after the updater sleeps for this limit, so the advance has a sleep to
    // end.
    ASSERT_TRUE(sleeper.waitForSleep(HostUpdater::preparationTimeLimit));
    sleeper.advance(HostUpdater::preparationTimeLimit);

    // InstallFiles is already recorded by now, so back() has an element to read.
    EXPECT_TRUE(packageKit.waitUntil([&] { return packageKit.calls().back() == "Cancel"; }));
    bool ended = false;
    // Cancel on the bus comes before the updater has dealt with the failure, so the driver is
    // polled: 200 rounds of 10 ms, about two seconds at least.
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = onMain([&] { return !driver->errors.empty(); });
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the installation never ended";
    EXPECT_EQ(onMain([&] { return driver->errors; }), std::vector<std::string>{"The system could not install the update."});
    EXPECT_TRUE(onMain([&] { return driver->installed.empty(); }));
    EXPECT_FALSE(onMain([&] { return host.updatesInstalling; }));
    EXPECT_EQ(onMain([&] { return host.cancelled; }), 1);
    // The updater is dropped on the loop where its work runs, while the host and the sleeper it
    // was built with still exist.
    onMain([&] {
        updater.reset();
        return true;
    });
}

}  // namespace
}  // namespace velto::host
