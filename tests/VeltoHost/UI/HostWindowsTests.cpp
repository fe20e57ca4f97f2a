// The tray menu and the setup window as Qt draws them (offscreen, where there is no tray): the
// menu follows the model, its actions reach the model, the setup window is one window that
// follows the model, and without a tray it carries the menu and Quit and cannot be lost.
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/UI/FakeHostUIModel.h"
#include "VeltoHost/UI/HostUserInterface.h"
#include "support/QtTestApplication.h"

namespace velto::host {
namespace {

using testing::FakeHostUIModel;

class HostWindowsTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (!velto::testing::offscreenApplication())
            GTEST_SKIP() << "another Qt application without widgets runs in this process";
        ui = std::make_unique<HostUserInterface>(model);
    }
    void TearDown() override {
        ui.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QAction* action(const char* id) const { return ui->tray().menu()->findChild<QAction*>(id); }
    // As the menu opening does it.
    void openMenu() {
        QMetaObject::invokeMethod(ui->tray().menu(), "aboutToShow");
        QCoreApplication::processEvents();
    }
    template <class W>
    W* inSetup(const char* name) const {
        return ui->setupWindow().window()->findChild<W*>(name);
    }

    FakeHostUIModel model;
    std::unique_ptr<HostUserInterface> ui;
};

TEST_F(HostWindowsTest, MenuIsDrawnFromTheModelOnEveryOpen) {
    openMenu();
    ASSERT_NE(action("stop-remote-session"), nullptr);
    EXPECT_FALSE(action("stop-remote-session")->isEnabled());
    EXPECT_EQ(action("not-listening")->text().toStdString(), "Not listening");
    EXPECT_EQ(model.calls["reloadPairedDevices"], 1);
    EXPECT_EQ(model.calls["loginItemRefresh"], 1);

    // Same items, new states: the actions on screen are kept and updated.
    auto* stop = action("stop-remote-session");
    model.sessionCount = 2;
    model.privacyCurtainEnabled_ = false;
    openMenu();
    EXPECT_EQ(action("stop-remote-session"), stop);
    EXPECT_TRUE(stop->isEnabled());
    // Its shortcut is named in words in the menu, and still works.
    EXPECT_EQ(stop->text().toStdString(), "Stop Remote Session\tCtrl+Alt+Period");
    EXPECT_EQ(stop->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Period));
    stop->trigger();
    EXPECT_EQ(model.emergencyStops, (std::vector<int>{1, 1}));

    // New items: drawn anew.
    model.isListening_ = true;
    model.port_ = 4000;
    model.localAddresses_ = {"192.168.1.20"};
    model.pairStore = std::vector<PairedDevice>{PairedDevice{DeviceID::make(std::string(32, 'c')).value(),
                                                             "Phone & Co",
                                                             Bytes(65, 4),
                                                             AuthorizationTier::full,
                                                             {}}};
    openMenu();
    EXPECT_EQ(action("listening-address-0")->text().toStdString(), "Connect to 192.168.1.20 port 4000");
    auto* device = action(("paired-device-" + std::string(32, 'c')).c_str());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->text().toStdString(), "Phone && Co")
        << "an ampersand in a name is shown, not a shortcut";
    action(("remove-pairing-" + std::string(32, 'c')).c_str())->trigger();
    EXPECT_EQ(model.removed, (std::vector<std::string>{std::string(32, 'c')}));

    // A checkable item writes the opposite of the model's value.
    action("stay-reachable")->trigger();
    EXPECT_TRUE(model.stayReachableWhilePluggedIn_);
    action("quality-Sharper")->trigger();
    EXPECT_EQ(model.qualityMode_, HostQualityMode::sharper);
}

