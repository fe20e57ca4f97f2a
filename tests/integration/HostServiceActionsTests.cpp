// The host service's actions over whole sessions it admitted: a paired client connects at each
// tier through the service, and the host user's clipboard push, folder share, reveal of received
// files and restore reach exactly the sessions whose tier allows them; a share or restore that
// reaches none says why.
#include "HostServiceHarness.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/Files/HostSharedFolderStore.h"

namespace velto::host::sessiontest {
namespace {

namespace fs = std::filesystem;
using velto::testing::TemporaryFolder;

// Writes down every reveal instead of opening a file manager.
class RecordingFileViewer final : public FileViewer {
public:
    void activateFileViewerSelectingURLs(const std::vector<fs::path>& urls) override {
        std::lock_guard guard(mutex);
        reveals.push_back(urls);
    }
    std::vector<std::vector<fs::path>> snapshot() {
        std::lock_guard guard(mutex);
        return reveals;
    }

private:
    std::mutex mutex;
    std::vector<std::vector<fs::path>> reveals;
};

// A curtain that shows nothing and never fails.
class QuietCurtain final : public PrivacyCurtainBackend {
public:
    void show(const std::set<std::uint32_t>&, Callback, Callback) override {}
    void orderFront() override {}
    void tearDown() override {}
    bool isIntact() override { return true; }
};

class HostServiceActionsTest : public HostServiceFixture {
protected:
    void SetUp() override {
        HostServiceFixture::SetUp();
        auto folders = velto::testing::SharingFolders::makeIn(temp.path());
        records = folders.records;
        photos = folders.shared;
    }

    void startService(PrivacyCurtainEnvironment curtain = {}) {
        HostServiceFixture::startService([&](HostService::Dependencies& d) {
            d.privacyCurtain = std::move(curtain);
            d.fileAuthorizationFactory = [this] {
                ++authorizations;
                HostFileAuthorization::Operations operations;
                operations.chooseFolder = [this]() -> asio::awaitable<std::optional<fs::path>> { co_return photos; };
                operations.makeStore = [this] {
                    return std::make_unique<HostSharedFolderStore>(records,
                                                                   std::make_shared<SystemHostFolderBookmarkAccess>());
                };
                operations.reportFailure = [this](std::exception_ptr error) -> asio::awaitable<void> {
                    std::lock_guard guard(alertsLock);
                    alerts.push_back(HostFileAuthorization::failureAlertText(error).title);
                    co_return;
                };
                return std::make_shared<HostFileAuthorization>(std::move(operations));
            };
            d.fileViewer = viewer;
        });
    }

    void disconnect(const std::shared_ptr<TestClient>& c) {
        c->sendSignaling(SignalingMessage::bye("disconnect"));
        ASSERT_TRUE(waitUntil([&] {
            sleeper.advance(HostSessionCoordinator::lingerDuration);
            return sessionCount() == 0;
        }));
    }

