/*
 * Shows the dialogs of folder sharing as awaitable calls that never block the GUI thread. Each
 * function first checks that it runs on the widget thread, then creates its dialog inside
 * awaitDialog, connects the `finished` signal to the completion and opens it; the coroutine sleeps
 * until the signal comes. The dialogs delete themselves when they close. The two choosers also
 * remember the folder last used, each its own, as the start of the next one.
 */
#include "VeltoHost/Platform/Qt/FolderSharingDialogs.h"

#include <memory>

#include <QApplication>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QThread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/Qt/AwaitDialog.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// The cast gives null both without an application object and for one that is not a QApplication,
// such as a console or plain QGuiApplication program; widgets may not be created there.
bool onWidgetThread() {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    return application != nullptr && QThread::currentThread() == application->thread();
}

// Where each kind of dialog was last used in this run; GUI thread only.
std::optional<std::filesystem::path> lastShareParent;
// Kept apart from lastShareParent, so saving a file does not change where the next share starts.
std::optional<std::filesystem::path> lastSaveFolder;

// The folder a dialog opens in: where the host user went last time while it still exists, else
// their home, never the folder the program happened to be started from.
QString startFolder(const std::optional<std::filesystem::path>& last) {
    std::error_code error;
    // With the error code, a folder that was removed or cannot be examined counts as absent
    // instead of throwing.
    if (last && std::filesystem::is_directory(*last, error)) return QFile::decodeName(last->c_str());
    return QDir::homePath();
}

}  // namespace

asio::awaitable<std::optional<std::filesystem::path>> chooseFolderWithOpenPanel(std::string title,
                                                                                std::string message) {
    using Chosen = std::optional<std::filesystem::path>;
    if (!onWidgetThread()) co_return std::nullopt;
    // The lambda runs when the result is awaited below, and it keeps its own copies of the texts.
    auto choosing = awaitDialog<Chosen>([title, message](auto finish) {
        auto* dialog = new QFileDialog(nullptr, QString::fromStdString(title));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Qt's own dialog, so the explanation can stand in it.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setDirectory(startFolder(lastShareParent));
        // The message goes below the last row, across all columns: rowCount() is the first free
        // row index. Were the layout not a grid, the dialog would open without the message.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
            auto* label = new QLabel(QString::fromStdString(message), dialog);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        }
        // The signal comes on acceptance and on cancelling alike, so the coroutine is resumed in
        // both cases. The selection has to be read here, since the dialog is deleted after it
        // closes.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, finish](int result) {
            Chosen chosen;
            auto selected = dialog->selectedFiles();
            if (result == QDialog::Accepted && !selected.isEmpty()) {
                chosen = std::filesystem::path(QFile::encodeName(selected.first()).toStdString());
                // The parent is kept, not the folder itself: after sharing /home/a/Photos the next
                // dialog opens in /home/a, with its siblings in view. A cancelled dialog leaves
                // the old value.
                lastShareParent = chosen->parent_path();
            }
            finish(std::move(chosen));
        });
        // open() returns at once, and the answer arrives through the signal.
        dialog->open();
    });
    co_return co_await std::move(choosing);
}

// Only picks a path; nothing is created or written here. `fileName` is a proposal that the host
// user can change.
asio::awaitable<std::optional<std::filesystem::path>> chooseSaveLocationWithSavePanel(std::string fileName) {
    using Chosen = std::optional<std::filesystem::path>;
    if (!onWidgetThread()) co_return std::nullopt;
    auto choosing = awaitDialog<Chosen>([fileName](auto finish) {
        auto* dialog = new QFileDialog(nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setDirectory(startFolder(lastSaveFolder));
        dialog->selectFile(QString::fromStdString(fileName));
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, finish](int result) {
            Chosen chosen;
            auto selected = dialog->selectedFiles();
            if (result == QDialog::Accepted && !selected.isEmpty()) {
                // encodeName gives the path in the file system's own encoding, the reverse of
                // decodeName in startFolder.
                chosen = std::filesystem::path(QFile::encodeName(selected.first()).toStdString());
                // A file saved as /home/a/Docs/x.txt makes the next save dialog open in
                // /home/a/Docs.
                lastSaveFolder = chosen->parent_path();
            }
            finish(std::move(chosen));
        });
        dialog->open();
    });
    co_return co_await std::move(choosing);
}

asio::awaitable<void> showFileSharingAlert(std::string title, std::string text) {
    if (!onWidgetThread()) {
        Log(logsubsystem::host, "files").notice(title + ": " + text);
        co_return;
    }
    auto alerting = awaitDialog<bool>([title, text](auto finish) {
        auto* box = new QMessageBox(QMessageBox::NoIcon, "Morrowglint", QString::fromStdString(title),
                                    QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText);
        box->setInformativeText(QString::fromStdString(text));
        // However the box is dismissed, the awaiting coroutine goes on; the value only fills
        // awaitDialog's result and is not looked at.
        QObject::connect(box, &QMessageBox::finished, box, [finish](int) { finish(true); });
        box->open();
    });
    co_await std::move(alerting);
}

}  // namespace velto::host
