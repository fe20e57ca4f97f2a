/*
 * Shows a pairing prompt as a small window on top of the others: who is pairing, the code, the
 * access tiers and the Deny and Allow buttons. The prompt holds the state. Clicks go to it, and
 * its observer calls refresh(), which writes the texts, the checked tier and the Allow button anew
 * and fits the height. QtPairingWindow owns the widget and places it. A close by the host user is
 * reported through userClosed, while one by the program is silent.
 */
#include "VeltoHost/Platform/Qt/QtPairingWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTextLayout>
#include <QtMath>
#include <QVBoxLayout>
#include <QWidget>

#include "VeltoHost/Pairing/PairingPrompt.h"

namespace velto::host {

namespace {

// A plain-text label whose every line is whole: it breaks at word boundaries and, where one
// word is wider than the label (a long device name without spaces), inside the word. The
// window is a fixed 420 pixels wide, so its texts wrap instead of widening it.
class WholeLinesLabel final : public QLabel {
public:
    // The Minimum policy makes the hinted height a lower bound, so a layout does not squeeze a
    // line away.
    explicit WholeLinesLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        auto margins = contentsMargins();
        QTextLayout layout;
        // The margins are taken off before the layout and added back to the height. A label 300
        // wide with a left margin of 24 wraps its text at 276, the same width that paintEvent
        // draws at.
        return qCeil(layOut(layout, width - margins.left() - margins.right()).height()) + margins.top() +
               margins.bottom();
    }
    QSize sizeHint() const override {
        // As wide as the text on one line, up to about 40 characters; a layout gives it more.
        QTextLayout layout;
        // The huge width keeps the text from wrapping, which gives its natural width. With an
        // average character of 8 pixels the cap is 320: a text of 500 pixels asks for 320 and
        // wraps, one of 100 asks for 100.
        auto natural = layOut(layout, 1e6).width();
        auto margins = contentsMargins();
        int width = qMin(qCeil(natural), fontMetrics().averageCharWidth() * 40) + margins.left() + margins.right();
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override {
        // Deliberately small, so a long name never forces the layout wider; the true height comes
        // from heightForWidth.
        return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
    }

protected:
    // Replaces QLabel's own drawing, which would not break inside a word. Measuring and drawing
    // share layOut, so the lines drawn are those the height was computed for.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        QTextLayout layout;
        auto area = contentsRect();
        layOut(layout, area.width());
        layout.draw(&painter, area.topLeft());
    }

private:
    // Lays the text out at `width` into `layout`; gives the widest line and the whole height.
    QSizeF layOut(QTextLayout& layout, qreal width) const {
        layout.setText(text());
        layout.setFont(font());
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(layoutDirection());
        layout.setTextOption(option);
        layout.beginLayout();
        qreal height = 0;
        qreal widest = 0;
        for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // At least one pixel, as margins wider than the label would make the width negative.
            line.setLineWidth(qMax<qreal>(width, 1));
            line.setPosition(QPointF(0, height));
            height += line.height();
            widest = qMax(widest, line.naturalTextWidth());
        }
        layout.endLayout();
        // An empty text still takes the height of one line.
        return {widest, qMax(height, qreal(fontMetrics().height()))};
    }
};

}  // namespace

