// The composition root: every long-lived object of the application, built in start-up order.
#include "VeltoHost/App/HostAppModel.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "VeltoCore/Cloud/AccountClient.h"
#include "VeltoCore/Cloud/BeastHTTPTransport.h"
#include "VeltoCore/Cloud/BeastWebSocketConnector.h"
#include "VeltoCore/Cloud/CloudEndpoint.h"
#include "VeltoCore/Support/BuildSettings.h"
#include "VeltoHost/Cloud/AccountClientCalls.h"
#include "VeltoHost/Cloud/CloudLink.h"
#include "VeltoHost/Platform/Browser/BrowserAuthenticationSession.h"
#include "VeltoHost/Updates/ApplicationUpdateFramework.h"
#include "VeltoHost/Updates/UpdateFeed.h"

#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoHost/Pairing/RecoveringPairStore.h"
#include "VeltoHost/Capture/CaptureSystem.h"
#include "VeltoHost/Curtain/PrivacyCurtainEnvironment.h"
#include "VeltoHost/Pairing/PairingThrottle.h"
#include "VeltoHost/Pairing/PairingWindowController.h"
#include "VeltoHost/Platform/Autostart/XDGAutostartBackend.h"
#include "VeltoHost/Platform/Avahi/AvahiServiceAdvertiser.h"
#include "VeltoHost/Platform/DBus/LocalHostName.h"
#include "VeltoHost/Platform/Login/LogindSystemEventSource.h"
#include "VeltoHost/Platform/Mutter/MutterCaptureSystem.h"
#include "VeltoHost/Platform/PackageKit/PackageKitSoftwareInstaller.h"
#include "VeltoHost/Platform/Power/LogindPowerAssertionBackend.h"
#include "VeltoHost/Platform/Power/IdleSuspendInhibitor.h"
#include "VeltoHost/Platform/Qt/QtPairingWindow.h"
#include "VeltoHost/Platform/Qt/FolderSharingDialogs.h"
#include "VeltoHost/Platform/Qt/QtUpdateUserDriver.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"
#include "VeltoHost/Platform/SecretService/SecretServiceUnlockWatch.h"
#include "VeltoHost/Platform/UPower/UPowerPowerSource.h"
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"
#include "VeltoHost/Platform/X11/X11CurtainConnection.h"
#include "VeltoHost/Platform/X11/X11CaptureSystem.h"
#include "VeltoHost/Platform/X11/X11GlobalShortcut.h"
#include "VeltoHost/Session/ControllingSlot.h"
#include "VeltoHost/Settings/HostLANPortPreference.h"
#include "VeltoHost/Settings/HostSettingsFile.h"

