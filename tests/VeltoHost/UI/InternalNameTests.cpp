// What the host user reads never names the program by its internal name: the product is
// Morrowglint Host. Checked over the table of user texts, the service's own reason lines, and
// every text the windows and the tray menu show in their states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QWidget>

#include "VeltoHost/Pairing/PairingPrompt.h"
#include "VeltoHost/Pairing/PairingWindowController.h"
#include "VeltoHost/Platform/Qt/QtPairingWindow.h"
#include "VeltoHost/Service/HostService.h"
#include "VeltoHost/UI/FakeHostUIModel.h"
#include "VeltoHost/UI/HostUserInterface.h"
#include "support/QtTestApplication.h"

namespace velto::host {
namespace {

using testing::FakeHostUIModel;

// The internal name, in any letter case.
bool namesInternally(const std::string& text) {
    // The search below looks for lower-case letters, so the text is lowered first, in a copy. The
    // lambda takes unsigned char because std::tolower is undefined for negative values, which the
    // bytes of UTF-8 text become where char is signed.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("velto") != std::string::npos;
}

// Gathers the texts of a widget and of its whole subtree. The widget must not be null. Texts are
// appended, so one list can build up over several windows and states.
void collect(QWidget* widget, std::vector<std::string>& texts) {
    auto add = [&](const QString& text) {
        if (!text.isEmpty()) texts.push_back(text.toStdString());
    };
    auto widgets = widget->findChildren<QWidget*>();
    // findChildren walks down recursively but leaves out the widget it starts from, whose window
    // title would otherwise be missed.
    widgets << widget;
    for (auto* w : widgets) {
        add(w->windowTitle());
        add(w->toolTip());
        add(w->accessibleName());
        add(w->accessibleDescription());
        if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
        if (auto* box = qobject_cast<QGroupBox*>(w)) add(box->title());
        // Menu entries are actions, not child widgets, so the walk over widgets alone would miss
        // them. An action without a tool tip of its own returns one made from its text, so an
        // entry can come in twice.
        for (auto* action : w->actions()) {
            add(action->text());
            add(action->toolTip());
        }
    }
}

TEST(InternalName, NoUserTextOfTheTableNamesIt) {
    std::ifstream file(std::string(VELTO_TEST_DATA_DIR) + "/../VeltoHost/UI/HostUserTexts.h");
    ASSERT_TRUE(file) << "the table of user texts";
    std::stringstream source;
    source << file.rdbuf();
    // Every text of the table is a string literal; the file names nothing else in quotes but the
    // translation context.
    const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    // The regex iterators point into this string, so it needs a name and must outlive the loop; a
    // temporary from str() would leave them dangling.
    const auto text = source.str();
    int literals = 0;
    // Group 1 is the literal without its quotes. The pattern takes a backslash together with the
    // character after it, so an escaped quote does not end the literal early.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
        ++literals;
        EXPECT_FALSE(namesInternally((*it)[1].str())) << (*it)[1].str();
    }
    // An empty or wrongly matched file would pass the loop without checking anything; this floor
    // makes that a failure.
    EXPECT_GT(literals, 100) << "the table was read";
}

TEST(InternalName, NoReasonLineOfTheServiceNamesIt) {
    for (auto text : {HostService::keyringLockedWait, HostService::secretServiceMissingWait,
                      HostService::keyringNoDefaultWait, HostService::keyringUnreadable, HostService::listenerFailed, HostService::listenerEnded}) {
        EXPECT_FALSE(namesInternally(std::string(text))) << text;
    }
}

TEST(InternalName, NoWindowNorTheMenuShowsIt) {
    if (!velto::testing::offscreenApplication())
        GTEST_SKIP() << "another Qt application without widgets runs in this process";
    // Each entry changes a fresh model: as it starts out, not listening with a reason and no
    // cloud, and listening with a session, an address and an online account. Together they bring
    // up texts that exclude one another.
    const std::vector<std::function<void(FakeHostUIModel&)>> states = {
        [](FakeHostUIModel&) {},
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.notListeningReason_ = std::string(HostService::secretServiceMissingWait);
            m.cloudState_.reset();
            m.loginItemNeedsApproval_ = true;
            m.privacyCurtainEnabled_ = true;
        },
        [](FakeHostUIModel& m) {
            m.screenRecording_ = m.accessibility_ = true;
            m.isListening_ = true;
            m.port_ = 42661;
            m.localAddresses_ = {"192.168.1.20"};
            m.sessionCount = 1;
            m.updaterIsAvailable_ = true;
            m.videoPathLines_ = {"Video: H.264 software (x264)"};
            m.cloudState_ = HostUICloudState{HostUICloudState::Kind::online, ""};
        },
    };
    std::vector<std::string> texts;
    for (const auto& set : states) {
        FakeHostUIModel model;
        set(model);
        {
            // The interface works on the model, so it lives in the inner block and is gone before
            // the model is.
            HostUserInterface ui(model);
            ui.showSetupWindow();
            // Emits the menu's signal by name, so what is connected to it runs as if the menu were
            // opening, without a popup that would wait for input.
            QMetaObject::invokeMethod(ui.tray().menu(), "aboutToShow");
            QCoreApplication::processEvents();
            collect(ui.setupWindow().window(), texts);
            collect(ui.tray().menu(), texts);
            for (auto* sub : ui.tray().menu()->findChildren<QMenu*>()) collect(sub, texts);
        }
        // Deferred deletions are not run by a plain processEvents here, outside a running event
        // loop, so they are flushed by name before the next state builds its windows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The about window without its notice files, and the pairing window with each access.
    {
        HostNoticesWindowController about([] { return std::optional<std::filesystem::path>(); });
        about.show();
        collect(about.window(), texts);
    }
    auto controller = std::make_shared<PairingWindowController>(QtPairingWindow::open);
    auto prompt = PairingPrompt::make("Ana's phone", controller);
    // The code and the proof are both set before events are processed, so the window is read with
    // both in place.
    prompt->setCode("123456");
    prompt->setProofReceived(true);
    QCoreApplication::processEvents();
    auto surface = std::dynamic_pointer_cast<QtPairingWindow>(controller->shownSurface());
    ASSERT_TRUE(surface && surface->window());
    collect(surface->window(), texts);
    // Taken straight from the function, so these three descriptions are checked whichever of them
    // the window has on show.
    for (auto tier : {AuthorizationTier::full, AuthorizationTier::desktopOnly, AuthorizationTier::viewOnly})
        texts.emplace_back(QtPairingWindow::tierDescription(tier));
    prompt->setCode(std::nullopt);
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_GT(texts.size(), 100u) << "the windows were read";
    for (const auto& text : texts) EXPECT_FALSE(namesInternally(text)) << text;
    // Shows that the list holds the real user texts: the sentence with the product's name must be
    // in it, matched as a whole string.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "See and control this computer, with everything Morrowglint Host can do."),
              texts.end());
}

}  // namespace
}  // namespace velto::host
