#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Power/DisplaySleepGuard.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/App/GlobalShortcut.h"
#include "VeltoHost/App/HostCloudLink.h"
#include "VeltoHost/App/HostReachabilityPolicy.h"
#include "VeltoHost/App/HostUpdating.h"
#include "VeltoHost/App/LaunchAtLoginSetting.h"
#include "VeltoHost/App/ObserverList.h"
#include "VeltoHost/App/PermissionsMonitor.h"
#include "VeltoHost/Cloud/AppleSignIn.h"
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/Settings/HostQualityMode.h"

namespace velto::host {

// Where the host is in its start: what the tray and the setup window say while nothing listens.
enum class ServiceStartState {
    notStarted,
    // Screen recording or input control is not possible yet.
    waitingForPermissions,
    // Something else must happen first; `HostAppModel::startWaitReason()` says what.
    waiting,
    starting,
    serving,
    shuttingDown,
    stopped,
};

// The one model of the application, built once at start: it owns every long-lived object,
// starts the host service once the desktop allows it, keeps the user's settings and runs the
// user's actions, and shuts everything down in order. The tray menu and the windows only read
// it and call it. Main thread only; every awaitable runs on the main thread and must be
// started there.
class HostAppModel : public std::enable_shared_from_this<HostAppModel> {
public:
    using Executor = boost::asio::any_io_executor;
    template <class T>
    using Awaitable = boost::asio::awaitable<T>;

    static constexpr auto permissionsInterval = std::chrono::seconds(1);
    // Past this the shut-down gives up on what still runs: the screens' gamma is put back,
    // every inhibitor is released and the process may end.
    static constexpr auto shutdownDeadline = std::chrono::seconds(5);

    // Settings keys, as in the user's settings file.
    static constexpr const char* stayReachableKey = "stayReachableWhilePluggedIn";
    static constexpr const char* privacyCurtainKey = "hostPrivacyCurtainEnabled";
    static constexpr const char* qualityModeKey = "hostQualityMode";

    static constexpr const char* supportExportFailureText =
        "Could not save the support report. Choose another location and try again.";
    static constexpr const char* signInFailureText =
        "Signing in could not finish. Check your connection and try again.";
    static constexpr const char* supportReportFileName = "Morrowglint-support.json";

    // Asks the host user where to save a file, proposing `fileName`; none when they cancelled.
    // Never modal.
    using ChooseSaveLocation = std::function<Awaitable<std::optional<std::filesystem::path>>(std::string fileName)>;

    // What the model is built from: the application's own objects (`makeApplication`) or a
    // test's.
    struct Parts {
        Executor mainExecutor;
        // The desktop served: how the views explain a missing permission.
        DesktopKind desktop = DesktopKind::x11;
        std::shared_ptr<PermissionsMonitor> permissions;
        std::shared_ptr<HostReachabilityPolicy> reachability;
        std::shared_ptr<LaunchAtLoginSetting> loginItem;
        std::shared_ptr<HostService> service;
        std::shared_ptr<HostUpdating> updater = std::make_shared<UnavailableHostUpdater>();
        std::shared_ptr<HostCloudLink> cloud = std::make_shared<UnavailableCloudLink>();
        // The browser sign-in; none in a build without the cloud service.
        std::shared_ptr<AppleSignIn> appleSignIn;
        // The user's settings file (INI).
        QString settingsFile;
        // What sessions read, from their own threads, for "hostPrivacyCurtainEnabled": the
        // model keeps it equal to the setting, so no settings object is shared across threads.
        std::shared_ptr<std::atomic<bool>> curtainAllowed = std::make_shared<std::atomic<bool>>(false);
        // Released when the shut-down runs out of time.
        std::shared_ptr<DisplaySleepGuard> sleepGuard;
        // Puts the screens' gamma back when the shut-down runs out of time; any thread.
        std::function<void()> restoreCurtain;
        // The support report as the host user saves it; throws when none can be made.
        std::function<Bytes()> makeSupportReport;
        ChooseSaveLocation chooseSaveLocation;
        // Takes the desktop-wide "Stop Remote Session" shortcut once launching finished; none
        // where the desktop has no way to give one.
        GrabGlobalShortcut grabStopShortcut;
        // Whether another program holds the curtain's emergency key (Control+Alt+Super+Escape),
        // asked each time the menu opens; none where the host has no curtain.
        std::function<bool()> curtainKeyHeldElsewhere;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
        std::chrono::nanoseconds shutdownDeadline = HostAppModel::shutdownDeadline;
    };

