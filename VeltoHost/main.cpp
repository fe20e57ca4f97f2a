#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>
#include <QSettings>
#include <QSysInfo>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Power/DisplaySleepGuard.h"
#include "VeltoHost/App/HostSettingsWatcher.h"
#include "VeltoHost/App/MainExecutor.h"
#include "VeltoHost/Capture/CaptureSystem.h"
#include "VeltoHost/Curtain/PrivacyCurtainEnvironment.h"
#include "VeltoHost/Pairing/PairingThrottle.h"
#include "VeltoHost/Pairing/PairingWindowController.h"
#include "VeltoHost/Platform/Avahi/AvahiServiceAdvertiser.h"
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"
#include "VeltoHost/Platform/Login/WorkspaceSystemEventSource.h"
#include "VeltoHost/Platform/Mutter/MutterCaptureSystem.h"
#include "VeltoHost/Platform/Power/IOKitPowerAssertionBackend.h"
#include "VeltoHost/Platform/Qt/AppKitPairingWindow.h"
#include "VeltoHost/Platform/SecretService/KeychainKeyStore.h"
#include "VeltoHost/Platform/X11/PrivacyCurtainPanels.h"
#include "VeltoHost/Platform/X11/X11CaptureSystem.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/Session/ControllingSlot.h"
#include "VeltoHost/Settings/HostLANPortPreference.h"
#include "VeltoHost/Settings/HostSettingsFile.h"

namespace asio = boost::asio;
using namespace velto;
using namespace velto::host;

namespace {

// This computer's name as clients see it.
std::string localHostName() {
    auto name = QSysInfo::machineHostName().trimmed().toStdString();
    return name.empty() ? std::string("Computer") : name;
}

HostQualityMode storedQualityMode() {
    QSettings settings(hostSettingsFileName(), QSettings::IniFormat);
    auto value = settings.value("hostQualityMode");
    auto text = value.typeId() == QMetaType::QString ? value.toString().toStdString() : std::string();
    return hostQualityModeFromString(text).value_or(HostQualityMode::automatic);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("XCTestConfigurationFilePath") != nullptr) {
        return EXIT_SUCCESS;  // the empty test application
    }

    // The desktop decides what captures, injects and reads the clipboard. Where only part of the
    // screen could be shared, the host refuses to run rather than stream a partial picture.
    auto desktop = DesktopPlatform::make();
    if (auto refusal = desktop.refusal()) {
        std::fprintf(stderr, "morrowglint-host: %s\n", refusal->c_str());
        return EXIT_FAILURE;
    }
    if (desktop.kind == DesktopKind::x11) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            std::fputs("morrowglint-host: no X display: DISPLAY is not set. Start it from your desktop session, or set "
                       "DISPLAY to the X server to share.\n",
                       stderr);
            return EXIT_FAILURE;
        }
        // A curtain of an earlier run that died with it may have left the screens black.
        PrivacyCurtainPanels::restoreSavedRamps();
    }

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Morrowglint Host");
    MainExecutor::Context mainContext;
    auto main = mainContext.executor();
    // Sessions, peers, the listener and connections run here.
    asio::thread_pool sessionPool(4);

    // The composition, in start-up order: what sessions share, identity, the service.
    auto systemEvents = std::make_shared<WorkspaceSystemEventSource>();
    // A Wayland desktop has no curtain yet: sessions there never offer one.
    auto privacyCurtain =
        desktop.curtainAvailable() ? PrivacyCurtainEnvironment::application(main) : PrivacyCurtainEnvironment{};
    auto pairStore = std::make_shared<FilePairStore>(FilePairStore::defaultLocation());
    auto sleepGuard =
        std::make_shared<DisplaySleepGuard>(std::make_shared<IOKitPowerAssertionBackend>(), "Velto Host session");
    auto pairingWindows = std::make_shared<PairingWindowController>(AppKitPairingWindow::open);
    auto throttle = std::make_shared<PairingThrottle>(PairingThrottle::Limits{});
    auto controllingSlot = std::make_shared<ControllingSlot>();
    auto portPreference = std::make_shared<HostLANPortPreference>();
    auto keyStore = std::make_shared<KeychainKeyStore>("dev.velto.host", "device-key");

    HostService::Dependencies d;
    d.hostName = localHostName();
    d.serviceName = d.hostName;
    d.keyStore = keyStore;
    d.pairStore = pairStore;
    d.sleepGuard = sleepGuard;
    d.eventPoster = desktop.eventPoster;
    d.pairingPresenter = pairingWindows;
    d.pairingThrottle = throttle;
    d.controllingSlot = controllingSlot;
    d.lanPortStore = portPreference;
    d.systemEvents = systemEvents;
    d.privacyCurtain = privacyCurtain;
    d.clipboardBackend = desktop.clipboard;
    d.advertiser = AvahiServiceAdvertiser::make();
    auto captureSystem = desktop.kind == DesktopKind::x11 ? x11CaptureSystem() : mutterCaptureSystem();
    d.captureFactory = makeCaptureFactory(sessionPool.get_executor(), std::move(captureSystem));
    d.mainExecutor = main;
    d.sessionExecutor = sessionPool.get_executor();
    auto service = HostService::make(std::move(d));
    service->setQualityMode(storedQualityMode());

    // The curtain setting switched off in the settings file ends every curtain that is up.
    HostSettingsWatcher settingsWatcher(hostSettingsFileName(), [main, service] {
        asio::co_spawn(main, service->stopCurtainsIfDisabled(), asio::detached);
    });

    asio::co_spawn(main, service->start(), asio::detached);

    // Ordered shut-down on SIGINT or SIGTERM: sessions end with a bye, the listener stops, and
    // only then does the event loop end.
    asio::signal_set stopSignals(sessionPool, SIGINT, SIGTERM);
    stopSignals.async_wait([main, service](const boost::system::error_code& error, int) {
        if (error) return;
        asio::co_spawn(
            main,
            [service]() -> asio::awaitable<void> {
                co_await service->stop();
                QCoreApplication::quit();
            },
            asio::detached);
    });

    int status = QApplication::exec();
    stopSignals.cancel();
    sessionPool.stop();
    sessionPool.join();
    return status;
}
