#include "VeltoHost/UI/HostTrayIcon.h"

#include <functional>

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextLayout>
#include <QTextOption>

#include "VeltoHost/UI/HostUIIcons.h"
#include "VeltoHost/UI/HostUserTexts.h"
#include "VeltoHost/UI/SetupWindowController.h"

namespace velto::host {

namespace {

using Kind = HostMenuItem::Kind;

// The ids of the items in drawing order, with their kinds: two lists with the same shape can
// be updated in place.
void shapeOf(const std::vector<HostMenuItem>& items, std::vector<std::string>& shape) {
    for (auto& item : items) {
        shape.push_back(std::to_string(static_cast<int>(item.kind)) + ":" + item.id);
        if (item.kind == Kind::submenu) {
            shape.push_back("(");
            shapeOf(item.children, shape);
            shape.push_back(")");
        }
    }
}

std::vector<std::string> shapeOf(const std::vector<HostMenuItem>& items) {
    std::vector<std::string> shape;
    shapeOf(items, shape);
    return shape;
}

QFont captionFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// `text` broken into lines of at most `width` pixels in `font`, where a wrapped label breaks it:
// at spaces, and inside a word wider than a line (a file's path, say).
std::vector<QString> wrappedLines(const QString& text, const QFont& font, qreal width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<QString> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        auto piece = text.mid(line.textStart(), line.textLength()).trimmed();
        if (!piece.isEmpty()) lines.push_back(piece);
    }
    layout.endLayout();
    return lines;
}

// The items as the menu draws them: a text line wider than `maxLineWidth` becomes several lines
// (the first keeps the item's id, the others get "#2", "#3"...), so that a long reason (a path
// and its cause, say) is read whole and the menu stays narrower than any screen.
std::vector<HostMenuItem> wrappedForMenu(std::vector<HostMenuItem> items, const QFont& font) {
    std::vector<HostMenuItem> drawn;
    for (auto& item : items) {
        if (item.kind == Kind::submenu) {
            item.children = wrappedForMenu(std::move(item.children), font);
            drawn.push_back(std::move(item));
            continue;
        }
        if (item.kind != Kind::line && item.kind != Kind::captionLine) {
            drawn.push_back(std::move(item));
            continue;
        }
        auto lineFont = item.kind == Kind::captionLine ? captionFont(font) : font;
        auto text = QString::fromStdString(item.title);
        if (QFontMetricsF(lineFont).horizontalAdvance(text) <= HostTrayIcon::maxLineWidth) {
            drawn.push_back(std::move(item));
            continue;
        }
        auto lines = wrappedLines(text, lineFont, HostTrayIcon::maxLineWidth);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto piece = item;
            piece.title = lines[i].toStdString();
            if (i > 0) piece.id = item.id + "#" + std::to_string(i + 1);
            drawn.push_back(std::move(piece));
        }
    }
    return drawn;
}

void applyState(QAction* action, const HostMenuItem& item) {
    auto text = QString::fromStdString(item.title).replace('&', "&&");
    // Text after a tab is what the menu shows in its shortcut column.
    if (!item.shortcutText.empty()) text += '\t' + QString::fromStdString(item.shortcutText);
    action->setText(text);
    action->setShortcut(item.shortcut.empty() ? QKeySequence() : QKeySequence(QString::fromStdString(item.shortcut)));
    action->setEnabled(item.enabled);
    if (item.kind == Kind::checkable) action->setChecked(item.checked);
}

void forEachAction(QMenu* menu, const std::function<void(QAction*)>& visit) {
    for (auto* action : menu->actions()) {
        visit(action);
        if (auto* sub = action->menu()) forEachAction(sub, visit);
    }
}

}  // namespace

