// Renders the tray menu, the setup window in its main states, the pairing window and the about
// window to PNG files,
// as a user sees them on an X display with a tray (scripts/screenshots starts both).
//   velto_ui_screenshots <output folder> <notices folder>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include "VeltoCore/Pairing/DisplayName.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoHost/Pairing/PairingPrompt.h"
#include "VeltoHost/Pairing/PairingWindowController.h"
#include "VeltoHost/Platform/Qt/QtPairingWindow.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/UI/FakeHostUIModel.h"
#include "VeltoHost/UI/HostNoticesWindowController.h"
#include "VeltoHost/UI/HostTrayIcon.h"
#include "VeltoHost/UI/SetupWindowController.h"

using namespace velto;
using namespace velto::host;
using velto::host::testing::FakeHostUIModel;
namespace fs = std::filesystem;

namespace {

void settle(int milliseconds = 300) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        QThreadPool::globalInstance()->waitForDone(10);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool save(const QPixmap& pixmap, const fs::path& file) {
    bool ok = pixmap.save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

// The menu's own item of that name: a menu drawn anew leaves its old submenus to a deletion
// that only a running event loop carries out.
QAction* itemOf(QMenu* menu, const char* name) {
    for (auto* action : menu->actions()) {
        if (action->objectName() == QLatin1String(name)) return action;
    }
    return nullptr;
}

PairedDevice device(const std::string& name, char fill) {
    return PairedDevice{
        DeviceID::make(std::string(32, fill)).value(), name, Bytes(65, 4), AuthorizationTier::full, {}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output folder> <notices folder>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    fs::path out = argv[1];
    fs::path notices = argv[2];
    fs::create_directories(out);
    bool ok = true;

    // `trayless`: as on a desktop without a tray, where the window carries the host's menu and
    // Quit.
    auto setupShot = [&](const char* name, const std::function<void(FakeHostUIModel&)>& set, bool trayless = false) {
        FakeHostUIModel model;
        set(model);
        SetupWindowController setup;
        QMenu hostMenu;
        if (trayless) setup.setTrayless(&hostMenu);
        setup.show(model);
        settle();
        ok = save(setup.window()->grab(), out / (std::string(name) + ".png")) && ok;
        // The whole content too, as a taller window shows it.
        if (auto* scroll = setup.window()->findChild<QScrollArea*>()) {
            ok = save(scroll->widget()->grab(), out / (std::string(name) + "-full.png")) && ok;
        }
    };

    setupShot("setup-first-start", [](FakeHostUIModel&) {});
    setupShot("setup-waiting-for-screen", [](FakeHostUIModel& m) {
        m.accessibility_ = true;
        m.screenRecordingRequested_ = true;
        m.loginItemNeedsApproval_ = true;
    });
    setupShot("setup-ready", [](FakeHostUIModel& m) {
        m.screenRecording_ = m.accessibility_ = true;
        m.isListening_ = true;
        m.serviceName_ = "studio-pc";
        m.advertisedName_ = "studio-pc";
        m.port_ = 52011;
        m.localAddresses_ = {"192.168.1.20", "fd00::20"};
        m.privacyCurtainEnabled_ = true;
        m.loginItemIsEnabled_ = true;
        m.cloudState_ = HostUICloudState{HostUICloudState::Kind::online, ""};
    });
    setupShot("setup-errors", [](FakeHostUIModel& m) {
        m.screenRecording_ = m.accessibility_ = true;
        m.isListening_ = true;
        m.serviceName_ = "studio-pc";
        m.advertisedName_ = "studio-pc";
        m.cloudState_ = HostUICloudState{HostUICloudState::Kind::offline, "no network"};
        m.signInError_ = "Signing in could not finish. Check your connection and try again.";
        m.loginItemErrorMessage_ = "Could not change Launch at Login. Try again.";
    });
    // GNOME on the bus but not answering yet: nothing is known to be missing.
    setupShot("setup-gnome-not-answering", [](FakeHostUIModel& m) {
        m.desktop_ = HostUIDesktop::gnomeWayland;
        m.desktopAnswering_ = false;
    });
    setupShot("setup-no-cloud-wayland", [](FakeHostUIModel& m) {
        m.desktop_ = HostUIDesktop::gnomeWayland;
        m.accessibility_ = true;
        m.cloudState_.reset();
    });
    // Without a tray: why nothing listens yet, and where devices connect when nothing advertises.
    setupShot(
        "setup-no-tray-keyring-locked",
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.notListeningReason_ = std::string(HostService::keyringLockedWait);
        },
        true);
    setupShot(
        "setup-no-tray-no-secret-service",
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.notListeningReason_ = std::string(HostService::secretServiceMissingWait);
        },
        true);
    setupShot(
        "setup-no-tray-no-default-keyring",
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.notListeningReason_ = std::string(HostService::keyringNoDefaultWait);
        },
        true);
    setupShot(
        "setup-no-tray-not-advertised",
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.isListening_ = true;
            m.port_ = 52011;
            m.localAddresses_ = {"192.168.1.20", "fd00::20"};
        },
        true);
    // Paired devices that cannot be read: the whole reason, and no word of how to pair.
    setupShot("setup-paired-devices-unreadable", [](FakeHostUIModel& m) {
        m.screenRecording_ = m.accessibility_ = true;
        m.isListening_ = true;
        m.advertisedName_ = "studio-pc";
        m.pairedDevicesUnreadable_ =
            "Could not read the paired devices at /home/ana/.local/share/VeltoHost/paired-devices.json: "
            "Permission denied.";
    });
    setupShot(
        "setup-no-tray-paired-devices-reset",
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.isListening_ = true;
            m.advertisedName_ = "studio-pc";
            m.pairedDevicesReset_ = true;
        },
        true);

    // Without a tray: the window carries the host's menu and Quit in its footer, in sight at
    // the default size however long the content above.
    {
        FakeHostUIModel model;
        model.screenRecordingRequested_ = true;
        model.loginItemNeedsApproval_ = true;
        model.loginItemErrorMessage_ = "Could not change Launch at Login. Try again.";
        QMenu menu;
        SetupWindowController setup;
        setup.setTrayless(&menu);
        setup.show(model);
        settle();
        ok = save(setup.window()->grab(), out / "setup-no-tray.png") && ok;
    }

    // The tray: icon, menu open below it.
    FakeHostUIModel trayModel;
    trayModel.screenRecording_ = trayModel.accessibility_ = true;
    trayModel.isListening_ = true;
    trayModel.serviceName_ = "studio-pc";
    trayModel.advertisedName_ = "studio-pc";
    trayModel.port_ = 52011;
    trayModel.localAddresses_ = {"192.168.1.20", "fd00::20"};
    trayModel.readinessLines_ = {"Display: ready (1 of 2 displays captured)"};
    trayModel.cloudStatusLine_ = "Account: not available in this build";
    trayModel.sessionCount = 1;
    trayModel.privacyCurtainEnabled_ = true;
    trayModel.pairStore =
        std::vector<PairedDevice>{device("Ana's phone", 'a'), device("Living room tablet", 'b')};
    SetupWindowController traySetup;
    HostTrayIcon tray(trayModel, traySetup);
    tray.start();
    settle(1500);
    std::printf("tray available: %s\n", tray.trayAvailable() ? "yes" : "no");
    auto iconArea = tray.icon()->geometry();
    auto* screen = QGuiApplication::primaryScreen();
    QPoint at = iconArea.isValid() ? iconArea.bottomLeft() + QPoint(0, 4)
                                   : screen->availableGeometry().topRight() + QPoint(-320, 40);
    tray.menu()->popup(at);
    settle(800);
    ok = save(tray.menu()->grab(), out / "tray-menu.png") && ok;
    ok = save(screen->grabWindow(0), out / "tray-desktop.png") && ok;
    auto* qualityAction = itemOf(tray.menu(), "quality");
    if (auto* quality = qualityAction ? qualityAction->menu() : nullptr) {
        quality->popup(at + QPoint(tray.menu()->width(), 0));
        settle(500);
        ok = save(quality->grab(), out / "tray-quality.png") && ok;
        quality->hide();
    }
    auto* pairedAction = itemOf(tray.menu(), "paired-devices");
    if (auto* paired = pairedAction ? pairedAction->menu() : nullptr) {
        paired->popup(at + QPoint(tray.menu()->width(), 0));
        settle(500);
        ok = save(paired->grab(), out / "tray-paired-devices.png") && ok;
        paired->hide();
    }
    tray.menu()->hide();
    settle(200);

    // The menu again with each long reason it can carry, on this 1280-pixel screen: no line is
    // cut off, and the submenu arrows and the shortcut column stay in sight.
    auto trayShot = [&](const char* name, const std::function<void(FakeHostUIModel&)>& set,
                        const char* submenu = nullptr) {
        auto kept = trayModel;
        set(trayModel);
        tray.menu()->popup(at);
        settle(800);
        std::printf("%s: menu %d pixels wide\n", name, tray.menu()->width());
        ok = save(screen->grabWindow(0), out / (std::string(name) + ".png")) && ok;
        auto* subAction = submenu ? itemOf(tray.menu(), submenu) : nullptr;
        if (auto* sub = subAction ? subAction->menu() : nullptr) {
            auto left = tray.menu()->geometry().left();
            sub->popup(QPoint(std::max(0, left - sub->sizeHint().width()), tray.menu()->geometry().top()));
            settle(500);
            std::printf("%s: submenu %d pixels wide\n", name, sub->width());
            ok = save(screen->grabWindow(0), out / (std::string(name) + "-submenu.png")) && ok;
            sub->hide();
        }
        tray.menu()->hide();
        settle(200);
        trayModel = kept;
    };
    trayShot("tray-menu-no-default-keyring", [](FakeHostUIModel& m) {
        m.isListening_ = false;
        m.notListeningReason_ = std::string(HostService::keyringNoDefaultWait);
    });
    trayShot(
        "tray-menu-paired-devices-unreadable",
        [](FakeHostUIModel& m) {
            m.pairStore.reset();
            m.pairedDevices_.clear();
            m.pairedDevicesUnreadable_ =
                "Could not read the paired devices at /home/ana/.local/share/VeltoHost/paired-devices.json: "
                "Permission denied.";
        },
        "paired-devices");
    trayShot(
        "tray-menu-pairings-unsaveable",
        [](FakeHostUIModel& m) {
            m.pairingsUnsaveable_ =
                "Could not save the paired devices at /home/ana/.local/share/VeltoHost/paired-devices.json: Is a "
                "directory.";
        },
        "paired-devices");
    trayShot("tray-menu-curtain-key-held", [](FakeHostUIModel& m) { m.curtainKeyHeld = true; });

    // The pairing window: a short name before the proof, and a long one after it.
    {
        auto controller = std::make_shared<PairingWindowController>(&QtPairingWindow::open);
        auto pairingShot = [&](const char* name, const std::string& device, bool proof) {
            auto prompt = PairingPrompt::make(device, controller);
            prompt->setCode("482913");
            prompt->setProofReceived(proof);
            settle();
            if (auto surface = std::dynamic_pointer_cast<QtPairingWindow>(controller->shownSurface())) {
                ok = save(surface->window()->grab(), out / (std::string(name) + ".png")) && ok;
            } else {
                ok = false;
            }
            prompt->setCode(std::nullopt);
        };
        pairingShot("pairing", "Ben's phone", false);
        // Names as the session cleans them: a name cut at 48 characters ends in an ellipsis.
        auto cleaned = [](const std::string& name) { return DisplayName::sanitized(name, "Unnamed device"); };
        pairingShot("pairing-long-name", cleaned("Ana's iPad Pro in the upstairs study that the whole family shares"), true);
        pairingShot("pairing-one-long-word", cleaned(std::string(60, 'W')), true);
        settle(200);
    }

    // The about window with the program's notices, the first one open.
    HostNoticesWindowController about([notices] { return std::optional<fs::path>(notices); });
    about.show();
    settle(800);
    ok = save(about.window()->grab(), out / "about.png") && ok;
    if (about.view()->documents().size() > 1) {
        about.view()->select(about.view()->documents()[1].id());
        settle(800);
        ok = save(about.window()->grab(), out / "about-licence.png") && ok;
    }
    return ok ? 0 : 1;
}