// The window itself. Every text that carries the client's name is plain text: a peer's name
// must never be read as markup.
class PairingWindowWidget final : public QWidget {
public:
    PairingWindowWidget(std::shared_ptr<PairingPrompt> prompt, std::function<void()> userClosed)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                               Qt::WindowStaysOnTopHint),
          prompt_(std::move(prompt)),
          userClosed_(std::move(userClosed)) {
        setObjectName("pairingWindow");
        setWindowTitle("Pair a Device");
        // Closing only hides the widget; its deletion is left to QtPairingWindow's destructor.
        setAttribute(Qt::WA_DeleteOnClose, false);
        auto* layout = new QVBoxLayout(this);
        layout->setSpacing(16);
        layout->setContentsMargins(24, 24, 24, 24);

        title_ = plainLabel("title");
        QFont titleFont = title_->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
        titleFont.setBold(true);
        title_->setFont(titleFont);
        layout->addWidget(title_);

        subtitle_ = plainLabel("subtitle");
        subtitle_->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(subtitle_);

        // Six digits on one centred line.
        code_ = new QLabel(this);
        code_->setObjectName("code");
        code_->setTextFormat(Qt::PlainText);
        QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        codeFont.setPixelSize(48);
        codeFont.setWeight(QFont::DemiBold);
        codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 6);
        code_->setFont(codeFont);
        code_->setAlignment(Qt::AlignCenter);
        // The digits cannot be selected or copied from the window.
        code_->setTextInteractionFlags(Qt::NoTextInteraction);
        code_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        layout->addWidget(code_);

        auto* access = new QGroupBox("Access", this);
        access->setObjectName("access");
        auto* accessLayout = new QVBoxLayout(access);
        tiers_ = new QButtonGroup(this);
        for (auto tier : allAuthorizationTiers) {
            auto* option = new QVBoxLayout();
            option->setSpacing(2);
            // The access group is the radio buttons' parent, and tiers_ makes them exclusive.
            auto* button = new QRadioButton(tierMnemonic(tier), access);
            button->setObjectName(QString::fromLatin1("tier-") + QString::fromUtf8(toString(tier).data(),
                                                                                  static_cast<int>(toString(tier).size())));
            auto* description = new WholeLinesLabel(access);
            description->setText(QtPairingWindow::tierDescription(tier));
            description->setForegroundRole(QPalette::PlaceholderText);
            QFont caption = description->font();
            caption.setPointSizeF(caption.pointSizeF() * 0.85);
            description->setFont(caption);
            // Indents the description below its button's caption; WholeLinesLabel counts this
            // margin when it wraps.
            description->setContentsMargins(24, 0, 0, 0);
            option->addWidget(button);
            option->addWidget(description);
            accessLayout->addLayout(option);
            // The button's id is the tier's own value, which lets idClicked cast it back and
            // refresh() find the button of the selected tier.
            tiers_->addButton(button, static_cast<int>(tier));
        }
        // idClicked comes from a click, not from setChecked, so the check made in refresh() does
        // not write back to the prompt.
        QObject::connect(tiers_, &QButtonGroup::idClicked, this, [this](int id) {
            prompt_->setSelectedTier(static_cast<AuthorizationTier>(id));
        });
        layout->addWidget(access);

        auto* hint = plainLabel("hint");
        hint->setText("Allow only if your device shows Waiting for approval");
        layout->addWidget(hint);

        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        deny_ = new QPushButton("&Deny", this);
        deny_->setObjectName("deny");
        deny_->setAutoDefault(false);
        allow_ = new QPushButton("&Allow", this);
        allow_->setObjectName("allow");
        allow_->setAutoDefault(false);
        buttons->addWidget(deny_);
        buttons->addWidget(allow_);
        layout->addLayout(buttons);
        // The buttons only tell the prompt. The window stays open until the host user or its owner
        // closes it.
        QObject::connect(deny_, &QPushButton::clicked, this, [this] { prompt_->deny(); });
        QObject::connect(allow_, &QPushButton::clicked, this, [this] { prompt_->approve(); });

        observer_ = prompt_->addObserver([this] { refresh(); });
        // The observer reports changes only, so the first contents are filled in here. This also
        // gives the window its final size before it is placed on the screen.
        refresh();
    }

    // The prompt is shared and may outlive the window; an observer left behind would call
    // refresh() on a destroyed widget.
    ~PairingWindowWidget() override { prompt_->removeObserver(observer_); }

    // The program closes the window: no Deny.
    void closeQuietly() {
        // Cleared before the close, because closeEvent calls whatever it finds here.
        userClosed_ = nullptr;
        QWidget::close();
    }

    // Writes everything from the prompt's present state, so it can run at any time and as often as
    // needed. An empty device name is replaced by a general wording.
    void refresh() {
        const auto& name = prompt_->deviceName();
        QString shownName = name.empty() ? QStringLiteral("your device") : QString::fromStdString(name);
        title_->setText(QStringLiteral("Pair with ") + shownName);
        subtitle_->setText(prompt_->proofReceived() ? shownName + QStringLiteral(" entered the code.")
                                                    : QStringLiteral("Type this code on ") + shownName + ':');
        const auto& code = prompt_->code();
        // While the prompt has no code, the line is empty.
        QString digits = code ? QString::fromStdString(*code) : QString();
        code_->setText(digits);
        QStringList spoken;
        // Spaces between the digits let a screen reader speak them one by one: 123456 becomes "1 2
        // 3 4 5 6".
        for (auto c : digits) spoken << QString(c);
        code_->setAccessibleName(QStringLiteral("Pairing code ") + spoken.join(' '));
        // There is no button when the selected tier is not among those listed, and the checked one
        // then stays as it is.
        if (auto* button = tiers_->button(static_cast<int>(prompt_->selectedTier()))) button->setChecked(true);
        // The host user cannot approve before the other device has proved that it knows the code.
        allow_->setEnabled(prompt_->proofReceived());
        // Comes last, since the height depends on the texts just set.
        fitHeight();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        // The callback is taken out before it runs, so it is called at most once, even if it
        // closes the window again or the widget is closed a second time.
        if (auto closed = std::exchange(userClosed_, nullptr)) closed();
    }