namespace velto::host {

namespace {

// The cloud link of a build made with a cloud service; none without one. A build whose address
// is not a public HTTPS address does not start.
std::shared_ptr<HostCloudLink> makeCloudLink(const HostAppModel::Environment& environment,
                                             const std::shared_ptr<HostService>& service, const std::string& hostName) {
    if (buildsettings::veltoAPIBaseURL.empty()) return nullptr;
    auto base = CloudEndpoint::productionURL(buildsettings::veltoAPIBaseURL);
    if (!base) {
        std::fprintf(stderr, "morrowglint-host: the cloud service's address is not a public HTTPS address\n");
        std::exit(EXIT_FAILURE);
    }
    std::weak_ptr<HostService> weakService = service;
    CloudLink::Dependencies c;
    c.mainExecutor = environment.mainExecutor;
    c.clientExecutor = environment.sessionExecutor;
    c.account = std::make_shared<AccountClientCalls>(
        AccountClient(*base, std::make_shared<BeastHTTPTransport>(environment.sessionExecutor)));
    // Found by service and account; the label is what the user reads in their keyring's application.
    c.sessionKeyStore =
        std::make_shared<SecretServiceKeyStore>("dev.velto.host", "cloud-session", "Morrowglint Host cloud sign-in");
    c.signerSource = [weakService]() -> std::shared_ptr<const DeviceSigner> {
        auto live = weakService.lock();
        if (!live) throw std::runtime_error("the host service has ended");
        return live->hostSigner();
    };
    c.hostName = hostName;
    c.connector = std::make_shared<BeastWebSocketConnector>(environment.sessionExecutor);
    c.publishAccountID = [weakService](std::optional<std::string> accountID) {
        if (auto live = weakService.lock()) live->setAccountID(std::move(accountID));
    };
    c.admit = [weakService](CloudLink::Channel channel, DeviceID peer, ICEConfiguration configuration) {
        // Without a service the channel stays in the link's list and is closed with it.
        if (auto live = weakService.lock()) live->admit(std::move(channel), peer, std::move(configuration));
    };
    return CloudLink::make(std::move(c));
}

}  // namespace

std::shared_ptr<HostAppModel> HostAppModel::makeApplication(Environment environment) {
    auto main = environment.mainExecutor;
    const auto& desktop = environment.desktop;
    Parts parts;
    parts.mainExecutor = main;
    parts.desktop = desktop.kind;
    parts.settingsFile = hostSettingsFileName();
    // What may record and control is read from the desktop the host serves: on Wayland never
    // through Xwayland, which sees only the windows of X11 programs.
    parts.permissions = PermissionsMonitor::make(
        main, desktop.permissions ? desktop.permissions : std::make_shared<FixedPermissionsProbe>(false, false));
    auto powerSource = std::make_shared<UPowerPowerSource>();
    parts.reachability = HostReachabilityPolicy::make(
        main, std::make_shared<IdleSuspendInhibitor>(), [powerSource] { return powerSource->isOnAC(); },
        [powerSource](std::function<void()> changed) { return powerSource->observe(std::move(changed)); });
    parts.loginItem = std::make_shared<LaunchAtLoginSetting>(std::make_shared<XDGAutostartBackend>());

    auto systemEvents = std::make_shared<LogindSystemEventSource>();
    // A Wayland desktop has no curtain yet: sessions there never offer one.
    auto privacyCurtain =
        desktop.curtainAvailable() ? PrivacyCurtainEnvironment::application(main) : PrivacyCurtainEnvironment{};
    // Sessions read the curtain switch from their own threads: they read the model's copy of
    // it, never a settings object.
    if (desktop.curtainAvailable()) {
        privacyCurtain.isEnabled = [curtainAllowed = parts.curtainAllowed] { return curtainAllowed->load(); };
    }
    parts.sleepGuard =
        std::make_shared<DisplaySleepGuard>(std::make_shared<LogindPowerAssertionBackend>(), "Morrowglint Host session");

    HostService::Dependencies d;
    d.hostName = localHostName();
    d.serviceName = d.hostName;
    d.keyStore = std::make_shared<SecretServiceKeyStore>("dev.velto.host", "device-key", "Morrowglint Host device key");
    // A keyring still locked at start is waited for; the model tells the user why nothing listens.
    d.keyStoreUnlock = SecretServiceUnlockWatch::make(main);
    auto builtModel = std::make_shared<std::weak_ptr<HostAppModel>>();
    d.reportStartWait = [builtModel](std::optional<std::string> reason) {
        if (auto model = builtModel->lock()) model->reportStartWait(std::move(reason));
    };
    // A damaged paired-devices file is kept aside and a fresh list starts; the menu and the setup
    // window then say that devices paired before must pair again.
    d.pairStore = std::make_shared<RecoveringPairStore>(FilePairStore::defaultLocation(), [main, builtModel] {
        boost::asio::post(main, [builtModel] {
            if (auto model = builtModel->lock()) model->notePairedDevicesReset();
        });
    });
    d.sleepGuard = parts.sleepGuard;
    d.eventPoster = desktop.eventPoster;
    d.pairingPresenter = std::make_shared<PairingWindowController>(QtPairingWindow::open);
    d.pairingThrottle = std::make_shared<PairingThrottle>(PairingThrottle::Limits{});
    d.controllingSlot = std::make_shared<ControllingSlot>();
    d.lanPortStore = std::make_shared<HostLANPortPreference>();
    d.systemEvents = systemEvents;
    d.privacyCurtain = privacyCurtain;
    d.clipboardBackend = desktop.clipboard;
    d.fileViewer = desktop.fileViewer;
    d.fileAuthorizationFactory = desktop.fileAuthorization;
    d.advertiser = AvahiServiceAdvertiser::make();
    auto captureSystem = desktop.kind == DesktopKind::x11 ? x11CaptureSystem() : mutterCaptureSystem();
    d.captureFactory = makeCaptureFactory(environment.sessionExecutor, std::move(captureSystem));
    d.mainExecutor = main;
    d.sessionExecutor = environment.sessionExecutor;
    auto hostName = d.hostName;
    parts.service = HostService::make(std::move(d));
    if (auto cloud = makeCloudLink(environment, parts.service, hostName)) parts.cloud = cloud;

    static_assert(UpdateFeedItem::maxPackageLength <= BeastHTTPTransport::largestBodyBytes,
                  "the transport must take the largest package a feed may offer");
    // Software updates, when this build carries their settings; a build whose settings are
    // present but unsafe does not start.
    try {
        std::weak_ptr<HostService> service = parts.service;
        parts.updater = std::make_shared<HostUpdater>(
            updateInfoDictionary(buildsettings::updateFeedURL, buildsettings::updatePublicEDKey,
                                 buildsettings::updateRequireSignedFeed, buildsettings::updateVerifyBeforeExtraction),
            false,
            [service] {
                auto live = service.lock();
                return live && live->sessions().empty() && !live->updatesInstalling();
            },
            [service] {
                auto live = service.lock();
                return live && live->prepareForUpdateInstallation();
            },
            [service] {
                if (auto live = service.lock()) live->setUpdatesInstalling(false);
            },
            applicationUpdateFramework(main, std::make_shared<BeastHTTPTransport>(main),
                                       {[] { return std::make_shared<PackageKitSoftwareInstaller>(); },
                                        [] { return std::make_shared<QtUpdateUserDriver>(); }},
                                       [builtModel] {
                                           auto model = builtModel->lock();
                                           return model && model->relaunchAfterUpdate();
                                       }));
    } catch (const HostUpdateConfigurationError& error) {
        std::fprintf(stderr, "morrowglint-host: %s\n", error.what());
        std::exit(EXIT_FAILURE);
    }
    // Sign-in through the browser, in a build with the cloud service; addresses the checks refuse
    // stop the program, as they stop the configure step.
    if (!buildsettings::signInAuthorizeBaseURL.empty() || !buildsettings::signInReturnBaseURL.empty()) {
        auto authorization = CloudEndpoint::productionURL(buildsettings::signInAuthorizeBaseURL);
        auto returnHost = CloudEndpoint::productionURL(buildsettings::signInReturnBaseURL);
        if (!authorization || !returnHost) {
            std::fprintf(stderr, "morrowglint-host: this build's sign-in addresses are not public HTTPS addresses\n");
            std::exit(EXIT_FAILURE);
        }
        parts.appleSignIn = AppleSignIn::make(main, {*authorization, *returnHost},
                                              BrowserAuthenticationSession::applicationFactory(main));
    }
    if (desktop.kind == DesktopKind::x11) parts.restoreCurtain = [] { RandRGammaCurtain::restoreSavedRamps(); };
    // On X11 a key grab on the root window; mutter gives a program no key of its own, so on GNOME
    // Wayland the menu names no shortcut.
    if (desktop.kind == DesktopKind::x11) parts.grabStopShortcut = X11GlobalShortcut::grabStopRemoteSession;
    if (desktop.kind == DesktopKind::x11 && desktop.curtainAvailable()) {
        parts.curtainKeyHeldElsewhere = [] { return X11CurtainConnection::emergencyKeyHeldElsewhere(); };
    }
    parts.makeSupportReport = [] { return SupportDiagnostics::shared().exportForUserRequest(); };
    parts.chooseSaveLocation = [](std::string fileName) { return chooseSaveLocationWithSavePanel(std::move(fileName)); };
    auto model = make(std::move(parts));
    *builtModel = model;
    return model;
}

}  // namespace velto::host
