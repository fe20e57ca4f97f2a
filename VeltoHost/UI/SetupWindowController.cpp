/*
 * Builds a Qt window once and then fills its texts, icons, check marks and buttons from a
 * SetupView derived anew at each refresh. The constructor creates the widgets, registers an
 * observer with the model and runs the first refresh; later model changes arrive through that
 * observer, while clicks go out as calls on the model. Permission rows and their grant actions are
 * matched to the view by index. The controller creates the window at the first show and reuses it
 * afterwards. It also passes on the host menu, whose presence brings up the footer buttons and
 * turns closing into minimising.
 */
#include "VeltoHost/UI/SetupWindowController.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "VeltoHost/UI/HostNoticesWindowController.h"
#include "VeltoHost/UI/HostUIIcons.h"
#include "VeltoHost/UI/HostUserTexts.h"
#include "VeltoHost/UI/SetupView.h"

namespace velto::host {

namespace {

QString toQString(const std::string& text) {
    return QString::fromStdString(text);
}
QString qtText(const char* text) {
    return toQString(uiText(text));
}

// Word wrap lets long or translated text grow downwards instead of forcing the window wider. The
// object name is optional and makes the label findable among the window's children.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    if (name) l->setObjectName(name);
    return l;
}

// The dimmed colour is set as a palette role, not a fixed colour, so it follows the desktop's
// theme.
QLabel* secondary(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* l = label(text, parent, name);
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

QLabel* headline(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* l = label(text, parent, name);
    auto font = l->font();
    font.setBold(true);
    l->setFont(font);
    return l;
}

QLabel* errorLine(QWidget* parent, const char* name) {
    auto* l = label({}, parent, name);
    icons::showAsError(l);
    return l;
}

// The box gets a QVBoxLayout here, and the constructor relies on that when it casts
// optional->layout() back to QVBoxLayout. A different layout type would make those casts invalid.
QGroupBox* section(const char* title, QWidget* parent) {
    auto* box = new QGroupBox(qtText(title), parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(6);
    return box;
}

// A missing text hides the label, which also takes its space out of the layout. The old text stays
// in the hidden label until a new one arrives.
void setText(QLabel* l, const std::optional<std::string>& text) {
    l->setVisible(text.has_value());
    if (text) l->setText(toQString(*text));
}

// The pointers do not own anything: each widget is a child of its row and is deleted with it by
// Qt.
struct PermissionRowWidgets {
    QLabel* icon = nullptr;
    QLabel* name = nullptr;
    QLabel* status = nullptr;
    QLabel* reason = nullptr;
    QLabel* problem = nullptr;
    QPushButton* button = nullptr;
};

}  // namespace

class SetupWindow : public QWidget {
  public:
    // The order matters: refresh() dereferences nearly all the widget members without checking
    // them, so they must exist before the observer is registered and the first refresh runs.
    SetupWindow(HostUIModel& model) : model_(model) {
        setObjectName("setup-window");
        setWindowTitle(qtText(texts::setupWindowTitle));
        setWindowFlag(Qt::WindowMinimizeButtonHint, false);
        setMinimumSize(500, 560);
        resize(540, 720);

        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        auto* scroll = new QScrollArea(this);
        // The content takes the width of the scroll area, so wrapped labels reflow on resizing and
        // mainly vertical scrolling is needed.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        outer->addWidget(scroll, 1);
        auto* content = new QWidget(scroll);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(8);
        scroll->setWidget(content);

        // Header.
        auto* heading = headline(qtText(texts::setupHeading), content, "heading");
        auto font = heading->font();
        // Scaled from the desktop's own font size, so a 10 point font gives a 14 point heading.
        font.setPointSizeF(font.pointSizeF() * 1.4);
        heading->setFont(font);
        column->addWidget(heading);
        column->addWidget(secondary(qtText(texts::setupSubtitle), content));
        auto* summary = new QWidget(content);
        auto* summaryRow = new QHBoxLayout(summary);
        summaryRow->setContentsMargins(0, 0, 0, 0);
        summaryIcon_ = new QLabel(summary);
        summary_ = label({}, summary, "summary");
        auto summaryFont = summary_->font();
        summaryFont.setWeight(QFont::Medium);
        summary_->setFont(summaryFont);
        summaryRow->addWidget(summaryIcon_);
        summaryRow->addWidget(summary_, 1);
        column->addWidget(summary);
        column->addSpacing(8);

        // Required permissions.
        auto* permissions = section(texts::requiredPermissions, content);
        // This order must match the one in which SetupView::of() pushes its permissions, as
        // refresh() pairs the two by index: 0 is screen recording, 1 is accessibility. Swapping
        // the names here would put each state under the other row's object name.
        for (auto name : {"screen-recording", "accessibility"}) {
            rows_.push_back(permissionRow(permissions, name));
        }
        quitAndReopen_ = secondary(qtText(texts::quitAndReopen), permissions, "quit-and-reopen");
        permissions->layout()->addWidget(quitAndReopen_);
        column->addWidget(permissions);

        // Find this computer.
        auto* find = section(texts::findThisComputer, content);
        nearby_ = headline({}, find, "nearby");
        find->layout()->addWidget(nearby_);
        addresses_ = label({}, find, "addresses");
        // Lets the user select and copy an address instead of retyping it.
        addresses_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        find->layout()->addWidget(addresses_);
        pairsReset_ = label({}, find, "paired-devices-reset");
        find->layout()->addWidget(pairsReset_);
        pairingHowTo_ = secondary(qtText(texts::nearbyHowTo), find, "pairing-how-to");
        find->layout()->addWidget(pairingHowTo_);
        find->layout()->addWidget(secondary(qtText(texts::nearbyTrouble), find));
        column->addWidget(find);

        // Privacy.
        auto* privacy = section(texts::privacy, content);
        curtain_ = new QCheckBox(qtText(texts::privacyCurtain), privacy);
        curtain_->setObjectName("privacy-curtain");
        curtain_->setAccessibleDescription(qtText(texts::privacyCurtainHint));
        // Connected to clicked, not toggled: setChecked() in refresh() emits toggled but not
        // clicked, so showing the model's value does not write it back to the model.
        QObject::connect(curtain_, &QCheckBox::clicked, this,
                         [this](bool on) { model_.setPrivacyCurtainEnabled(on); });
        privacy->layout()->addWidget(curtain_);
        privacy->layout()->addWidget(secondary(qtText(texts::privacyCurtainExplained), privacy));
        privacy->layout()->addWidget(secondary(qtText(texts::privacyCurtainClearing), privacy));
        column->addWidget(privacy);

        // Optional: account and launch at login.
        auto* optional = section(texts::optional, content);
        auto* account = new QWidget(optional);
        auto* accountRow = new QHBoxLayout(account);
        accountRow->setContentsMargins(0, 0, 0, 0);
        accountRow->setSpacing(12);
        auto* accountText = new QVBoxLayout();
        accountText->setSpacing(4);
        accountText->addWidget(headline(qtText(texts::accountHeading), account));
        accountStatus_ = secondary({}, account, "account-status");
        accountText->addWidget(accountStatus_);
        accountRow->addLayout(accountText, 1);
        accountButton_ = new QPushButton(account);
        accountButton_->setObjectName("account-button");
        QObject::connect(accountButton_, &QPushButton::clicked, this, [this] {
            if (accountAction_ == AccountRow::Button::signIn) model_.signIn();
            if (accountAction_ == AccountRow::Button::cancelSignIn) model_.cancelSignIn();
            if (accountAction_ == AccountRow::Button::signOut) model_.signOut();
        });
        accountRow->addWidget(accountButton_, 0, Qt::AlignTop);
        optional->layout()->addWidget(account);
        accountError_ = errorLine(optional, "account-error");
        optional->layout()->addWidget(accountError_);
        // QLayout itself has no addSpacing(), hence the cast to the type that section() installed.
        static_cast<QVBoxLayout*>(optional->layout())->addSpacing(8);
        launch_ = new QCheckBox(qtText(texts::launchAtLogin), optional);
        launch_->setObjectName("launch-at-login");
        launch_->setAccessibleDescription(qtText(texts::launchAtLoginHint));
        QObject::connect(launch_, &QCheckBox::clicked, this,
                         [this](bool on) { model_.loginItemSetEnabled(on); });
        optional->layout()->addWidget(launch_);
        optional->layout()->addWidget(secondary(qtText(texts::launchAtLoginExplained), optional));
        approve_ = new QPushButton(qtText(texts::approveStartup), optional);
        approve_->setObjectName("approve-login-item");
        approve_->setAccessibleDescription(qtText(texts::approveStartupHint));
        QObject::connect(approve_, &QPushButton::clicked, this, [this] { model_.openLoginItemsSettings(); });
        static_cast<QVBoxLayout*>(optional->layout())->addWidget(approve_, 0, Qt::AlignLeft);
        launchError_ = errorLine(optional, "launch-at-login-error");
        optional->layout()->addWidget(launchError_);
        column->addWidget(optional);

        // Takes up spare height, so the sections stay together at the top when the window is
        // taller than they are.
        column->addStretch(1);

        // Footer, below the scrolled content: without a tray its Host Menu and Quit are the
        // host's only controls, so they stay in sight however tall the content grows.
        auto* footerArea = new QWidget(this);
        footerArea->setObjectName("footer-area");
        auto* footerColumn = new QVBoxLayout(footerArea);
        footerColumn->setContentsMargins(20, 12, 20, 16);
        footerColumn->setSpacing(8);
        footer_ = secondary(qtText(texts::setupFooter), footerArea, "footer");
        footerColumn->addWidget(footer_);
        auto* trayless = new QWidget(footerArea);
        trayless->setObjectName("trayless-buttons");
        auto* traylessRow = new QHBoxLayout(trayless);
        traylessRow->setContentsMargins(0, 0, 0, 0);
        menuButton_ = new QPushButton(qtText(texts::hostMenuButton), trayless);
        menuButton_->setObjectName("host-menu");
        auto* quit = new QPushButton(qtText(texts::quit), trayless);
        quit->setObjectName("quit");
        QObject::connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });
        traylessRow->addWidget(menuButton_);
        traylessRow->addStretch(1);
        traylessRow->addWidget(quit);
        trayless_ = trayless;
        // Hidden until setTrayless() brings a menu; with a tray these buttons are not needed.
        trayless_->setVisible(false);
        footerColumn->addWidget(trayless);
        auto* rule = new QFrame(this);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Sunken);
        // The outer layout runs scroll area, rule, footer. The scroll area alone has a stretch
        // factor, so extra height goes to it and the footer keeps its own.
        outer->addWidget(rule);
        outer->addWidget(footerArea);