private:
    QLabel* plainLabel(const char* name) {
        auto* label = new WholeLinesLabel(this);
        label->setObjectName(name);
        return label;
    }

    // 420 pixels wide, and as high as the texts now shown need: a name or subtitle that takes
    // another line makes the window taller instead of cutting a line off.
    void fitHeight() {
        constexpr int width = 420;
        // Makes the layout take in the changed texts first; otherwise the height could be that of
        // the old ones.
        layout()->activate();
        // Fixing the size also keeps the host user from resizing the window.
        setFixedSize(width, layout()->totalHeightForWidth(width));
    }

    static QString tierMnemonic(AuthorizationTier tier) {
        // The first letter doubles as the keyboard shortcut (Alt+F, Alt+E, Alt+V).
        switch (tier) {
        case AuthorizationTier::full: return QStringLiteral("&Full access");
        // The shortcut is E because D already belongs to the Deny button, and a letter used twice
        // would only move the focus between the two.
        case AuthorizationTier::desktopOnly: return QStringLiteral("D&esktop only");
        case AuthorizationTier::viewOnly: return QStringLiteral("&View only");
        }
        return {};
    }

    std::shared_ptr<PairingPrompt> prompt_;
    // Empty once the window has been closed, by either side.
    std::function<void()> userClosed_;
    int observer_ = 0;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* code_ = nullptr;
    QButtonGroup* tiers_ = nullptr;
    QPushButton* deny_ = nullptr;
    QPushButton* allow_ = nullptr;
};

QtPairingWindow::QtPairingWindow(std::shared_ptr<PairingPrompt> prompt, std::function<void()> userClosed)
    : window_(new PairingWindowWidget(std::move(prompt), std::move(userClosed))) {
    if (auto* screen = QGuiApplication::primaryScreen()) {
        auto area = screen->availableGeometry();
        // Subtracting the centres puts the window in the middle of the area that panels leave
        // free. For an area of 1920 by 1040 at the origin and a window of 420 by 500, (959, 519) -
        // (209, 249) gives (750, 270).
        window_->move(area.center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QtPairingWindow::~QtPairingWindow() {
    // The surface may go while its window is still inside its own close handling.
    if (window_) {
        window_->closeQuietly();
        // Deleted later from the event loop, not here, so a close event still running on the
        // widget can finish.
        window_->deleteLater();
    }
}

std::shared_ptr<PairingWindowSurface> QtPairingWindow::open(const std::shared_ptr<PairingPrompt>& prompt,
                                                                std::function<void()> userClosed) {
    return std::make_shared<QtPairingWindow>(prompt, std::move(userClosed));
}

void QtPairingWindow::close() {
    // Hides the window without calling userClosed. The widget lives on until the destructor, so a
    // repeated close does no harm.
    if (window_) window_->closeQuietly();
}

QWidget* QtPairingWindow::window() const { return window_.data(); }

// The text shown below each tier's radio button; it is static, so the widget can use it without a
// QtPairingWindow. The strings are literals and stay valid for the whole run.
const char* QtPairingWindow::tierDescription(AuthorizationTier tier) {
    switch (tier) {
    case AuthorizationTier::full: return "See and control this computer, with everything Morrowglint Host can do.";
    case AuthorizationTier::desktopOnly: return "See the screen and use the keyboard, pointer and clipboard.";
    case AuthorizationTier::viewOnly: return "See the screen, without controlling anything.";
    }
    return "";
}

}  // namespace velto::host
