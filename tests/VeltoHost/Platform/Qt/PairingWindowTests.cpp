// The pairing approval window as the user meets it: the real Qt window, driven through its
// buttons and its close button. It runs offscreen so that it never covers the shared test
// display that other tests read; the whole-host test clicks it on an X server of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTextLayout>
#include <QPushButton>
#include <QRadioButton>

#include "VeltoHost/Pairing/PairingPrompt.h"
#include "VeltoHost/Pairing/PairingWindowController.h"
#include "VeltoHost/Platform/Qt/QtPairingWindow.h"
#include "support/QtTestApplication.h"

namespace velto::host {
namespace {

// Two prompts, a and b, share one controller. Each surface the controller asks for is built by the
// factory given to it and also kept in opened. Tests act on a prompt or on a widget, then read the
// outcome from the controller, the prompt's decisions and opened.
class PairingWindowTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!velto::testing::offscreenApplication()) GTEST_SKIP() << "another Qt application without widgets runs in this process";
        controller = std::make_shared<PairingWindowController>(
            [this](const std::shared_ptr<PairingPrompt>& prompt, std::function<void()> userClosed) {
                auto surface = QtPairingWindow::open(prompt, std::move(userClosed));
                opened.push_back(surface);
                return surface;
            });
        a = PairingPrompt::make("", controller);
        b = PairingPrompt::make("Ben's phone", controller);
    }
    // The controller and the kept surfaces are dropped first and pending deleteLater calls are
    // carried out after that, so that a window whose deletion was deferred does not linger into
    // the next case. PromptTransitions calls this between cases too.
    void TearDown() override {
        controller.reset();
        opened.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The window on screen for the shown prompt.
    QWidget* window() const {
        // Null both when no surface is shown and when it is not a Qt one, so child can be called
        // with no window open.
        auto surface = std::dynamic_pointer_cast<QtPairingWindow>(controller->shownSurface());
        return surface ? surface->window() : nullptr;
    }
    template <class W>
    W* child(const char* name) const {
        return window() ? window()->findChild<W*>(name) : nullptr;
    }
    // For several answers in a row this gives the one that counted; nullopt means that none was
    // given.
    static std::optional<PairingDecision> decisionOf(const std::shared_ptr<PairingPrompt>& prompt) {
        return prompt->decisions().tryNext();
    }

    std::shared_ptr<PairingWindowController> controller;
    std::vector<std::shared_ptr<PairingWindowSurface>> opened;
    std::shared_ptr<PairingPrompt> a;
    std::shared_ptr<PairingPrompt> b;
};

