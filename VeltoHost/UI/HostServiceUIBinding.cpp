/*
 * Connects the host service to the user interface: state is read straight from the service,
 * commands are passed on to it, and its change signals are merged into one. Changes in the
 * service, in two diagnostics tables and in the local addresses all end in notify, which calls the
 * registered observers without saying what changed, so an observer reads again whatever it shows.
 * Longer operations are started as coroutines on the main executor. Registrations made in the
 * constructor hold a bare pointer to this object and are undone in the destructor.
 */
#include "VeltoHost/UI/HostServiceUIBinding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "VeltoCore/Diagnostics/SupportDiagnostics.h"
#include "VeltoHost/Service/LocalNetworkAddresses.h"

namespace asio = boost::asio;

namespace velto::host {

// Subscribes to each source of change. The service may have no diagnostics; the two table
// observers are then not registered.
HostServiceUIBinding::HostServiceUIBinding(std::shared_ptr<HostService> service,
                                           asio::any_io_executor mainExecutor)
    : service_(std::move(service)), mainExecutor_(std::move(mainExecutor)) {
    serviceObserver_ = service_->addObserver([this] { notify(); });
    if (auto& diagnostics = service_->diagnostics()) {
        videoPathObserver_ =
            diagnostics->addObserver(HostDiagnostics::Table::videoPath, [this] { notify(); });
        readinessObserver_ =
            diagnostics->addObserver(HostDiagnostics::Table::readiness, [this] { notify(); });
    }
    // The watcher only signals that something changed. Its argument is ignored, because
    // localAddresses reads the current addresses itself.
    addresses_ = std::make_unique<LocalAddressWatcher>(mainExecutor_, [this](const auto&) { notify(); });
}

// Every callback captures this, so all the sources are detached before the members go. Diagnostics
// are tested as in the constructor, because their two tokens exist only if they were present
// there.
HostServiceUIBinding::~HostServiceUIBinding() {
    addresses_.reset();
    service_->removeObserver(serviceObserver_);
    if (auto& diagnostics = service_->diagnostics()) {
        diagnostics->removeObserver(videoPathObserver_);
        diagnostics->removeObserver(readinessObserver_);
    }
}

bool HostServiceUIBinding::updatesInstalling() const {
    return service_->updatesInstalling();
}
bool HostServiceUIBinding::isListening() const {
    return service_->isListening();
}
std::string HostServiceUIBinding::serviceName() const {
    return service_->serviceName();
}
std::optional<std::string> HostServiceUIBinding::advertisedName() const {
    return service_->advertisedName();
}
std::vector<std::string> HostServiceUIBinding::localAddresses() const {
    return localNetworkAddresses();
}
std::optional<std::uint16_t> HostServiceUIBinding::port() const {
    return service_->port();
}

std::vector<std::string> HostServiceUIBinding::videoPathLines() const {
    auto& diagnostics = service_->diagnostics();
    // Without diagnostics the answer is an empty list, so callers need no separate check.
    return diagnostics ? diagnostics->videoPathLines() : std::vector<std::string>{};
}

std::vector<std::string> HostServiceUIBinding::readinessLines() const {
    auto& diagnostics = service_->diagnostics();
    return diagnostics ? diagnostics->readinessLines() : std::vector<std::string>{};
}

HostQualityMode HostServiceUIBinding::qualityMode() const {
    return service_->qualityMode();
}
void HostServiceUIBinding::setQualityMode(HostQualityMode mode) {
    // No notify here: observers hear of the new value only if the service reports the change
    // itself.
    service_->setQualityMode(mode);
}
bool HostServiceUIBinding::clipboardReceiveEnabled() const {
    return service_->clipboardReceiveEnabled();
}
void HostServiceUIBinding::setClipboardReceiveEnabled(bool enabled) {
    service_->setClipboardReceiveEnabled(enabled);
}

// Returns one stop function per current session, in the service's order. The list is a snapshot: a
// session that starts later is not in it. Nothing stops until a function is called.
std::vector<std::function<void()>> HostServiceUIBinding::sessions() const {
    std::vector<std::function<void()>> stops;
    // The session handle is captured by copy, since the loop variable is gone by the time the
    // function runs.
    for (auto& session : service_->sessions()) stops.push_back([session] { session->emergencyStop(); });
    return stops;
}

std::vector<PairedDevice> HostServiceUIBinding::pairedDevices() const {
    return service_->pairedDevices();
}
std::optional<std::string> HostServiceUIBinding::pairingError() const {
    return service_->pairingError();
}
std::optional<std::string> HostServiceUIBinding::pairedDevicesUnreadable() const {
    return service_->pairedDevicesUnreadable();
}
std::optional<std::string> HostServiceUIBinding::pairingsUnsaveable() const {
    return service_->pairingsUnsaveable();
}
bool HostServiceUIBinding::removingPairing() const {
    return service_->removingPairing();
}
void HostServiceUIBinding::reloadPairedDevices() {
    service_->reloadPairedDevices();
}

// Each command starts its own task and does not wait; the operation reports its own failures.
void HostServiceUIBinding::sendClipboardToSessions() {
    // The call can return before the work is done, and detached discards the outcome, so the
    // caller learns nothing from it directly.
    asio::co_spawn(mainExecutor_, service_->sendClipboardToSessions(), asio::detached);
}
void HostServiceUIBinding::shareFolderWithSessions() {
    asio::co_spawn(mainExecutor_, service_->shareFolderWithSessions(), asio::detached);
}
void HostServiceUIBinding::revealReceivedFiles() {
    asio::co_spawn(mainExecutor_, service_->revealReceivedFiles(), asio::detached);
}
void HostServiceUIBinding::restoreSharedFolders() {
    asio::co_spawn(mainExecutor_, service_->restoreSharedFolders(), asio::detached);
}
void HostServiceUIBinding::removePairing(const DeviceID& deviceID) {
    asio::co_spawn(mainExecutor_, service_->removePairing(deviceID), asio::detached);
}

void HostServiceUIBinding::clearSupportDiagnostics() {
    // Goes to the shared diagnostics object, not through the service.
    SupportDiagnostics::shared().clear();
}

int HostServiceUIBinding::addObserver(std::function<void()> observer) {
    // Stored under the current counter value, which is then returned and raised: with the counter
    // at 4, the token is 4 and the next one 5. Removing an observer does not free its number, so
    // an old token does not come to mean a newer observer.
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void HostServiceUIBinding::removeObserver(int token) {
    // A token that is no longer registered is ignored.
    observers_.erase(token);
}

void HostServiceUIBinding::notify() {
    auto observers = observers_;  // an observer may remove itself
    // Because the loop runs over the copy, an observer removed during the pass by another one is
    // still called this once, and one added during it waits for the next change. What an observer
    // captures must therefore outlive the pass.
    for (auto& [token, observer] : observers) observer();
}

}  // namespace velto::host