    // What the application's composition needs from the entry point.
    struct Environment {
        Executor mainExecutor;
        // Where sessions, peers, the listener and capture run.
        Executor sessionExecutor;
        DesktopPlatform desktop;
    };

    // The application's model: builds every long-lived object in start-up order (the
    // composition root). Touches neither the network nor the screen.
    static std::shared_ptr<HostAppModel> makeApplication(Environment environment);
    // A model over the given parts; reads the stored settings.
    static std::shared_ptr<HostAppModel> make(Parts parts);
    ~HostAppModel();
    HostAppModel(const HostAppModel&) = delete;
    HostAppModel& operator=(const HostAppModel&) = delete;

    // Life.
    // Once launching finished: polls the permissions, applies the stay-reachable setting, shows
    // the setup window when a permission is missing, and starts the service.
    void applicationDidFinishLaunching();
    // Replaces the start task: waits until both permissions are there, starts the host service,
    // then connects the cloud link. Nothing listens or connects before.
    void startService();
    // The ordered shut-down: stay-reachable off, the start task cancelled, the cloud link and
    // the host service stopped. Gives false when the deadline cut it short. Later calls wait
    // for the first one.
    Awaitable<bool> shutdown();
    // The tray's Quit: runs the application's one way out (the entry's quit handler).
    void requestQuit();
    // An update was installed: the application ends in order and its entry then starts the
    // installed program again. Refused (false) while a session is live.
    bool relaunchAfterUpdate();
    bool relaunchRequested() const { return relaunchRequested_; }
    // "Stop Remote Session": every live session ends as an emergency stop, once each.
    void stopRemoteSessions();
    // Whether the desktop gave the host its "Stop Remote Session" shortcut; it is released when
    // the shut-down starts.
    bool stopShortcutAvailable() const { return stopShortcut_ != nullptr; }
    // Whether another program held the curtain's emergency key when last asked: no curtain can
    // go up meanwhile.
    bool curtainKeyHeldElsewhere() const { return curtainKeyHeldElsewhere_; }
    void refreshCurtainKey() {
        if (parts_.curtainKeyHeldElsewhere) observers_.store(curtainKeyHeldElsewhere_, parts_.curtainKeyHeldElsewhere());
    }
    // The entry's quit handler: everything that ends the application calls it.
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }

    // What the start waits for, told by whatever makes it wait (the keyring, say); none once
    // it waits no more. Shown by the user interface while the state is `waiting`.
    void reportStartWait(std::optional<std::string> reason);
    ServiceStartState serviceStartState() const { return serviceStartState_; }
    const std::optional<std::string>& startWaitReason() const { return startWaitReason_; }
    // The paired-devices file was damaged and a fresh list started in this run.
    void notePairedDevicesReset() { observers_.store(pairedDevicesReset_, true); }
    bool pairedDevicesReset() const { return pairedDevicesReset_; }

    // The objects the views read.
    DesktopKind desktop() const { return parts_.desktop; }
    const std::shared_ptr<PermissionsMonitor>& permissions() const { return permissions_; }
    const std::shared_ptr<HostService>& service() const { return service_; }
    HostCloudLink& cloud() const { return *cloud_; }
    HostUpdating& updater() const { return *updater_; }
    HostReachabilityPolicy& reachability() const { return *reachability_; }
    LaunchAtLoginSetting& loginItem() const { return *loginItem_; }