// Each case starts from a fresh controller and fresh prompts, runs its steps in order, and then
// compares both decisions, the shown prompt and the number of windows opened. Steps take the
// fixture as an argument and look up a, b and the widgets when they run, since SetUp replaces them
// for each case.
TEST_F(PairingWindowTest, PromptTransitions) {
    using Step = std::function<void(PairingWindowTest&)>;
    Step codeA = [](PairingWindowTest& t) { t.a->setCode("123456"); };
    Step codeB = [](PairingWindowTest& t) { t.b->setCode("654321"); };
    Step hideA = [](PairingWindowTest& t) {
        t.a->setProofReceived(false);
        t.a->setCode(std::nullopt);
    };
    Step proofA = [](PairingWindowTest& t) { t.a->setProofReceived(true); };
    Step chooseFull = [](PairingWindowTest& t) { t.child<QRadioButton>("tier-full")->click(); };
    // click() does nothing on a disabled button, so before the proof this step leaves the prompt
    // undecided.
    Step clickAllow = [](PairingWindowTest& t) { t.child<QPushButton>("allow")->click(); };
    Step clickDeny = [](PairingWindowTest& t) { t.child<QPushButton>("deny")->click(); };
    Step closeWindow = [](PairingWindowTest& t) { t.window()->close(); };

    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<PairingDecision> decisionA;
        std::optional<PairingDecision> decisionB;
        // Whose window is on screen at the end: 'a', 'b' or 0 for none.
        char shown;
        // Counts every surface opened during the case, also those closed or replaced since. With
        // codeA then codeB it is 2, while codeA then closeWindow gives 1.
        std::size_t windowsOpened;
    };
    const std::vector<Case> cases = {
        {"Allow before the proof does nothing", {codeA, clickAllow}, std::nullopt, std::nullopt, 'a', 1},
        {"Allow after the proof gives the chosen tier", {codeA, proofA, chooseFull, clickAllow},
         PairingDecision::approve(AuthorizationTier::full), std::nullopt, 'a', 1},
        {"the first answer wins", {codeA, proofA, clickAllow, clickDeny, closeWindow},
         PairingDecision::approve(AuthorizationTier::viewOnly), std::nullopt, 0, 1},
        {"Deny works before the proof", {codeA, clickDeny}, PairingDecision::deny(), std::nullopt, 'a', 1},
        {"closing the window denies", {codeA, closeWindow}, PairingDecision::deny(), std::nullopt, 0, 1},
        {"hiding the code closes without a decision", {codeA, proofA, hideA}, std::nullopt, std::nullopt, 0, 1},
        {"a replaced prompt never denies", {codeA, codeB}, std::nullopt, std::nullopt, 'b', 2},
        {"hiding a replaced prompt's code leaves the other window", {codeA, codeB, hideA}, std::nullopt, std::nullopt,
         'b', 2},
        {"closing the replacing window denies only its prompt", {codeA, codeB, closeWindow}, std::nullopt,
         PairingDecision::deny(), 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once for this test, so that state is torn down
        // before the case builds its own. The last case is torn down by the framework.
        TearDown();
        SetUp();
        for (const auto& step : c.steps) step(*this);
        EXPECT_EQ(decisionOf(a), c.decisionA);
        EXPECT_EQ(decisionOf(b), c.decisionB);
        auto expectedShown = c.shown == 'a' ? a : c.shown == 'b' ? b : nullptr;
        EXPECT_EQ(controller->shownPrompt(), expectedShown);
        EXPECT_EQ(opened.size(), c.windowsOpened);
        if (window()) {
            EXPECT_TRUE(window()->isVisible());
        }
    }
}

TEST_F(PairingWindowTest, ShowsTheCodeAndNamesAsPlainText) {
    a->setCode("123456");
    auto* title = child<QLabel>("title");
    auto* subtitle = child<QLabel>("subtitle");
    auto* code = child<QLabel>("code");
    ASSERT_TRUE(title && subtitle && code);
    EXPECT_EQ(window()->windowTitle(), "Pair a Device");
    EXPECT_EQ(title->text(), "Pair with your device");
    EXPECT_EQ(subtitle->text(), "Type this code on your device:");
    EXPECT_EQ(code->text(), "123456");
    EXPECT_EQ(code->accessibleName(), "Pairing code 1 2 3 4 5 6");
    EXPECT_FALSE(child<QPushButton>("allow")->isEnabled());
    EXPECT_TRUE(child<QRadioButton>("tier-viewOnly")->isChecked());

    // A peer's name is shown as it stands, never as markup.
    a->setDeviceName("<b>x</b>");
    a->setProofReceived(true);
    // QLabel's default format guesses rich text from the content, and "<b>x</b>" would then appear
    // as a bold x.
    for (auto* label : {title, subtitle, code}) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), "Pair with <b>x</b>");
    EXPECT_EQ(subtitle->text(), "<b>x</b> entered the code.");
    EXPECT_TRUE(child<QPushButton>("allow")->isEnabled());

    // A new code shows in the same window.
    auto* first = window();
    a->setCode("987654");
    // The same pointer and an opened count of 1 show that the code was changed in place, so the
    // labels found earlier are still the ones on screen.
    EXPECT_EQ(window(), first);
    EXPECT_EQ(code->text(), "987654");
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(PairingWindowTest, TiersInTheirOrderWithTheirTexts) {
    a->setCode("123456");
    auto buttons = window()->findChildren<QRadioButton*>();
    ASSERT_EQ(buttons.size(), 3);
    std::vector<std::string> shown;
    // An & in a button's text marks its keyboard shortcut and is not part of the visible wording,
    // so it is removed before comparing.
    for (auto* button : buttons) shown.push_back(button->text().remove('&').toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{"Full access", "Desktop only", "View only"}));
    child<QRadioButton>("tier-desktopOnly")->click();
    EXPECT_EQ(a->selectedTier(), AuthorizationTier::desktopOnly);
}

