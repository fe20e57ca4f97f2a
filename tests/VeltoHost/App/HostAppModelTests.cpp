// The app model over a host service with scripted listeners and a manual clock: the start that
// waits for the permissions, the ordered shut-down and its deadline, the settings and the
// support-report export.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QSettings>

#include "VeltoHost/App/HostAppModel.h"
#include "VeltoHost/UI/HostAppModelUIBinding.h"
#include "VeltoHost/Cloud/ScriptedWebAuthenticationSession.h"
#include "VeltoHost/Service/HostServiceFixture.h"

namespace velto::host::servicetest {
namespace {

namespace fs = std::filesystem;

// A cloud link that records what the model asks of it; its disconnect can hang.
class RecordingCloudLink final : public HostCloudLink {
public:
    bool isAvailable() const override { return true; }
    // Returns whatever the test last put into accountState, so a test can walk through the states
    // without a real sign-in.
    CloudAccountState state() const override { return accountState; }
    std::string statusLine() const override { return "Account: signed out"; }
    bool isSigningIn() const override { return false; }
    bool isSigningOut() const override { return false; }
    std::optional<std::string> signInError() const override { return std::nullopt; }
    void connect() override { ++connects; }
    // Counts the call before it may hang, so a test can see that the disconnect was asked for even
    // while it is stuck. It then stays suspended until `hold` is opened.
    asio::awaitable<void> disconnect(bool) override {
        ++disconnects;
        if (hangDisconnect) co_await hold.wait();
    }
    asio::awaitable<void> signOut() override { co_return; }
    asio::awaitable<void> signIn(std::string identityToken, std::string rawNonce,
                                 std::optional<std::string> authorizationCode) override {
        // Keeps the arguments as they arrive, so a test can check what the browser's result was
        // turned into.
        signIns.push_back({std::move(identityToken), std::move(rawNonce), std::move(authorizationCode)});
        co_return;
    }

    CloudAccountState accountState = CloudAccountState::signedOut();
    // Main thread only.
    std::vector<AppleSignInResult> signIns;
    // Atomic because the test thread reads the counters directly while the model works on the main
    // thread.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    bool hangDisconnect = false;
    Gate hold;
};

// Stands in for the system's power assertions and keeps only a balance: created minus released.
class NoAssertions final : public ReachabilityPowerBackend {
public:
    std::optional<std::uint32_t> createAssertion() override {
        // A second create without a release would bring the balance to 2, which is how a test
        // notices a doubled assertion.
        ++held;
        return 1;
    }
    bool releaseAssertion(std::uint32_t) override {
        --held;
        return true;
    }
    std::atomic<int> held{0};
};

// Runs the model on a main thread of its own while the test body runs on another. Calls into the
// model go through onMain, time moves only when the test advances the sleeper, and the outside
// world (permissions, power, cloud, save dialog) is replaced by the members below, which tests set
// and read.
class HostAppModelTest : public HostServiceTest {
protected:
    void SetUp() override {
        HostServiceTest::SetUp();
        // A random name per test keeps tests that run at the same time out of each other's
        // settings and reports.
        folder = fs::temp_directory_path() / ("velto-app-" + UUID::random().uuidString());
        fs::create_directories(folder);
        settingsFile = folder / "Morrowglint.ini";
    }
    void TearDown() override {
        if (model) {
            // The model is let go on the main thread, where it was also made, and before the base
            // class tears down what it runs on.
            onMain([&] {
                model.reset();
                return true;
            });
        }
        HostServiceTest::TearDown();
        // Entries cannot be removed from a folder without write permission, so the owner's rights
        // are restored before the folder is deleted.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(folder);
    }