    TemporaryFolder temp;
    fs::path records;
    fs::path photos;
    std::atomic<int> authorizations{0};
    std::mutex alertsLock;
    std::vector<std::string> alerts;  // titles of the alerts the host user saw
    std::shared_ptr<RecordingFileViewer> viewer = std::make_shared<RecordingFileViewer>();
};

TEST_F(HostServiceActionsTest, EachActionReachesOnlyTheTiersThatAllowIt) {
    startService();
    struct Case {
        AuthorizationTier tier;
        bool getsClipboard;
        bool usesFiles;
    };
    const std::vector<Case> cases{{AuthorizationTier::viewOnly, false, false},
                                  {AuthorizationTier::desktopOnly, true, false},
                                  {AuthorizationTier::full, true, true}};
    for (auto [tier, getsClipboard, usesFiles] : cases) {
        SCOPED_TRACE(std::string(toString(tier)));
        onMain([this] {
            clipboard->contents = ClipboardSnapshot::Content{ClipboardType::text, bytesOf("from the host")};
            return true;
        });
        auto c = connectPaired(tier);
        auto before = authorizations.load();

        mainThread.await(service->sendClipboardToSessions());
        mainThread.await(service->shareFolderWithSessions());
        if (usesFiles) {
            // The tier travels on "control", which can open on the host before "files": a share
            // whose folder cannot be announced yet is dropped, and the host user would share again.
            EXPECT_TRUE(waitUntil([&] {
                if (c->waitFor([](const auto& r) { return !r.files.empty(); }, 200ms)) return true;
                mainThread.await(service->shareFolderWithSessions());
                return false;
            }));
            before = authorizations.load() - 1;
        }
        mainThread.await(service->revealReceivedFiles());
        mainThread.await(service->restoreSharedFolders());

        if (usesFiles) {
            // Shared, shown in the file manager, then shared again from the device's record.
            EXPECT_EQ(authorizations.load(), before + 2);
            ASSERT_TRUE(c->waitFor([](const auto& r) { return r.files.size() >= 2; }));
            auto last = FileBrowserMessage::decode(c->record.snapshot().files.back());
            auto roots = last.get<FileBrowserMessage::Roots>();
            ASSERT_TRUE(roots);
            ASSERT_EQ(roots->roots.size(), 1u);
            EXPECT_EQ(roots->roots[0].displayName, "Photos");
            auto reveals = viewer->snapshot();
            ASSERT_EQ(reveals.size(), 1u);
            EXPECT_EQ(reveals[0], std::vector<fs::path>(1, photos / ".velto-inbox"));
            std::lock_guard guard(alertsLock);
            EXPECT_EQ(std::count(alerts.begin(), alerts.end(), "Shared folders need full access"), 0);
            alerts.clear();
        } else {
            EXPECT_TRUE(viewer->snapshot().empty());
            // Share and restore say why nothing happens; showing received files has nothing to show.
            std::lock_guard guard(alertsLock);
            EXPECT_EQ(alerts, std::vector<std::string>(2, "Shared folders need full access"));
            EXPECT_EQ(authorizations.load(), before + 2) << "only the alerts";
            alerts.clear();
        }
        if (getsClipboard) {
            // The first push can come before the client's clipboard channel is open, and a push
            // that cannot be made is dropped: the host user would press again.
            EXPECT_TRUE(waitUntil([&] {
                if (c->waitFor([](const auto& r) { return !r.clipboard.empty(); }, 200ms)) return true;
                mainThread.await(service->sendClipboardToSessions());
                return false;
            }));
        } else {
            EXPECT_TRUE(c->record.snapshot().clipboard.empty());
        }
        disconnect(c);
    }
}

// The host user switches the curtain setting off while a session's curtain is up: the service
// asks every session, and the one whose curtain the setting no longer allows ends.
TEST_F(HostServiceActionsTest, SwitchingTheCurtainSettingOffEndsACurtainThatIsUp) {
    // Owned by the sessions' copies of the environment, which may outlive this test's body.
    auto settingOn = std::make_shared<std::atomic<bool>>(true);
    PrivacyCurtainEnvironment curtain;
    curtain.isEnabled = [settingOn] { return settingOn->load(); };
    curtain.makeBackend = []() -> std::unique_ptr<PrivacyCurtainBackend> { return std::make_unique<QuietCurtain>(); };
    curtain.permissionsGranted = [] { return true; };
    curtain.now = [this] { return std::chrono::duration<double>(sleeper.now()).count(); };
    curtain.scheduleExpiry = false;
    startService(curtain);

    auto capabilities = clientCapabilities;
    capabilities.desktopCanvasVersion = 1;
    capabilities.privacyCurtain = true;
    auto c = connectPaired(AuthorizationTier::full, capabilities);
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopLayout>().empty(); }));
    auto layout = c->record.snapshot().controlOf<ControlMessage::DesktopLayout>().front().layout;
    c->sendControl(ControlMessage::DesktopLayoutAccepted{layout.sessionID});
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::DesktopInputReady>().empty(); }));
    auto curtainStates = [&c] { return c->record.snapshot().controlOf<ControlMessage::PrivacyCurtainState>(); };
    c->sendControl(ControlMessage::PrivacyCurtainRequest{true});
    ASSERT_TRUE(c->waitFor([](const auto& r) { return !r.template controlOf<ControlMessage::PrivacyCurtainState>().empty(); }));
    ASSERT_EQ(curtainStates().back().state, PrivacyCurtainState::active);

    // While the setting stays on, asking changes nothing.
    mainThread.await(service->stopCurtainsIfDisabled());
    EXPECT_EQ(curtainStates().size(), 1u);
    EXPECT_FALSE(c->record.snapshot().byeReason().has_value());

    *settingOn = false;
    mainThread.await(service->stopCurtainsIfDisabled());
    EXPECT_TRUE(c->waitFor([](const auto& r) { return r.byeReason() == "emergency_stop"; }));
    // The bye comes before the session's teardown: the session ends by itself after it.
    EXPECT_TRUE(waitUntil([&] { return sessionCount() == 0; }));
}

}  // namespace
}  // namespace velto::host::sessiontest