    // Settings: each assignment writes the setting (also an unchanged one) and applies it.
    bool stayReachableWhilePluggedIn() const { return stayReachableWhilePluggedIn_; }
    void setStayReachableWhilePluggedIn(bool value);
    bool privacyCurtainEnabled() const { return privacyCurtainEnabled_; }
    // Switched off, every curtain that is up ends its session as an emergency stop.
    void setPrivacyCurtainEnabled(bool value);
    HostQualityMode qualityMode() const;
    // For connections admitted from now on.
    void setQualityMode(HostQualityMode mode);
    // The settings file changed on disk (edited by hand): the curtain switch follows it.
    void settingsFileChanged();

    // User actions.
    // Asks where to save the support report and writes it there atomically.
    Awaitable<void> exportSupportReport();
    const std::optional<std::string>& supportExportError() const { return supportExportError_; }
    // Opens the setup window, runs the sign-in in the browser and hands its result to the cloud
    // link. A cancelled sign-in shows nothing; any other failure shows `signInFailureText`.
    Awaitable<void> signIn();
    // The setup window's Cancel: ends the browser sign-in that waits.
    void cancelSignIn();
    const std::optional<std::string>& signInError() const { return signInError_; }
    bool isSigningIn() const { return isSigningIn_; }

    // The windows of the user interface, shown on the model's behalf.
    void setSetupWindowPresenter(std::function<void()> show) { showSetupWindow_ = std::move(show); }
    void setNoticesWindowPresenter(std::function<void()> show) { showNoticesWindow_ = std::move(show); }
    void showSetupWindow();
    void showNoticesWindow();

    // Told after one of the model's own observable values changed.
    int addObserver(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    explicit HostAppModel(Parts parts);
    void readStoredSettings();
    // The start task `generation`; it holds the model weakly.
    static Awaitable<void> runServiceStart(std::weak_ptr<HostAppModel> weakSelf, std::uint64_t generation);
    Awaitable<bool> runShutdown();
    // Stops the cloud link and the host service; gives after the last of them.
    Awaitable<void> stopEverything();
    void writeSetting(const char* key, const QString& value);
    void writeSetting(const char* key, bool value);
    void setStartState(ServiceStartState state);
    void cancelServiceStart();

    Parts parts_;
    std::shared_ptr<PermissionsMonitor> permissions_;
    std::shared_ptr<HostReachabilityPolicy> reachability_;
    std::shared_ptr<LaunchAtLoginSetting> loginItem_;
    std::shared_ptr<HostService> service_;
    std::shared_ptr<HostUpdating> updater_;
    std::shared_ptr<HostCloudLink> cloud_;

    bool stayReachableWhilePluggedIn_ = false;
    bool privacyCurtainEnabled_ = false;
    std::optional<std::string> supportExportError_;
    std::optional<std::string> signInError_;
    bool isSigningIn_ = false;
    ServiceStartState serviceStartState_ = ServiceStartState::notStarted;
    std::optional<std::string> startWaitReason_;
    bool pairedDevicesReset_ = false;
    // The start wait reported is the desktop's silence (not the keyring's).
    bool waitingForDesktop_ = false;

    std::unique_ptr<GlobalShortcut> stopShortcut_;
    bool curtainKeyHeldElsewhere_ = false;
    std::shared_ptr<CancellableTask> serviceStart_;
    // Raised with every start and cancellation: a start task that finds it moved ends.
    std::uint64_t serviceStartGeneration_ = 0;
    // The start task may be cancelled only while it sleeps between checks: past that it awaits
    // the service's own start, which must run to its end.
    bool serviceStartSleeping_ = false;
    bool shutdownStarted_ = false;
    bool relaunchRequested_ = false;
    std::optional<bool> shutdownOutcome_;
    std::vector<std::function<void(bool)>> shutdownWaiters_;
    std::function<void()> quitHandler_;
    std::function<void()> showSetupWindow_;
    std::function<void()> showNoticesWindow_;
    ObserverList observers_;
    const Log log_{logsubsystem::host, "app"};
};

}  // namespace velto::host