    // Builds the model with the scripted parts. `adjust` runs after every part has its default, so
    // a test can replace or add single parts.
    void makeModel(std::function<void(HostAppModel::Parts&)> adjust = {}) {
        // A test that needs its own service dependencies calls makeService first; that service is
        // then kept.
        if (!service) makeService();
        HostAppModel::Parts parts;
        parts.mainExecutor = mainThread.executor();
        parts.permissions = PermissionsMonitor::make(mainThread.executor(), probe, sleeper);
        // The power source is fixed: the first callback always answers true, and the second drops
        // the change handler it is given, so no power change reaches the policy during a test.
        parts.reachability = HostReachabilityPolicy::make(
            mainThread.executor(), assertions, [] { return true; },
            [](std::function<void()>) { return std::make_unique<PowerSourceNotification>(); });
        parts.loginItem = std::make_shared<LaunchAtLoginSetting>(std::make_shared<NoLoginItems>());
        parts.service = service;
        parts.cloud = cloud;
        parts.settingsFile = QString::fromStdString(settingsFile.string());
        // Shared with the model, so a test can read directly what a curtain setting has done to
        // it.
        parts.curtainAllowed = curtainAllowed;
        parts.sleepGuard = sleepGuard;
        parts.restoreCurtain = [this] { ++curtainRestores; };
        // The report is a fixed "{}", or an exception while `reportRefused` is set, read anew at
        // each export.
        parts.makeSupportReport = [this] {
            if (reportRefused) throw std::runtime_error("sizeLimit");
            return Bytes{'{', '}'};
        };
        // Plays the save dialog. The proposed name is recorded first, so an empty list proves that
        // no dialog was opened, and an empty `saveTo` is the user's cancel.
        parts.chooseSaveLocation = [this](std::string name) -> asio::awaitable<std::optional<fs::path>> {
            proposedNames.push_back(name);
            co_return saveTo;
        };
        parts.sleeper = &sleeper;
        if (adjust) adjust(parts);
        // Creation runs on the main thread, and the parts are moved in, so they must be complete
        // by now.
        model = onMain([&] { return HostAppModel::make(std::move(parts)); });
    }

