/*
 * Talks to the user during a software update through Qt message boxes that open without blocking
 * the caller. The question about a new version hands its answer back through a coroutine; the
 * other messages are shown and left to themselves. Only the installation box is remembered, in
 * progress_, so that a result, an error, a new installation or the driver's end can close it.
 */
#include "VeltoHost/Platform/Qt/QtUpdateUserDriver.h"

#include <QMessageBox>
#include <QPushButton>

#include "VeltoHost/Platform/Qt/AwaitDialog.h"

namespace velto::host {
namespace {

constexpr const char* title = "Software Update";

// The box has no parent and deletes itself once closed, so a raw pointer to it must not be used
// after that. Plain text keeps version and error strings from being read as markup.
QMessageBox* messageBox(QMessageBox::Icon icon, const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    return box;
}

void inform(QMessageBox::Icon icon, const QString& text) {
    auto* box = messageBox(icon, text);
    box->addButton(QMessageBox::Ok);
    box->open();
}

}  // namespace

QtUpdateUserDriver::~QtUpdateUserDriver() { closeProgress(); }

boost::asio::awaitable<UpdateChoice> QtUpdateUserDriver::askAboutUpdate(const UpdateFeedItem& item) {
    auto version = QString::fromStdString(item.version.text());
    // The notes are the feed's text: shown as plain text, never as markup.
    auto notes = QString::fromStdString(item.releaseNotes);
    auto open = [version, notes](auto finish) {
        auto* box = messageBox(QMessageBox::Information,
                               QString("Morrowglint Host %1 is available. Do you want to install it now?").arg(version));
        if (!notes.isEmpty()) box->setDetailedText(notes);
        auto* install = box->addButton("Install Update", QMessageBox::AcceptRole);
        auto* skip = box->addButton("Skip This Version", QMessageBox::DestructiveRole);
        box->addButton("Remind Me Later", QMessageBox::RejectRole);
        box->setDefaultButton(install);
        // The int is no standard button code for buttons added by hand, so the clicked button is
        // compared instead. Any answer but Install or Skip, closing the box included, counts as
        // dismiss.
        QObject::connect(box, &QMessageBox::finished, box, [box, install, skip, finish](int) {
            auto* clicked = box->clickedButton();
            finish(clicked == install ? UpdateChoice::install
                                      : clicked == skip ? UpdateChoice::skip : UpdateChoice::dismiss);
        });
        box->open();
    };
    auto asking = awaitDialog<UpdateChoice>(std::move(open));
    auto choice = co_await std::move(asking);
    co_return choice;
}

void QtUpdateUserDriver::showUpToDate() {
    inform(QMessageBox::Information, "You're up to date: this is the newest version of Morrowglint Host.");
}

void QtUpdateUserDriver::showError(const std::string& message) {
    closeProgress();
    inform(QMessageBox::Warning, QString::fromStdString(message));
}

void QtUpdateUserDriver::showInstalling(const UpdateFeedItem& item, std::function<void()> cancel) {
    closeProgress();
    auto* box = messageBox(QMessageBox::Information,
                           QString("Downloading and installing Morrowglint Host %1…")
                               .arg(QString::fromStdString(item.version.text())));
    auto* cancelButton = box->addButton(QMessageBox::Cancel);
    // Tied to the button's click, not to the box finishing, so closeProgress() can shut the box
    // without calling cancel.
    QObject::connect(cancelButton, &QPushButton::clicked, box, [cancel] {
        if (cancel) cancel();
    });
    progress_ = box;
    box->open();
}

void QtUpdateUserDriver::showInstalled(const UpdateFeedItem& item) {
    closeProgress();
    inform(QMessageBox::Information, QString("Morrowglint Host %1 is installed. Restart Morrowglint Host to use it.")
                                         .arg(QString::fromStdString(item.version.text())));
}

// Harmless when no box is open: the QPointer turns null by itself once a box the user closed is
// deleted.
void QtUpdateUserDriver::closeProgress() {
    if (progress_) progress_->close();
    progress_ = nullptr;
}

}  // namespace velto::host
