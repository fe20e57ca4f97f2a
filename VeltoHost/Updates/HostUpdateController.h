#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Updates/HostUpdateConfiguration.h"
#include "VeltoHost/Updates/UpdateFeed.h"
#include "VeltoHost/Updates/UpdateUserDriver.h"

namespace velto {
class HTTPTransport;
}

namespace velto::host {

class SoftwareInstaller;
class UpdateSettingsStore;

// An error the delegate hands back to refuse a check.
struct HostUpdateError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    friend bool operator==(const HostUpdateError&, const HostUpdateError&) = default;
};

// What the update layer asks of its delegate and tells it. Main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // None allows the check (of any kind); an error refuses it.
    virtual std::optional<HostUpdateError> mayPerformUpdateCheck() = 0;
    virtual bool shouldRelaunchApplication() = 0;
    // The user's answer to a found update. For `install`, whether the installation may go on.
    virtual bool userDidMakeChoice(UpdateChoice choice) = 0;
    virtual void didAbortWithError(const std::string& error) = 0;
    virtual void userDidCancelDownload() = 0;
    // The installation ended without the application being relaunched.
    virtual void installationDidFinish() = 0;
};

// The update layer: reads the signed feed, asks the user about a newer version and hands a
// verified package to the system's installer. The feed document is read only after its detached
// Ed25519 signature ("<feed address>.sig", Base64) was found valid; the package is written to
// disk only after its length, SHA-256 and Ed25519 signature were found right. Nothing
// downloaded is ever run here. Checks by itself once a day while that is switched on.
// Main thread.
class HostUpdateController : public std::enable_shared_from_this<HostUpdateController> {
public:
    static constexpr std::chrono::hours checkInterval{24};
    static constexpr std::chrono::minutes firstCheckDelay{1};
    static constexpr std::chrono::seconds feedTimeout{60};
    static constexpr std::chrono::minutes packageTimeout{30};
    static constexpr std::size_t maxFeedBytes = 256 * 1024;

    struct Dependencies {
        HostUpdateConfiguration configuration;
        UpdateVersion currentVersion;
        std::shared_ptr<HTTPTransport> transport;
        std::shared_ptr<SoftwareInstaller> installer;
        std::shared_ptr<UpdateUserDriver> userDriver;
        std::shared_ptr<UpdateSettingsStore> settings;
        // Where a verified package waits for the installer (made 0700).
        std::filesystem::path downloadFolder;
        boost::asio::any_io_executor mainExecutor;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
        // Ends the process in order and starts the installed version; none, or false when it
        // cannot now: the user restarts.
        std::function<bool()> relaunch;
    };

    // Made stopped; `startUpdater` starts it. The delegate must outlive it or be cleared.
    static std::shared_ptr<HostUpdateController> make(Dependencies dependencies, UpdaterDelegate* delegate);
    ~HostUpdateController();

    void setDelegate(UpdaterDelegate* delegate) { delegate_ = delegate; }

    // The updater's settings. This layer downloads nothing before the user chose to install and
    // sends nothing about the system; both stay off.
    bool automaticallyDownloadsUpdates() const { return automaticallyDownloadsUpdates_; }
    void setAutomaticallyDownloadsUpdates(bool enabled) { automaticallyDownloadsUpdates_ = enabled; }
    bool sendsSystemProfile() const { return sendsSystemProfile_; }
    void setSendsSystemProfile(bool enabled) { sendsSystemProfile_ = enabled; }
    // On unless the user switched it off.
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);
    // Started, and no check or installation runs.
    bool canCheckForUpdates() const { return started_ && !busy_; }

    void startUpdater();
    // Stops the daily checks and abandons what runs.
    void stop();

    // A check the user asked for, run as a task of its own.
    void checkForUpdates();
    // One whole check: feed, question, installation. Refused (silently) while another runs.
    boost::asio::awaitable<void> runCheck(bool userInitiated);
    // Stops a running download or installation; it ends as aborted.
    void abandonInstallation();

private:
    struct Task;
    HostUpdateController(Dependencies dependencies, UpdaterDelegate* delegate);

    boost::asio::awaitable<std::optional<UpdateFeedItem>> readFeed(bool userInitiated);
    boost::asio::awaitable<void> install(UpdateFeedItem item);
    boost::asio::awaitable<Bytes> fetch(const boost::urls::url& url, std::chrono::seconds timeout, std::size_t limit);
    std::filesystem::path writePackage(const UpdateFeedItem& item, const Bytes& package);
    void startCheck(bool userInitiated);
    void report(bool toUser, const std::string& message);
    void spawn(std::shared_ptr<Task>& slot, std::function<boost::asio::awaitable<void>()> body);
    void startAutomaticChecks();
    void cancel(std::shared_ptr<Task>& slot);

    Dependencies d_;
    Bytes publicKey_;
    UpdaterDelegate* delegate_;
    bool automaticallyDownloadsUpdates_ = false;
    bool sendsSystemProfile_ = false;
    bool started_ = false;
    bool busy_ = false;
    bool downloadCancelled_ = false;
    bool abandoned_ = false;
    std::shared_ptr<Task> checkTask_;
    std::shared_ptr<Task> timerTask_;
};

}  // namespace velto::host