// However long a reason line (the keyring's advice, a file's path and its cause), the menu and
// each of its submenus stay within 1024 pixels, a line too long is drawn as several lines, and
// every word of it is there.
TEST_F(HostWindowsTest, TheMenuStaysWithin1024PixelsAtEveryLongReason) {
    const std::string path =
        "/home/ana-maria-de-los-santos/.local/share/VeltoHost/paired-devices.json";
    struct Case {
        const char* name;
        const char* id;
        std::function<void(FakeHostUIModel&)> set;
    };
    const std::vector<Case> cases{
        {"no default keyring", "not-listening-reason",
         [](FakeHostUIModel& m) { m.notListeningReason_ = std::string(HostService::keyringNoDefaultWait); }},
        {"no Secret Service", "not-listening-reason",
         [](FakeHostUIModel& m) { m.notListeningReason_ = std::string(HostService::secretServiceMissingWait); }},
        {"paired devices cannot be read", "paired-devices-unreadable",
         [&](FakeHostUIModel& m) {
             m.pairStore.reset();
             m.pairedDevicesUnreadable_ = "Could not read the paired devices at " + path + ": Permission denied.";
         }},
        {"paired devices cannot be saved", "pairings-unsaveable",
         [&](FakeHostUIModel& m) {
             m.pairingsUnsaveable_ = "Could not save the paired devices at " + path + ": Is a directory.";
         }},
        {"one word longer than a line", "support-export-error",
         [](FakeHostUIModel& m) {
             m.supportExportError_ = "/home/" + std::string(200, 'x') + "/report.zip";
         }},
    };
    auto textOf = [&](const char* id) {
        // The item's lines, in order: its id, then "#2", "#3"...
        std::string text;
        if (auto* first = action(id)) text = first->text().toStdString();
        for (int n = 2; auto* more = action((std::string(id) + "#" + std::to_string(n)).c_str()); ++n) {
            text += " " + more->text().toStdString();
        }
        return text;
    };
    auto withoutSpaces = [](std::string text) {
        std::erase(text, ' ');
        // An ampersand is doubled in a menu's text.
        for (auto at = text.find("&&"); at != std::string::npos; at = text.find("&&", at + 1)) text.erase(at, 1);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.notListeningReason_.reset();
        model.pairStore = std::vector<PairedDevice>{};
        model.pairedDevicesUnreadable_.reset();
        model.pairingsUnsaveable_.reset();
        model.supportExportError_.reset();
        model.sessionCount = 1;  // the shortcut column too
        model.privacyCurtainEnabled_ = true;
        c.set(model);
        openMenu();
        // Submenus of an earlier case, left to a deletion only an event loop carries out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* menu = ui->tray().menu();
        std::vector<QMenu*> menus{menu};
        for (auto* sub : menu->findChildren<QMenu*>()) menus.push_back(sub);
        for (auto* each : menus) {
            EXPECT_LE(each->sizeHint().width(), 1024) << each->objectName().toStdString();
        }
        auto items = HostMenu(model).items();
        auto* whole = findMenuItem(items, c.id);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(action((std::string(c.id) + "#2").c_str()), nullptr) << "drawn as several lines";
        EXPECT_EQ(withoutSpaces(textOf(c.id)), withoutSpaces(whole->title));
    }
}

// The quality modes are one exclusive choice, drawn as radio buttons: choosing one unchecks the
// others, and choosing the checked one again keeps it checked.
TEST_F(HostWindowsTest, QualityModesAreOneExclusiveChoice) {
    openMenu();
    auto* automatic = action("quality-Auto");
    ASSERT_NE(automatic, nullptr);
    auto* group = automatic->actionGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->exclusionPolicy(), QActionGroup::ExclusionPolicy::Exclusive);
    std::vector<std::string> names;
    for (auto* entry : group->actions()) names.push_back(entry->objectName().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"quality-Auto", "quality-Sharper", "quality-Smoother", "quality-Data Saver"}));
    auto checked = [&] {
        std::vector<std::string> on;
        for (auto* entry : group->actions())
            if (entry->isChecked()) on.push_back(entry->objectName().toStdString());
        return on;
    };
    EXPECT_EQ(checked(), std::vector<std::string>{"quality-Auto"});

    action("quality-Smoother")->trigger();
    EXPECT_EQ(model.qualityMode_, HostQualityMode::smoother);
    EXPECT_EQ(checked(), std::vector<std::string>{"quality-Smoother"});
    action("quality-Smoother")->trigger();
    EXPECT_EQ(model.qualityMode_, HostQualityMode::smoother);
    EXPECT_EQ(checked(), std::vector<std::string>{"quality-Smoother"});
    // A change made elsewhere moves the mark when the menu opens.
    model.qualityMode_ = HostQualityMode::dataSaver;
    openMenu();
    EXPECT_EQ(checked(), std::vector<std::string>{"quality-Data Saver"});
}

// What Qt itself says while the host starts its user interface.
std::vector<std::string>* qtMessages = nullptr;
void keepQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (qtMessages) qtMessages->push_back(message.toStdString());
}