    bool listening() {
        return onMain([&] { return service->isListening(); });
    }
    ServiceStartState startState() {
        return onMain([&] { return model->serviceStartState(); });
    }
    // Reads the file itself and not a settings object, so a match proves that the value reached
    // the disk. A missing file gives an empty text.
    std::string settingsText() {
        std::ifstream in(settingsFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the shut-down on the main thread; gives whether it finished in time, once it did.
    std::shared_ptr<std::atomic<int>> startShutdown() {
        // -1 while running, 1 when finished in time, 0 when cut short. The completion handler
        // shares ownership, so the value stays valid even if the test has already let go of it.
        auto outcome = std::make_shared<std::atomic<int>>(-1);
        onMain([&] {
            // Started but not awaited, so the test thread stays free to open gates and advance the
            // clock while the shut-down is waiting.
            asio::co_spawn(mainThread.executor(), model->shutdown(),
                           [outcome](std::exception_ptr, bool inTime) { *outcome = inTime ? 1 : 0; });
            return true;
        });
        return outcome;
    }

    // Both permissions there; the listener's bind waits for `bindHeld`.
    void startWithTheBindHeld() {
        makeService([&](HostService::Dependencies& d) {
            // Takes the place of the real bind: it suspends until the test opens the gate, then
            // reports port 40000 without opening a socket.
            d.startListener = [this](std::shared_ptr<LANListener>) -> asio::awaitable<std::uint16_t> {
                co_await bindHeld.wait();
                co_return 40000;
            };
        });
        probe->set(true, true);
        makeModel();
        onMain([&] {
            // The probe was changed directly, so the monitor has to read it before the service is
            // started.
            model->permissions()->refresh();
            model->startService();
            return true;
        });
    }

    // Reports no login item and ignores requests, so tests leave the machine's login items alone.
    // makeModel can use it above its declaration because member function bodies see the complete
    // class.
    class NoLoginItems final : public LaunchAtLoginBackend {
    public:
        LoginItemStatus status() override { return LoginItemStatus::notRegistered; }
        void registerItem() override {}
        void unregisterItem() override {}
    };

    fs::path folder;
    fs::path settingsFile;
    // Both permissions are missing at first; a test grants them with set().
    std::shared_ptr<FixedPermissionsProbe> probe = std::make_shared<FixedPermissionsProbe>(false, false);
    std::shared_ptr<NoAssertions> assertions = std::make_shared<NoAssertions>();
    std::shared_ptr<RecordingCloudLink> cloud = std::make_shared<RecordingCloudLink>();
    // Starts as true, so a false seen later must have been put there by a setting.
    std::shared_ptr<std::atomic<bool>> curtainAllowed = std::make_shared<std::atomic<bool>>(true);
    std::atomic<int> curtainRestores{0};
    bool reportRefused = false;
    std::optional<fs::path> saveTo;
    std::vector<std::string> proposedNames;
    std::shared_ptr<HostAppModel> model;
    // Closed at first. A test that starts with the bind held must open it before the service can
    // begin to listen.
    Gate bindHeld;
};

TEST_F(HostAppModelTest, NothingListensUntilBothPermissionsAreThenWithinASecond) {
    // One permission alone must not be enough.
    probe->set(true, false);
    makeModel();
    onMain([&] {
        model->applicationDidFinishLaunching();
        return true;
    });
    ASSERT_TRUE(sleeper.waitForSleep(HostAppModel::permissionsInterval, 2)) << "the monitor and the start task wait";
    EXPECT_EQ(startState(), ServiceStartState::waitingForPermissions);
    sleeper.advance(HostAppModel::permissionsInterval);
    // Two sleeps being registered again shows that both tasks woke, checked and went back to
    // waiting. Without this wait the checks below could pass merely because nothing had run yet.
    ASSERT_TRUE(sleeper.waitForSleep(HostAppModel::permissionsInterval, 2));
    EXPECT_FALSE(listening());
    EXPECT_TRUE(startedListeners().empty()) << "nothing bound before both permissions";
    EXPECT_EQ(cloud->connects, 0);

    // The monitor's next read sees the grant; the start task's next check, at most one
    // interval later, starts the service.
    onMain([&] {
        probe->set(true, true);
        model->permissions()->refresh();
        return true;
    });
    sleeper.advance(HostAppModel::permissionsInterval);
    ASSERT_TRUE(waitUntil([&] { return listening(); })) << "one interval after the grant";
    EXPECT_EQ(startState(), ServiceStartState::serving);
    // The connect follows the start of listening, so it may not have happened yet when listening()
    // first turns true.
    EXPECT_TRUE(waitUntil([&] { return cloud->connects == 1; })) << "the cloud link connects after the start";
}

// A desktop that does not answer yet (mutter busy at login): the start waits, the views read
// why, and the reason goes once the desktop answers.
TEST_F(HostAppModelTest, ADesktopNotAnsweringYetIsWaitedForAndSaidSo) {
    const std::string reason = "Waiting for the desktop, which is not answering yet.";
    probe->set(false, false);
    // The reason is set apart from the permissions: the state stays waitingForPermissions, and the
    // reason only explains the wait.
    probe->setPendingReason(reason);
    makeModel();
    onMain([&] {
        model->applicationDidFinishLaunching();
        return true;
    });
    ASSERT_TRUE(sleeper.waitForSleep(HostAppModel::permissionsInterval, 2));
    EXPECT_EQ(startState(), ServiceStartState::waitingForPermissions);
    EXPECT_EQ(onMain([&] { return model->startWaitReason(); }), std::optional<std::string>(reason));

    onMain([&] {
        probe->set(true, true);
        // The grant and the end of the reason are set in one step on the main thread, before the
        // refresh that reads them.
        probe->setPendingReason(std::nullopt);
        model->permissions()->refresh();
        return true;
    });
    sleeper.advance(HostAppModel::permissionsInterval);
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    EXPECT_EQ(onMain([&] { return model->startWaitReason(); }), std::nullopt);
    EXPECT_EQ(startState(), ServiceStartState::serving);
}

TEST_F(HostAppModelTest, BothPermissionsAtLaunchStartWithoutWaiting) {
    probe->set(true, true);
    makeModel();
    onMain([&] {
        model->applicationDidFinishLaunching();
        return true;
    });
    // The clock is not advanced here, so getting this far proves that no sleep lies between the
    // launch and the start.
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    EXPECT_EQ(cloud->connects, 1);
}

TEST_F(HostAppModelTest, QuittingWhileWaitingStartsNothingAndStillStopsInOrder) {
    makeModel();
    onMain([&] {
        model->applicationDidFinishLaunching();
        return true;
    });
    // Makes sure the start task is already asleep, so that the shut-down meets it in the middle of
    // its wait.
    ASSERT_TRUE(sleeper.waitForSleep(HostAppModel::permissionsInterval, 2));
    auto outcome = startShutdown();
    ASSERT_TRUE(waitUntil([&] { return *outcome != -1; }));
    EXPECT_EQ(*outcome, 1) << "finished in time";
    onMain([&] {
        // The permissions come after the shut-down. A start task left behind would see them within
        // the three intervals below and bind a listener.
        probe->set(true, true);
        return true;
    });
    sleeper.advance(HostAppModel::permissionsInterval * 3);
    EXPECT_TRUE(startedListeners().empty());
    EXPECT_EQ(cloud->connects, 0);
    EXPECT_EQ(cloud->disconnects, 1) << "the idle cloud link is still disconnected";
    EXPECT_EQ(startState(), ServiceStartState::stopped);
}

TEST_F(HostAppModelTest, AShutDownDuringTheServiceStartNeverConnectsTheCloud) {
    startWithTheBindHeld();
    // The service is now held inside its bind, the moment at which the shut-down has to arrive.
    ASSERT_TRUE(waitUntil([&] { return startState() == ServiceStartState::starting; }));
    auto outcome = startShutdown();
    // Opened after the shut-down was requested, so the bind completes with a quit already under
    // way. The start must then neither leave a listener nor go on to the cloud connect.
    bindHeld.open();
    ASSERT_TRUE(waitUntil([&] { return *outcome != -1; }));
    EXPECT_FALSE(listening());
    EXPECT_EQ(cloud->connects, 0);
}

TEST_F(HostAppModelTest, AShutDownPastItsDeadlineRestoresTheScreensAndReleasesEverything) {
    // The disconnect will not return by itself, so only the deadline can end this shut-down.
    cloud->hangDisconnect = true;
    probe->set(true, true);
    makeModel();
    onMain([&] {
        model->setStayReachableWhilePluggedIn(true);
        return true;
    });
    ASSERT_EQ(assertions->held, 1);
    // Nothing in the test gives this back; the shut-down has to bring the count to 0.
    sleepGuard->acquire();
    auto outcome = startShutdown();
    EXPECT_EQ(assertions->held, 0) << "stay reachable is released first";
    // The deadline's sleep must be registered before the clock moves, or the advance would pass
    // before the sleep begins.
    ASSERT_TRUE(sleeper.waitForSleep(HostAppModel::shutdownDeadline));
    EXPECT_EQ(*outcome, -1) << "still waiting for the hung step";
    sleeper.advance(HostAppModel::shutdownDeadline);
    ASSERT_TRUE(waitUntil([&] { return *outcome != -1; }));
    EXPECT_EQ(*outcome, 0) << "cut short";
    EXPECT_EQ(curtainRestores, 1);
    EXPECT_EQ(sleepGuard->activeSessions(), 0);
    // A second request gets the first one's outcome.
    auto again = startShutdown();
    ASSERT_TRUE(waitUntil([&] { return *again != -1; }));
    EXPECT_EQ(*again, 0);
    // Lets the suspended disconnect finish before the test is torn down.
    cloud->hold.open();
    onMain([&] {
        // The shut-down released the assertion, not the setting, so the next launch can apply it
        // again.
        EXPECT_TRUE(model->stayReachableWhilePluggedIn()) << "the user's choice is kept";
        return true;
    });
}

TEST_F(HostAppModelTest, StoredSettingsAreReadAtCreation) {
    // Written before the model exists, since the values are to be picked up during its creation.
    std::ofstream(settingsFile) << "[General]\nstayReachableWhilePluggedIn=true\nhostPrivacyCurtainEnabled=false\n"
                                   "hostQualityMode=Data Saver\n";
    makeModel();
    onMain([&] {
        EXPECT_TRUE(model->stayReachableWhilePluggedIn());
        EXPECT_FALSE(model->privacyCurtainEnabled());
        EXPECT_FALSE(curtainAllowed->load()) << "sessions read the stored switch";
        EXPECT_EQ(model->qualityMode(), HostQualityMode::dataSaver);
        return true;
    });
}

TEST_F(HostAppModelTest, UnknownStoredQualityIsAutomatic) {
    // Stored names are matched with their case: "Data Saver" is known, "data saver" is not.
    std::ofstream(settingsFile) << "[General]\nhostQualityMode=data saver\n";
    makeModel();
    EXPECT_EQ(onMain([&] { return model->qualityMode(); }), HostQualityMode::automatic);
}

// Every setter writes its setting, also an unchanged value, applies it, and tells observers
// only of a change.
TEST_F(HostAppModelTest, SettersWriteEveryTimeAndApply) {
    makeModel();
    // A call to one setter, the text it must leave in the file, the effect it must have, and
    // whether the model's observers hear of it.
    struct Row {
        const char* name;
        std::function<void()> assign;
        const char* written;
        std::function<bool()> applied;
        bool notifies;
    };
    // The order matters, as each row starts from the state the one before left: "on again" is an
    // unchanged value only because "on" ran first. The quality rows expect no notice from the
    // model, although the service's mode does change.
    std::vector<Row> rows = {
        {"reachable on", [&] { model->setStayReachableWhilePluggedIn(true); }, "stayReachableWhilePluggedIn=true",
         [&] { return model->reachability().isHoldingAssertion(); }, true},
        {"reachable on again", [&] { model->setStayReachableWhilePluggedIn(true); }, "stayReachableWhilePluggedIn=true",
         [&] { return model->reachability().enabled() && assertions->held == 1; }, false},
        {"reachable off", [&] { model->setStayReachableWhilePluggedIn(false); }, "stayReachableWhilePluggedIn=false",
         [&] { return !model->reachability().enabled() && assertions->held == 0; }, true},
        {"curtain on", [&] { model->setPrivacyCurtainEnabled(true); }, "hostPrivacyCurtainEnabled=true",
         [&] { return curtainAllowed->load(); }, true},
        {"curtain on again", [&] { model->setPrivacyCurtainEnabled(true); }, "hostPrivacyCurtainEnabled=true",
         [&] { return curtainAllowed->load(); }, false},
        {"curtain off", [&] { model->setPrivacyCurtainEnabled(false); }, "hostPrivacyCurtainEnabled=false",
         [&] { return !curtainAllowed->load(); }, true},
        {"sharper", [&] { model->setQualityMode(HostQualityMode::sharper); }, "hostQualityMode=Sharper",
         [&] { return service->qualityMode() == HostQualityMode::sharper; }, false},
        {"data saver", [&] { model->setQualityMode(HostQualityMode::dataSaver); }, "hostQualityMode=Data Saver",
         [&] { return service->qualityMode() == HostQualityMode::dataSaver; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With the old file gone, the text found below must come from this row's setter, also when
        // the value is unchanged.
        fs::remove(settingsFile);
        int notified = 0;
        onMain([&] {
            // Observes only for the length of the call, so the notices counted belong to this
            // setter.
            int token = model->addObserver([&] { ++notified; });
            row.assign();
            model->removeObserver(token);
            return true;
        });
        EXPECT_NE(settingsText().find(row.written), std::string::npos) << settingsText();
        EXPECT_TRUE(onMain([&] { return row.applied(); }));
        // Compares only whether there was a notice; a change may send more than one.
        EXPECT_EQ(notified > 0, row.notifies);
    }
}

TEST_F(HostAppModelTest, TheQualityAlreadyCurrentRewritesTheSettingSilently) {
    makeModel();
    int serviceNotified = 0;
    onMain([&] {
        service->addObserver([&] { ++serviceNotified; });
        // With no settings file the mode is already automatic, so this changes nothing, yet it
        // must still be written, as "Auto".
        model->setQualityMode(HostQualityMode::automatic);
        return true;
    });
    EXPECT_NE(settingsText().find("hostQualityMode=Auto"), std::string::npos);
    EXPECT_EQ(serviceNotified, 0);
}

TEST_F(HostAppModelTest, ACurtainSwitchedOffInTheFileReachesTheSessions) {
    makeModel();
    onMain([&] {
        // Switched on first, so that the value in the file is a real change for the model.
        model->setPrivacyCurtainEnabled(true);
        return true;
    });
    // A separate, temporary settings object plays someone editing the file. It is destroyed at the
    // end of the statement, which writes the value to disk before the model is told to look.
    QSettings(QString::fromStdString(settingsFile.string()), QSettings::IniFormat)
        .setValue(HostAppModel::privacyCurtainKey, false);
    onMain([&] {
        // Called directly, so the test does not depend on when a file watcher would report the
        // change.
        model->settingsFileChanged();
        EXPECT_FALSE(model->privacyCurtainEnabled());
        return true;
    });
    EXPECT_FALSE(curtainAllowed->load());
}

// The four exports share one model, and their order counts: the failure text left by the first
// must survive the cancel and go only with the success at the end.
TEST_F(HostAppModelTest, SupportReportExport) {
    makeModel();
    auto exportReport = [&] { awaitOnMain(model->exportSupportReport()); };
    auto error = [&] { return onMain([&] { return model->supportExportError(); }); };
    const std::optional<std::string> failure(HostAppModel::supportExportFailureText);

    // The recorder refuses: the text, and no dialog.
    reportRefused = true;
    exportReport();
    EXPECT_EQ(error(), failure);
    EXPECT_TRUE(proposedNames.empty());
    reportRefused = false;

    // Cancelled: no file, the text stays.
    saveTo.reset();
    exportReport();
    // Exactly one name: the refused export before it added none.
    EXPECT_EQ(proposedNames, std::vector<std::string>{HostAppModel::supportReportFileName});
    EXPECT_EQ(error(), failure);

    // A folder that does not exist cannot take it.
    saveTo = folder / "missing" / "report.json";
    // The dialog does give a path this time, so the failure comes from writing the file and not
    // from the choice.
    exportReport();
    EXPECT_EQ(error(), failure);

    // A later success clears the text; the file is whole and private.
    saveTo = folder / "report.json";
    exportReport();
    EXPECT_EQ(error(), std::nullopt);
    std::ifstream in(*saveTo);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{}");
    struct stat info {};
    ASSERT_EQ(::stat(saveTo->c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The report goes into the test's own folder, so a temporary left beside it would show up
    // here.
    for (const auto& file : fs::directory_iterator(folder)) {
        EXPECT_NE(file.path().extension(), ".tmp") << "no temporary left: " << file.path();
    }
}

TEST_F(HostAppModelTest, StartWaitsAreReportedThroughTheModel) {
    startWithTheBindHeld();
    // The held bind keeps the service in this state, so the changes below come from the reported
    // wait alone.
    ASSERT_TRUE(waitUntil([&] { return startState() == ServiceStartState::starting; }));
    onMain([&] {
        model->reportStartWait("Waiting for the keyring to unlock");
        return true;
    });
    EXPECT_EQ(startState(), ServiceStartState::waiting);
    onMain([&] {
        // No text ends the wait, and the state falls back to the start that is still going on.
        model->reportStartWait(std::nullopt);
        return true;
    });
    EXPECT_EQ(startState(), ServiceStartState::starting);
    bindHeld.open();
    EXPECT_TRUE(waitUntil([&] { return startState() == ServiceStartState::serving; }));
}

// The setup window and the menu read the cloud link's account state through the model.
TEST_F(HostAppModelTest, TheViewsSeeTheCloudLinksAccountState) {
    makeModel();
    struct Row {
        CloudAccountState state;
        HostUICloudState shown;
    };
    using Kind = HostUICloudState::Kind;
    const std::vector<Row> rows = {
        {CloudAccountState::signedOut(), {Kind::signedOut, ""}},
        {CloudAccountState::signingIn(), {Kind::signingIn, ""}},
        {CloudAccountState::connecting(), {Kind::connecting, ""}},
        {CloudAccountState::online(), {Kind::online, ""}},
        {CloudAccountState::offline("retrying"), {Kind::offline, "retrying"}},
        {CloudAccountState::signedOutByServer(), {Kind::signedOutByServer, ""}},
    };
    for (const auto& row : rows) {
        cloud->accountState = row.state;
        auto shown = onMain([&] { return HostAppModelUIBinding(model, mainThread.executor()).cloudState(); });
        EXPECT_EQ(shown, row.shown);
    }
}

// The sign-in action: the setup window opens, the browser's result goes to the cloud link, a
// cancel says nothing and a failure shows the model's own text.
TEST_F(HostAppModelTest, SignInHandsTheBrowserResultToTheCloudLink) {
    ScriptedWebAuthenticationSessions browser;
    int setupShown = 0;
    // Sign-in is not among the default parts, so it is added here with a scripted browser and
    // predictable random bytes.
    makeModel([&](HostAppModel::Parts& parts) {
        parts.appleSignIn = AppleSignIn::make(
            mainThread.executor(),
            {boost::urls::url("https://appleid.morrowglint.dev"), boost::urls::url("https://www.morrowglint.dev")},
            browser.factory(), alternatingRandomBytes());
    });
    onMain([&] {
        model->setSetupWindowPresenter([&] { ++setupShown; });
        // Not awaited, because the sign-in stays suspended until the scripted browser finishes.
        asio::co_spawn(mainThread.executor(), model->signIn(), asio::detached);
        return true;
    });
    // Sessions are numbered by attempt: this one is 0, the cancelled one 1 and the failed one 2.
    ASSERT_TRUE(waitUntil([&] { return browser.at(0) != nullptr; }));
    auto session = browser.at(0);
    EXPECT_TRUE(onMain([&] { return model->isSigningIn(); }));
    EXPECT_EQ(onMain([&] { return setupShown; }), 1);
    onMain([&] {
        // The state is copied from the session's own request, so the answer belongs to this
        // sign-in.
        session->finish("morrowglint-host://signin?state=" + session->item("state") + "&id_token=token-1", std::nullopt);
        return true;
    });
    // The list belongs to the main thread, so even its size is read there.
    EXPECT_TRUE(waitUntil([&] { return onMain([&] { return cloud->signIns.size(); }) == 1; }));
    onMain([&] {
        EXPECT_EQ(cloud->signIns[0].identityToken, "token-1");
        // The browser was given the hash and the cloud link the raw nonce; hashing the raw one
        // must give the value in the request.
        EXPECT_EQ(AppleSignIn::hashedNonce(cloud->signIns[0].rawNonce), session->item("nonce"));
        EXPECT_FALSE(model->isSigningIn());
        EXPECT_FALSE(model->signInError());
        return true;
    });

    // Cancelled from the setup window: nothing to show, nothing registered.
    onMain([&] {
        asio::co_spawn(mainThread.executor(), model->signIn(), asio::detached);
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return browser.at(1) != nullptr; }));
    onMain([&] {
        model->cancelSignIn();
        return true;
    });
    EXPECT_TRUE(waitUntil([&] { return !onMain([&] { return model->isSigningIn(); }); }));
    EXPECT_EQ(browser.at(1)->cancels, 1);
    onMain([&] {
        EXPECT_FALSE(model->signInError());
        // Still the one from the first attempt.
        EXPECT_EQ(cloud->signIns.size(), 1u);
        return true;
    });

    // Any other failure: the model's own text.
    onMain([&] {
        asio::co_spawn(mainThread.executor(), model->signIn(), asio::detached);
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return browser.at(2) != nullptr; }));
    onMain([&] {
        // The browser's own words are passed in so that the check below can tell them from the
        // text the model shows.
        browser.at(2)->finish(std::nullopt, WebAuthenticationSession::Error{false, "the browser went away"});
        return true;
    });
    EXPECT_TRUE(waitUntil([&] { return onMain([&] { return model->signInError(); }).has_value(); }));
    onMain([&] {
        EXPECT_EQ(model->signInError(), std::optional<std::string>(HostAppModel::signInFailureText));
        EXPECT_FALSE(model->isSigningIn());
        return true;
    });
}

}  // namespace
}  // namespace velto::host::servicetest
