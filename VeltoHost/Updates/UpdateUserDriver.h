#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "VeltoHost/Updates/UpdateFeed.h"

namespace velto::host {

// What the user answers to a found update.
enum class UpdateChoice { install, skip, dismiss };

// The update layer's user interface: it tells the user what a check found and asks what to do
// with a new version. Main thread.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    // A new version was found; the user installs it, skips this version or answers later.
    virtual boost::asio::awaitable<UpdateChoice> askAboutUpdate(const UpdateFeedItem& item) = 0;
    // A check the user started found nothing newer.
    virtual void showUpToDate() = 0;
    // A check or an installation failed; `message` is for the user.
    virtual void showError(const std::string& message) = 0;
    // The package is being downloaded, checked and installed; `cancel` stops the download.
    virtual void showInstalling(const UpdateFeedItem& item, std::function<void()> cancel) = 0;
    // The system installed the update.
    virtual void showInstalled(const UpdateFeedItem& item) = 0;
};

// Answers as a test sets it up and keeps what it was told.
class RecordingUpdateUserDriver final : public UpdateUserDriver {
public:
    UpdateChoice choice = UpdateChoice::install;
    // Called while the user is being asked.
    std::function<void()> onAsk;
    // Called when the install step starts, with the cancel of the download.
    std::function<void(std::function<void()>)> onInstalling;

    std::vector<std::string> asked;  // versions
    int upToDate = 0;
    std::vector<std::string> errors;
    std::vector<std::string> installed;  // versions

    boost::asio::awaitable<UpdateChoice> askAboutUpdate(const UpdateFeedItem& item) override {
        asked.push_back(item.version.text());
        if (onAsk) onAsk();
        co_return choice;
    }
    void showUpToDate() override { ++upToDate; }
    void showError(const std::string& message) override { errors.push_back(message); }
    void showInstalling(const UpdateFeedItem&, std::function<void()> cancel) override {
        if (onInstalling) onInstalling(std::move(cancel));
    }
    void showInstalled(const UpdateFeedItem& item) override { installed.push_back(item.version.text()); }
};

}  // namespace velto::host
