#pragma once
// The few pictures the tray and the windows draw themselves, so that they look the same on
// every desktop whatever icon theme it has.

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QWidget;

namespace velto::host::icons {

// A display with a stand: the tray icon.
QIcon trayIcon();
// A filled green circle with a check mark.
QPixmap granted(int size);
// A grey circle with a padlock.
QPixmap locked(int size);
// A red triangle with an exclamation mark.
QPixmap warning(int size);
// A sheet of text.
QIcon document();

// The red of error lines.
QColor errorColor();
// Draws the widget's text in that red.
void showAsError(QWidget* widget);

}  // namespace velto::host::icons