        observer_ = model_.addObserver([this] { refresh(); });
        // Permissions and the login item can be changed in other programs, so both are checked
        // again when the user comes back to this application. Passing this window as the context
        // ends the connection when the window is destroyed.
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                         [this](Qt::ApplicationState state) {
                             if (state != Qt::ApplicationActive) return;
                             model_.refreshPermissions();
                             model_.loginItemRefresh();
                         });
        // Fills the labels that were created empty, without waiting for a first change in the
        // model.
        refresh();
    }

    // The observer's closure captures this window, so it must be removed before the window is
    // gone. The model is used here too and therefore has to outlive the window.
    ~SetupWindow() override { model_.removeObserver(observer_); }

    // A menu means there is no tray, and null means there is one. It can be called repeatedly, and
    // in either direction.
    void setTrayless(QMenu* hostMenu) {
        hostMenu_ = hostMenu;
        trayless_->setVisible(hostMenu != nullptr);
        footer_->setText(qtText(hostMenu ? texts::setupFooterNoTray : texts::setupFooter));
        // Drops the connection of an earlier call. Without this, two calls with a menu would make
        // one click run the popup code twice.
        QObject::disconnect(menuButton_, nullptr, this, nullptr);
        if (hostMenu) {
            QObject::connect(menuButton_, &QPushButton::clicked, this, [this] {
                // The menu belongs to someone else and may have been deleted since, so it is
                // checked at the click. The point (0, height) is the button's lower left corner,
                // so the menu opens beneath it.
                if (hostMenu_) hostMenu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
            });
        }
    }

    // Redraws the whole window from a fresh view rather than tracking what changed, so each call
    // must set both the shown and the hidden state of the parts that vary.
    void refresh() {
        auto view = SetupView::of(model_);
        summaryIcon_->setPixmap(view.permissionsGranted ? icons::granted(18) : icons::locked(18));
        summary_->setText(toQString(view.summary));
        // Bounded by both lists, so a view with fewer or more permissions than there are rows is
        // not read or written past its end.
        for (std::size_t i = 0; i < rows_.size() && i < view.permissions.size(); ++i) {
            auto& row = view.permissions[i];
            auto& widgets = rows_[i];
            widgets.icon->setPixmap(row.granted ? icons::granted(22) : icons::locked(22));
            widgets.name->setText(toQString(row.name));
            widgets.status->setText(toQString(row.status));
            widgets.reason->setText(toQString(row.reason));
            setText(widgets.problem, row.problem);
            widgets.button->setText(toQString(row.buttonTitle));
            widgets.button->setEnabled(row.buttonEnabled);
            widgets.button->setAccessibleName(toQString(row.accessibilityLabel));
            // The action is copied because the view is local to this call, while the click comes
            // later.
            grants_[i] = row.grant;
        }
        quitAndReopen_->setVisible(view.showQuitAndReopen);
        nearby_->setText(toQString(view.nearbyLine));
        QStringList addresses;
        for (auto& line : view.addressLines) addresses << toQString(line);
        // One label holds all the addresses: two entries become two lines, and an empty list hides
        // the label.
        addresses_->setText(addresses.join('\n'));
        addresses_->setVisible(!addresses.isEmpty());
        pairsReset_->setText(toQString(view.pairedDevicesNotice.value_or(std::string())));
        pairsReset_->setVisible(view.pairedDevicesNotice.has_value());
        pairingHowTo_->setVisible(view.showPairingHowTo);
        // If the model did not take over a click, this puts the check mark back to the model's
        // value at the next refresh.
        curtain_->setChecked(view.privacyCurtainEnabled);
        accountStatus_->setText(toQString(view.account.statusText));
        // Kept in step with the title set below, so that a click is matched to the action the
        // button currently offers.
        accountAction_ = view.account.button;
        accountButton_->setVisible(view.account.button != AccountRow::Button::none);
        accountButton_->setText(toQString(view.account.buttonTitle));
        accountButton_->setEnabled(view.account.buttonEnabled);
        // Each branch sets both the name and the description, since the same button changes roles
        // and would otherwise keep the wording of the last one. Sign-in clears the description for
        // that reason. The last branch also covers none, when the button is hidden.
        if (view.account.button == AccountRow::Button::signIn) {
            accountButton_->setAccessibleName(qtText(texts::signInInBrowser));
            accountButton_->setAccessibleDescription({});
        } else if (view.account.button == AccountRow::Button::cancelSignIn) {
            accountButton_->setAccessibleName(qtText(texts::cancelSignInName));
            accountButton_->setAccessibleDescription(qtText(texts::cancelSignInHint));
        } else {
            accountButton_->setAccessibleName(toQString(view.account.buttonTitle));
            accountButton_->setAccessibleDescription(qtText(texts::signOutHint));
        }
        setText(accountError_, view.account.error);
        launch_->setChecked(view.launchAtLoginEnabled);
        approve_->setVisible(view.showApproveLoginItem);
        setText(launchError_, view.launchAtLoginError);
    }

  protected:
    // With a host menu set, a close request is refused and the window is minimised. Otherwise it
    // closes, which hides it without deleting it, as delete-on-close is not set here; it goes on
    // observing the model and can be shown again.
    void closeEvent(QCloseEvent* event) override {
        if (hostMenu_) {
            // Without a tray this window is the host's only face: keep it within reach.
            event->ignore();
            showMinimized();
            return;
        }
        QWidget::closeEvent(event);
    }

  private:
    // Creates one row with empty texts and reserves its slot in grants_; refresh() fills in both
    // later. The caller appends the result to rows_ straight away, which keeps the two vectors
    // aligned.
    PermissionRowWidgets permissionRow(QGroupBox* box, const char* name) {
        PermissionRowWidgets w;
        auto* row = new QWidget(box);
        // The name tells the rows apart. Their children share the names status, problem and
        // button, so a search for those has to start from the row.
        row->setObjectName(name);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(12);
        w.icon = new QLabel(row);
        layout->addWidget(w.icon, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout();
        text->setSpacing(4);
        w.name = headline({}, row);
        w.status = label({}, row, "status");
        auto font = w.status->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        font.setWeight(QFont::Medium);
        w.status->setFont(font);
        w.reason = secondary({}, row);
        w.problem = label({}, row, "problem");
        text->addWidget(w.name);
        text->addWidget(w.status);
        text->addWidget(w.reason);
        text->addWidget(w.problem);
        layout->addLayout(text, 1);
        w.button = new QPushButton(row);
        w.button->setObjectName("button");
        w.button->setAccessibleDescription(qtText(texts::permissionCheckHint));
        // The closure keeps an index and not a reference, because adding the second slot may
        // reallocate the vector and leave a reference to the first one dangling.
        auto index = grants_.size();
        grants_.emplace_back();
        QObject::connect(w.button, &QPushButton::clicked, this, [this, index] {
            // The slot is empty until the first refresh, and calling an empty std::function
            // throws.
            if (grants_[index]) grants_[index]();
        });
        layout->addWidget(w.button, 0, Qt::AlignTop);
        box->layout()->addWidget(row);
        return w;
    }

    HostUIModel& model_;
    int observer_ = -1;
    QLabel* summaryIcon_ = nullptr;
    QLabel* summary_ = nullptr;
    std::vector<PermissionRowWidgets> rows_;
    // Parallel to rows_: entry i is the action for the button of row i, replaced at each refresh.
    std::vector<std::function<void()>> grants_;
    QLabel* quitAndReopen_ = nullptr;
    QLabel* nearby_ = nullptr;
    QLabel* addresses_ = nullptr;
    QLabel* pairsReset_ = nullptr;
    QLabel* pairingHowTo_ = nullptr;
    QCheckBox* curtain_ = nullptr;
    QLabel* accountStatus_ = nullptr;
    QPushButton* accountButton_ = nullptr;
    AccountRow::Button accountAction_ = AccountRow::Button::none;
    QLabel* accountError_ = nullptr;
    QCheckBox* launch_ = nullptr;
    QPushButton* approve_ = nullptr;
    QLabel* launchError_ = nullptr;
    QLabel* footer_ = nullptr;
    QWidget* trayless_ = nullptr;
    QPushButton* menuButton_ = nullptr;
    // Not owned. QPointer turns null when the menu is deleted, after which closing the window
    // works as it does with a tray.
    QPointer<QMenu> hostMenu_;
};

SetupWindowController::SetupWindowController() = default;

SetupWindowController::~SetupWindowController() {
    // The window is created without a parent, so no other widget deletes it. Deleting null, when
    // it was not shown yet, does nothing.
    delete window_.data();
}

// The window stays bound to the model of the call that created it, so later calls should pass the
// same one.
void SetupWindowController::show(HostUIModel& model) {
    if (!window_) {
        window_ = new SetupWindow(model);
        // The menu may have been set before there was a window to receive it.
        if (hostMenu_) window_->setTrayless(hostMenu_);
        centreOnScreen(window_);
    }
    model.loginItemRefresh();
    // show() alone leaves a minimised window minimised, and closing without a tray minimises it,
    // so it is restored first.
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QWidget* SetupWindowController::window() const {
    return window_;
}

// Remembered here for a window created later, and passed on at once to one that already exists.
void SetupWindowController::setTrayless(QMenu* hostMenu) {
    hostMenu_ = hostMenu;
    if (window_) window_->setTrayless(hostMenu);
}

}  // namespace velto::host
