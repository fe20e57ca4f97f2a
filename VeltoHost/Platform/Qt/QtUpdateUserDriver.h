#pragma once

#include <QPointer>

#include "VeltoHost/Updates/UpdateUserDriver.h"

class QMessageBox;

namespace velto::host {

// The update layer's windows: non-modal message boxes that ask about a new version, show the
// installation with a Cancel button, and tell the result. Main thread.
class QtUpdateUserDriver final : public UpdateUserDriver {
public:
    ~QtUpdateUserDriver() override;

    boost::asio::awaitable<UpdateChoice> askAboutUpdate(const UpdateFeedItem& item) override;
    void showUpToDate() override;
    void showError(const std::string& message) override;
    void showInstalling(const UpdateFeedItem& item, std::function<void()> cancel) override;
    void showInstalled(const UpdateFeedItem& item) override;

private:
    void closeProgress();
    QPointer<QMessageBox> progress_;
};

}  // namespace velto::host