// Every text of the window as drawn, measured against the room it got: broken at words, and
// inside a word only where one is wider than the line, each label must hold all its lines
// within its own height, and lie within the 420-pixel window. Long names, the proof's subtitle
// and a larger desktop font each make lines longer.
TEST_F(PairingWindowTest, EveryLineIsWholeAtAnyTextLength) {
    // The height `label`'s text needs at its width, and its widest line.
    auto needs = [](QLabel* label) {
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal height = 0, widest = 0;
        for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width must be set on each line before its height and text width are read,
            // because it decides how much text the line takes. createLine returns an invalid line
            // once the text is used up.
            line.setLineWidth(label->contentsRect().width());
            height += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
        return std::make_pair(height, widest);
    };
    // With no space to break at, 48 wide letters can only wrap inside the word.
    const std::string longWord(48, 'W');
    const std::vector<std::pair<const char*, std::string>> names = {
        {"no name", ""},
        {"a short name", "Ben's phone"},
        {"a long name of many words", "Ana's iPad Pro in the upstairs study that the whole family shares"},
        {"one long word", longWord},
        {"wide characters", "\u767e\u5408\u5b50\u306e\u30bf\u30d6\u30ec\u30c3\u30c8\u767e\u5408\u5b50\u306e"
                            "\u30bf\u30d6\u30ec\u30c3\u30c8\u767e\u5408\u5b50\u306e\u30bf\u30d6\u30ec\u30c3\u30c8"},
    };
    // The font belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QFont desktopFont = QApplication::font();
    for (qreal scale : {1.0, 1.6}) {
        QFont font = desktopFont;
        font.setPointSizeF(desktopFont.pointSizeF() * scale);
        QApplication::setFont(font);
        for (const auto& [what, name] : names) {
            for (bool proof : {false, true}) {
                SCOPED_TRACE(std::string(what) + (proof ? ", after the proof" : ", before the proof") +
                             ", font x" + std::to_string(scale));
                // A fresh window is built after the font change. Setting the code opens it, and
                // the name and proof arrive while it is shown, so the layout must also adapt to
                // text that grows later.
                TearDown();
                SetUp();
                b->setCode("123456");
                b->setDeviceName(name);
                b->setProofReceived(proof);
                QApplication::processEvents();
                auto* shown = window();
                ASSERT_NE(shown, nullptr);
                EXPECT_EQ(shown->width(), 420);
                auto labels = shown->findChildren<QLabel*>();
                ASSERT_GE(labels.size(), 7);  // title, subtitle, code, three descriptions, hint
                for (auto* label : labels) {
                    if (!label->isVisibleTo(shown) || label->text().isEmpty()) continue;
                    SCOPED_TRACE(label->text().toStdString());
                    QRect within(label->mapTo(shown, QPoint(0, 0)), label->size());
                    EXPECT_TRUE(shown->rect().contains(within)) << "the label reaches outside the window";
                    auto [height, widest] = needs(label);
                    // Text widths are fractional while the rectangle is in whole pixels, hence the
                    // half pixel of tolerance: in a label 300 wide, a line of 300.4 passes and one
                    // of 300.6 fails.
                    EXPECT_LE(widest, label->contentsRect().width() + 0.5) << "a line is cut off at the side";
                    EXPECT_LE(height, label->contentsRect().height() + 0.5) << "a line is cut off at the bottom";
                }
                for (auto* button : shown->findChildren<QAbstractButton*>()) {
                    SCOPED_TRACE(button->text().toStdString());
                    QRect within(button->mapTo(shown, QPoint(0, 0)), button->size());
                    EXPECT_TRUE(shown->rect().contains(within));
                    // A button narrower than its size hint has too little room for its text.
                    EXPECT_LE(button->sizeHint().width(), button->width());
                }
            }
        }
    }
    QApplication::setFont(desktopFont);
}

// The empty weak pointer leaves the prompt with no presenter to call; setting and clearing the
// code must then neither open a window nor count as an answer.
TEST_F(PairingWindowTest, NothingShowsWithoutAPresenter) {
    auto orphan = PairingPrompt::make("", std::weak_ptr<PairingWindowPresenting>());
    orphan->setCode("123456");
    orphan->setCode(std::nullopt);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(orphan->decided());
}

}  // namespace
}  // namespace velto::host
