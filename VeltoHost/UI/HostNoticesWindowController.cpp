/*
 * Builds the about window and fills it with the text of whichever notice file is selected. Showing
 * the window the first time loads the file list and creates the view, whose show event selects the
 * first file. A change of the current list row replaces the document view on the right, and each
 * new document view reads its file on a pool thread and hands the text back to the GUI thread.
 * Widgets are touched on the GUI thread only, and a result that arrives after its view is gone is
 * dropped.
 */
#include "VeltoHost/UI/HostNoticesWindowController.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include "VeltoHost/UI/HostUIIcons.h"
#include "VeltoHost/UI/HostUserTexts.h"

namespace velto::host {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// An icon and a red text side by side.
QWidget* errorLabel(const QString& text, const char* objectName, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setPixmap(icons::warning(16));
    auto* label = new QLabel(text, row);
    label->setObjectName("text");
    label->setWordWrap(true);
    icons::showAsError(label);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

// Uses the window's current size, so resize it before calling. In an available area of 1920 by
// 1080 at the origin the centre is (959, 539), which puts an 820 by 560 window at (549, 259).
// Without a screen the window stays where it is.
void centreOnScreen(QWidget* window) {
    auto* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    auto area = screen->availableGeometry();
    auto size = window->size();
    window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

// Builds the sidebar and the detail stack with only the placeholder in it; no file is read until a
// row becomes current. An empty document list shows an error row above the empty list.
HostNoticesView::HostNoticesView(std::vector<HostNoticeDocument> documents, QWidget* parent)
    : QWidget(parent), documents_(std::move(documents)) {
    setMinimumSize(680, 440);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    layout->addWidget(splitter);

    auto* sidebar = new QWidget(splitter);
    sidebar->setObjectName("sidebar");
    sidebar->setMinimumWidth(220);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(12, 12, 12, 12);
    side->setSpacing(2);
    auto* product = new QLabel(qt(uiText(texts::productName)), sidebar);
    product->setObjectName("product");
    auto font = product->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    product->setFont(font);
    auto* version = secondaryLabel(qt(versionLine()), sidebar);
    version->setObjectName("version");
    side->addWidget(product);
    side->addWidget(version);
    side->addSpacing(14);
    auto* section = new QLabel(qt(uiText(texts::licensesAndNotices)), sidebar);
    auto sectionFont = section->font();
    sectionFont.setBold(true);
    sectionFont.setPointSizeF(sectionFont.pointSizeF() * 0.9);
    section->setFont(sectionFont);
    section->setForegroundRole(QPalette::PlaceholderText);
    side->addWidget(section);
    side->addSpacing(4);
    if (documents_.empty())
        side->addWidget(errorLabel(qt(uiText(texts::noticesMissing)), "notices-missing", sidebar));
    list_ = new QListWidget(sidebar);
    list_->setObjectName("notices");
    list_->setFrameShape(QFrame::NoFrame);
    for (auto& document : documents_) {
        auto* item = new QListWidgetItem(icons::document(), qt(document.id()), list_);
        // The file name is kept as item data because select and selectionChanged identify a
        // document by it, independently of the row number or the displayed text.
        item->setData(Qt::UserRole, qt(document.id()));
    }
    side->addWidget(list_, 1);

    detail_ = new QStackedWidget(splitter);
    placeholder_ = secondaryLabel(qt(uiText(texts::chooseNotice)), detail_);
    placeholder_->setObjectName("choose-notice");
    static_cast<QLabel*>(placeholder_)->setAlignment(Qt::AlignCenter);
    detail_->addWidget(placeholder_);

    splitter->addWidget(sidebar);
    splitter->addWidget(detail_);
    // Extra width goes to the text side, while the sidebar keeps its size. The starting sizes
    // below add up to 820, the width the controller gives the window.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 560});
    splitter->setChildrenCollapsible(false);

    // Connected last, when the list, the stack and the placeholder exist, because the handler uses
    // all of them.
    QObject::connect(list_, &QListWidget::currentItemChanged, this, [this] { selectionChanged(); });
}

void HostNoticesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs at every show, but only the first one finds no selection, so a window shown again keeps
    // the file chosen before.
    if (!selection_ && !documents_.empty()) select(documents_.front().id());
}

// Only moves the current row; the list's change signal then leads to selectionChanged, which does
// the rest. A name that is not in the list leaves the selection alone.
void HostNoticesView::select(const std::string& fileName) {
    for (int row = 0; row < list_->count(); ++row) {
        if (list_->item(row)->data(Qt::UserRole).toString() == qt(fileName)) {
            list_->setCurrentRow(row);
            return;
        }
    }
}

void HostNoticesView::selectionChanged() {
    auto* item = list_->currentItem();
    if (!item) return;
    auto name = item->data(Qt::UserRole).toString().toStdString();
    // The same file with its view still alive needs no work; going on would discard the loaded
    // text and read the file again.
    if (selection_ == name && documentView_) return;
    selection_ = name;
    if (documentView_) {
        // removeWidget takes the old view out of the stack but does not destroy it, so it is also
        // scheduled for deletion. Its read may still be running; the guarded pointer in its
        // callback covers that case.
        detail_->removeWidget(documentView_);
        documentView_->deleteLater();
    }
    for (auto& document : documents_) {
        if (document.id() != name) continue;
        // A new view each time, with fresh state: a file chosen again is read again.
        documentView_ = new HostNoticeDocumentView(document, detail_);
        detail_->addWidget(documentView_);
        detail_->setCurrentWidget(documentView_);
        return;
    }
    detail_->setCurrentWidget(placeholder_);
}

HostNoticeDocumentView* HostNoticesView::documentView() const {
    return documentView_;
}

// Shows a progress bar at once and starts the read, so the view can be displayed before its text
// is there. Until apply has run, loaded() is false and chunks() is empty.
HostNoticeDocumentView::HostNoticeDocumentView(HostNoticeDocument document, QWidget* parent)
    : QWidget(parent), document_(std::move(document)) {
    setObjectName("notice-document");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll);
    content_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    auto* progress = new QProgressBar(content_);
    progress->setObjectName("loading");
    // An equal minimum and maximum of 0 makes Qt show a busy indicator, as the read reports no
    // progress.
    progress->setRange(0, 0);
    progress->setMaximumWidth(200);
    column->addWidget(progress, 0, Qt::AlignHCenter | Qt::AlignTop);
    column->addStretch(1);
    scroll->setWidget(content_);

    // The view may be deleted while the read runs, so the task carries a guarded pointer and its
    // own copy of the path instead of using members.
    QPointer<HostNoticeDocumentView> self(this);
    auto url = document_.url;
    QThreadPool::globalInstance()->start([self, url] {
        auto text = readNoticeText(url);
        // The callback is queued on the application object, which does not depend on this view.
        // The pointer is tested on the GUI thread, where widgets are also deleted, so the view
        // cannot vanish between the test and the call.
        QMetaObject::invokeMethod(
            qApp,
            [self, text = std::move(text)]() mutable {
                if (self) self->apply(std::move(text));
            },
            Qt::QueuedConnection);
    });
}

void HostNoticeDocumentView::apply(std::optional<std::string> text) {
    auto* column = static_cast<QVBoxLayout*>(content_->layout());
    // takeAt hands over the layout item but not its widget, so both are deleted. The stretch has
    // no widget, and deleting null does nothing. This clears the progress bar before the result
    // goes in.
    while (auto* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!text) {
        failed_ = true;
        // A failed read counts as loaded too: loaded() tells that the wait is over, failed() how
        // it ended.
        loaded_ = true;
        column->addWidget(errorLabel(qt(uiText(texts::noticeUnreadable)), "notice-unreadable", content_));
        column->addStretch(1);
        return;
    }
    chunks_ = noticeChunks(*text, linesPerChunk);
    failed_ = false;
    loaded_ = true;
    auto font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    // One label per chunk keeps each label's text short: 130 lines become three labels. The column
    // has no spacing, so they read as one text, but a mouse selection stays within one label.
    for (auto& chunk : chunks_) {
        auto* label = new QLabel(qt(chunk), content_);
        label->setObjectName("chunk");
        // Without this a QLabel guesses the format, and a notice containing tags could be rendered
        // as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        column->addWidget(label);
    }
    column->addStretch(1);
}

HostNoticesWindowController::HostNoticesWindowController(
    std::function<std::optional<std::filesystem::path>()> folder)
    : folder_(std::move(folder)) {}

// The folder is looked up and listed only when the window is made, so files added later do not
// appear in an existing window. The guarded pointer turns null if the window is destroyed, and the
// next call then builds a new one.
void HostNoticesWindowController::show() {
    if (!window_) {
        auto* view = new HostNoticesView(loadNoticeDocuments(folder_()));
        view->setObjectName("about-window");
        view->setWindowTitle(qt(uiText(texts::aboutWindowTitle)));
        view->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
        view->resize(820, 560);
        // Must follow the resize, since the position is worked out from the size.
        centreOnScreen(view);
        window_ = view;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// The cast holds because show stores nothing but a HostNoticesView in window_. Null before the
// first show.
HostNoticesView* HostNoticesWindowController::view() const {
    return static_cast<HostNoticesView*>(window_.data());
}

}  // namespace velto::host