HostTrayIcon::HostTrayIcon(HostUIModel& model, SetupWindowController& setupWindow)
    : model_(model), setupWindow_(setupWindow), hostMenu_(model), menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName("host-menu");
    QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        hostMenu_.willOpen();
        rebuild();
    });
    // A change while the menu is open is drawn once the current event is done: the change may
    // come from the very item being chosen.
    observer_ = model_.addObserver([this] {
        if (!menu_->isVisible()) return;
        QMetaObject::invokeMethod(
            this, [this] { rebuild(); }, Qt::QueuedConnection);
    });
    rebuild();
}

HostTrayIcon::~HostTrayIcon() {
    model_.removeObserver(observer_);
}

bool HostTrayIcon::trayAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void HostTrayIcon::start() {
    bool available = trayAvailable();
    // On X11 an icon made before the tray starts docks once it does. Elsewhere Qt's icon can only
    // be shown in a tray that is there now: made without one it falls back to X11's kind, which
    // asks the platform for a signal only X11's has (Qt's "qt.core.qobject.connect" warning).
    if (available || QGuiApplication::platformName() == QLatin1String("xcb")) {
        icon_ = std::make_unique<QSystemTrayIcon>(icons::trayIcon());
        icon_->setToolTip(QString::fromStdString(uiText(texts::trayToolTip)));
        icon_->setContextMenu(menu_.get());
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // A click soon after the last one at the same place comes as a double click
                             // alone (the menu between them closed by a key): it opens the menu too.
                             if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick ||
                                  reason == QSystemTrayIcon::DoubleClick) &&
                                 !menu_->isVisible())
                                 menu_->popup(QCursor::pos());
                         });
        icon_->show();
    }
    if (!available) {
        setupWindow_.setTrayless(menu_.get());
        setupWindow_.show(model_);
    }
}

void HostTrayIcon::rebuild() {
    auto items = wrappedForMenu(hostMenu_.items(), menu_->font());
    if (!shown_.empty() && shapeOf(items) == shapeOf(shown_) && updateInPlace(items)) {
        shown_ = std::move(items);
        return;
    }
    menu_->clear();
    for (auto* child : menu_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
        child->deleteLater();
    fill(menu_.get(), items);
    shown_ = std::move(items);
}

bool HostTrayIcon::updateInPlace(const std::vector<HostMenuItem>& items) {
    bool complete = true;
    forEachAction(menu_.get(), [&](QAction* action) {
        auto id = action->objectName().toStdString();
        if (id.empty()) return;
        if (auto* item = findMenuItem(items, id)) {
            applyState(action, *item);
        } else {
            complete = false;
        }
    });
    return complete;
}

void HostTrayIcon::fill(QMenu* menu, const std::vector<HostMenuItem>& items) {
    for (auto& item : items) {
        if (item.kind == Kind::separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (item.kind == Kind::submenu) {
            auto* sub = new QMenu(menu);
            sub->setObjectName(QString::fromStdString(item.id));
            fill(sub, item.children);
            if (item.exclusive) {
                // Drawn as radio buttons, and a second choice of the checked entry keeps it.
                auto* group = new QActionGroup(sub);
                group->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
                for (auto* entry : sub->actions()) {
                    if (entry->isCheckable()) group->addAction(entry);
                }
            }
            action = sub->menuAction();
            menu->addAction(action);
        } else {
            action = menu->addAction(QString());
        }
        action->setObjectName(QString::fromStdString(item.id));
        action->setCheckable(item.kind == Kind::checkable);
        if (item.kind == Kind::captionLine) action->setFont(captionFont(menu->font()));
        if (item.destructive) action->setProperty("destructive", true);
        applyState(action, item);
        if (item.choose) {
            auto id = item.id;
            QObject::connect(action, &QAction::triggered, this, [this, id] { choose(id); });
        }
    }
}

void HostTrayIcon::choose(const std::string& id) {
    if (auto* item = findMenuItem(shown_, id); item && item->choose && item->enabled) {
        auto action = item->choose;  // the items may be drawn anew while it runs
        action();
    }
}

}  // namespace velto::host