TEST_F(HostWindowsTest, WithoutATrayTheSetupWindowCarriesTheMenuAndQuit) {
    ASSERT_FALSE(ui->tray().trayAvailable()) << "offscreen has no tray";
    // Off X11 without a tray no icon is made: Qt would fall back to X11's kind and warn that
    // this platform lacks its tray signal.
    std::vector<std::string> said;
    qtMessages = &said;
    auto previous = qInstallMessageHandler(keepQtMessage);
    ui->start();
    qInstallMessageHandler(previous);
    qtMessages = nullptr;
    EXPECT_EQ(ui->tray().icon(), nullptr);
    for (const auto& message : said) EXPECT_EQ(message.find("systemTrayWindowChanged"), std::string::npos) << message;
    auto* window = ui->setupWindow().window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Morrowglint Host Setup");
    auto* quit = inSetup<QPushButton>("quit");
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->isVisibleTo(window));
    quit->click();
    EXPECT_EQ(model.calls["quit"], 1);
    EXPECT_TRUE(inSetup<QPushButton>("host-menu")->isVisibleTo(window));

    // Its controls stay in sight at the default size, whatever the content above them holds.
    EXPECT_EQ(window->size(), QSize(540, 720));
    model.screenRecordingRequested_ = true;
    model.loginItemNeedsApproval_ = true;
    model.signInError_ = "Signing in could not finish. Check your connection and try again.";
    model.loginItemErrorMessage_ = "Could not change Launch at Login. Try again.";
    model.notify();
    window->layout()->activate();
    QCoreApplication::processEvents();
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->widget()->height(), scroll->viewport()->height()) << "the content scrolls";
    for (auto* button : {quit, inSetup<QPushButton>("host-menu")}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_FALSE(scroll->isAncestorOf(button)) << "not scrolled away";
        QRect onWindow(button->mapTo(window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window->rect().contains(onWindow)) << onWindow.y() << "+" << onWindow.height() << " in "
                                                        << window->height();
    }

    // Closing it keeps the host within reach.
    window->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible() || window->isMinimized());
}

TEST_F(HostWindowsTest, SetupWindowIsOneWindowThatFollowsTheModel) {
    ui->showSetupWindow();
    auto* window = ui->setupWindow().window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(model.calls["loginItemRefresh"], 1);
    EXPECT_FALSE(inSetup<QPushButton>("quit")->isVisibleTo(window)) << "the tray carries Quit";
    window->close();
    ui->showSetupWindow();
    EXPECT_EQ(ui->setupWindow().window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(model.calls["loginItemRefresh"], 2);

    auto text = [&](const char* name) { return inSetup<QLabel>(name)->text().toStdString(); };
    EXPECT_EQ(text("summary"), "Allow two permissions to get started");
    EXPECT_EQ(text("nearby"), "Nearby connections start after permissions are allowed.");
    model.screenRecording_ = model.accessibility_ = true;
    model.notListeningReason_ = "Waiting for a keyring: no Secret Service is running.";
    model.notify();
    EXPECT_EQ(text("summary"), "Required permissions allowed");
    EXPECT_EQ(text("nearby"), "Waiting for a keyring: no Secret Service is running.");
    EXPECT_FALSE(inSetup<QLabel>("addresses")->isVisibleTo(window));
    model.notListeningReason_.reset();
    model.isListening_ = true;
    model.port_ = 4000;
    model.localAddresses_ = {"192.168.1.20", "fd00::20"};
    model.notify();
    EXPECT_EQ(text("nearby"), "Not advertised nearby: devices must connect by address.");
    EXPECT_EQ(text("addresses"), "Connect to 192.168.1.20 port 4000\nConnect to [fd00::20]:4000");
    EXPECT_TRUE(inSetup<QLabel>("addresses")->isVisibleTo(window));
    model.advertisedName_ = "Desk";
    model.notify();
    EXPECT_EQ(text("nearby"), "Available nearby as Desk");

    // The switches write the model; the account button runs the action its title names.
    inSetup<QCheckBox>("privacy-curtain")->click();
    EXPECT_TRUE(model.privacyCurtainEnabled_);
    inSetup<QCheckBox>("launch-at-login")->click();
    EXPECT_EQ(model.calls["loginItemSetEnabled"], 1);
    auto* account = inSetup<QPushButton>("account-button");
    EXPECT_EQ(account->text().toStdString(), "Sign In");
    account->click();
    EXPECT_EQ(model.calls["signIn"], 1);
    // While the sign-in waits for the browser, the same button cancels it.
    model.isSigningIn_ = true;
    model.notify();
    EXPECT_EQ(account->text().toStdString(), "Cancel");
    account->click();
    EXPECT_EQ(model.calls["cancelSignIn"], 1);
    model.isSigningIn_ = false;
    model.cloudState_ = HostUICloudState{HostUICloudState::Kind::online, ""};
    model.notify();
    EXPECT_EQ(account->text().toStdString(), "Sign Out");
    account->click();
    EXPECT_EQ(model.calls["signOut"], 1);
    model.cloudIsSigningOut_ = true;
    model.notify();
    EXPECT_FALSE(account->isEnabled());
}

}  // namespace
}  // namespace velto::host
