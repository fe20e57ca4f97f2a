#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/App/HostUpdating.h"
#include "VeltoHost/Updates/HostUpdateConfiguration.h"
#include "VeltoHost/Updates/HostUpdateController.h"

namespace velto::host {

// A build whose update settings are present but not complete and safe: it must not run.
class HostUpdateConfigurationError : public std::runtime_error {
public:
    HostUpdateConfigurationError()
        : std::runtime_error("The update settings of this build are incomplete or unsafe: the update feed must be "
                             "a public HTTPS address and its key the standard Base64 of 32 bytes.") {}
};

// Software updates for the menu: starts the update layer when the build carries a complete and
// safe update configuration, refuses checks while remote sessions are live, and has the host
// service stop admitting connections while an update is installed. A build without update
// settings, or a process in test-host mode, has an updater that is not available. Main thread.
class HostUpdater final : public HostUpdating, public UpdaterDelegate {
public:
    // A preparation that neither ends in an installation nor is cancelled is undone after this,
    // so the host never stays closed to its devices.
    static constexpr std::chrono::minutes preparationTimeLimit{30};

    // Builds the update layer for a configuration, with this updater as its delegate.
    using ControllerFactory =
        std::function<std::shared_ptr<HostUpdateController>(const HostUpdateConfiguration&, UpdaterDelegate&)>;

    struct Framework {
        ControllerFactory makeController;
        boost::asio::any_io_executor mainExecutor;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
    };

    // Throws HostUpdateConfigurationError, outside test-host mode, for update settings that are
    // present but not complete and safe.
    HostUpdater(const BuildInfoDictionary& infoDictionary, bool isRunningUnderTests, std::function<bool()> canInstall,
                std::function<bool()> prepareToInstall, std::function<void()> installationCancelled,
                Framework framework);
    ~HostUpdater() override;
    HostUpdater(const HostUpdater&) = delete;
    HostUpdater& operator=(const HostUpdater&) = delete;

    // Published; observers (HostUpdating) are told after a change.
    bool isAvailable() const override { return isAvailable_; }
    bool automaticChecksEnabled() const override { return automaticChecksEnabled_; }
    bool installationPrepared() const { return installationPrepared_; }
    const std::shared_ptr<HostUpdateController>& controller() const { return controller_; }

    // The menu's two items.
    void checkForUpdates() override;
    void setAutomaticChecksEnabled(bool enabled) override;

    // The update layer's delegate.
    std::optional<HostUpdateError> mayPerformUpdateCheck() override;
    bool shouldRelaunchApplication() override { return true; }
    bool userDidMakeChoice(UpdateChoice choice) override;
    void didAbortWithError(const std::string& error) override;
    void userDidCancelDownload() override;
    void installationDidFinish() override;

    // The error of a refused check.
    static HostUpdateError sessionsLiveError();

private:
    void prepareInstallation();
    void cancelInstallation();

    std::function<bool()> canInstall_;
    std::function<bool()> prepareToInstall_;
    std::function<void()> installationCancelled_;
    Framework framework_;
    std::shared_ptr<HostUpdateController> controller_;
    bool isAvailable_ = false;
    bool automaticChecksEnabled_ = false;
    bool installationPrepared_ = false;
    // Each preparation has its own number; the time limit undoes only its own.
    std::uint64_t preparation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto::host
