/*
 * Ties the host to an update controller, which the constructor builds and starts when the build's
 * settings allow it. The controller then calls back through the delegate methods: choosing to
 * install runs prepareInstallation, while another choice, an abort, a cancelled download or a
 * finished installation runs cancelInstallation. Both turn on installationPrepared_, so each
 * successful preparation is undone at most once. A timed coroutine undoes a preparation that
 * nothing else ended.
 */
#include "VeltoHost/Updates/HostUpdater.h"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"

namespace asio = boost::asio;

namespace velto::host {
HostUpdateError HostUpdater::sessionsLiveError() {
    return {"VeltoHost.Updates", 1, "Disconnect remote sessions before checking for updates."};
}

HostUpdater::HostUpdater(const BuildInfoDictionary& infoDictionary, bool isRunningUnderTests,
                         std::function<bool()> canInstall, std::function<bool()> prepareToInstall,
                         std::function<void()> installationCancelled, Framework framework)
    : canInstall_(std::move(canInstall)),
      prepareToInstall_(std::move(prepareToInstall)),
      installationCancelled_(std::move(installationCancelled)),
      framework_(std::move(framework)) {
    // Tested before the settings are looked at, so a test process with incomplete settings does
    // not throw. Each early return leaves controller_ null and isAvailable_ false, and the menu
    // calls then do nothing.
    if (isRunningUnderTests) return;
    // A build made without update settings has no updater at all.
    if (!hasUpdateSettings(infoDictionary)) return;
    auto configuration = HostUpdateConfiguration::make(infoDictionary);
    if (!configuration) throw HostUpdateConfigurationError();
    if (!framework_.makeController) return;
    controller_ = framework_.makeController(*configuration, *this);
    if (!controller_) return;
    // Both are set before startUpdater, so they are already off when the updater begins its work.
    controller_->setAutomaticallyDownloadsUpdates(false);
    controller_->setSendsSystemProfile(false);
    controller_->startUpdater();
    automaticChecksEnabled_ = controller_->automaticallyChecksForUpdates();
    isAvailable_ = true;
}

HostUpdater::~HostUpdater() {
    *alive_ = false;
    if (controller_) {
        // The controller is shared and may outlive this object. Clearing the delegate before stop
        // keeps whatever stopping sets off from calling back into an updater that is being
        // destroyed.
        controller_->setDelegate(nullptr);
        controller_->stop();
    }
}

void HostUpdater::checkForUpdates() {
    if (controller_) controller_->checkForUpdates();
}

void HostUpdater::setAutomaticChecksEnabled(bool enabled) {
    if (!controller_) return;
    controller_->setAutomaticallyChecksForUpdates(enabled);
    // Publishes the value read back from the controller, not `enabled`, so observers see the
    // setting that really holds.
    observers_.store(automaticChecksEnabled_, controller_->automaticallyChecksForUpdates());
}

std::optional<HostUpdateError> HostUpdater::mayPerformUpdateCheck() {
    // With no canInstall_ callback the check is refused, just as when it answers false.
    if (canInstall_ && canInstall_()) return std::nullopt;
    return sessionsLiveError();
}

bool HostUpdater::userDidMakeChoice(UpdateChoice choice) {
    if (choice != UpdateChoice::install) {
        cancelInstallation();
        return false;
    }
    prepareInstallation();
    // Still false when prepareToInstall_ is missing or refused, which tells the controller not to
    // go on.
    return installationPrepared_;
}

void HostUpdater::didAbortWithError(const std::string&) { cancelInstallation(); }

void HostUpdater::userDidCancelDownload() { cancelInstallation(); }

void HostUpdater::installationDidFinish() { cancelInstallation(); }

void HostUpdater::prepareInstallation() {
    if (installationPrepared_) return;
    if (!prepareToInstall_ || !prepareToInstall_()) return;
    // Example: preparation 1 is cancelled and preparation 2 starts 20 minutes after it. At minute
    // 30 the first timer finds 1 != 2 and leaves; the second expires at minute 50.
    auto preparation = ++preparation_;
    observers_.store(installationPrepared_, true);

    std::weak_ptr<bool> alive = alive_;
    TaskSleeper* sleeper = framework_.sleeper;
    // The sleep may outlast this object, so `alive` and `sleeper` are captured by value, and no
    // member is read after the sleep until `alive` has been checked.
    auto expire = [this, alive, sleeper, preparation]() -> asio::awaitable<void> {
        co_await sleeper->sleep(preparationTimeLimit);
        auto living = alive.lock();
        if (!living || !*living || preparation != preparation_ || !installationPrepared_) co_return;
        updatesLog.error(
            "Update installation neither finished nor was cancelled in time; admitting connections again");
        // Abandoning may already report an abort through the delegate. The call after it then
        // finds the flag cleared and does nothing.
        if (controller_) controller_->abandonInstallation();
        cancelInstallation();
    };
    if (framework_.mainExecutor) asio::co_spawn(framework_.mainExecutor, std::move(expire), asio::detached);
}

void HostUpdater::cancelInstallation() {
    if (!installationPrepared_) return;
    // Cleared before the callback runs, so a nested call returns at the check above instead of
    // notifying twice.
    observers_.store(installationPrepared_, false);
    if (installationCancelled_) installationCancelled_();
}

}  // namespace velto::host
