/*
 * Answers the UI's questions by asking the application model and the objects it owns at the moment
 * of the call, and passes the UI's commands on to them. The constructor subscribes to each of
 * those objects, so a change in one ends in notify() and the UI reads again; the destructor undoes
 * the subscriptions. Commands that are coroutines are started on the main executor and not waited
 * for, so their results show up only in later reads.
 */
#include "VeltoHost/UI/HostAppModelUIBinding.h"

#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace asio = boost::asio;

namespace velto::host {

// The base is initialized before model_, so model->service() is still read from a filled pointer;
// the move happens after it.
HostAppModelUIBinding::HostAppModelUIBinding(std::shared_ptr<HostAppModel> model,
                                             asio::any_io_executor mainExecutor)
    : HostServiceUIBinding(model->service(), std::move(mainExecutor)), model_(std::move(model)) {
    // Generic because the observed objects have different types that share only addObserver() and
    // removeObserver().
    auto watch = [this](auto& source) {
        int token = source.addObserver([this] { notify(); });
        // Keeps a reference to the source, not a copy, so the source must still exist when the
        // destructor runs this.
        unobserve_.push_back([&source, token] { source.removeObserver(token); });
    };
    watch(*model_);
    watch(*model_->permissions());
    watch(model_->loginItem());
    watch(model_->reachability());
    watch(model_->updater());
    watch(model_->cloud());
}

HostAppModelUIBinding::~HostAppModelUIBinding() {
    // Runs before the members are destroyed, so model_ still holds the model while the observers
    // are removed. They capture this and must not outlive it.
    for (auto& stop : unobserve_) stop();
}

HostUIDesktop HostAppModelUIBinding::desktop() const {
    // Any kind other than GNOME on Wayland is shown as X11.
    return model_->desktop() == DesktopKind::gnomeWayland ? HostUIDesktop::gnomeWayland : HostUIDesktop::x11;
}

bool HostAppModelUIBinding::desktopAnswering() const {
    // The desktop counts as answering once no reason for a pending permission state is left.
    return !model_->permissions()->pendingReason().has_value();
}

bool HostAppModelUIBinding::pairedDevicesReset() const { return model_->pairedDevicesReset(); }

bool HostAppModelUIBinding::screenRecording() const {
    return model_->permissions()->screenRecording();
}
std::optional<std::string> HostAppModelUIBinding::notListeningReason() const {
    // The reason is the one the model waits for before it starts, not an error of the listener.
    return model_->startWaitReason();
}

bool HostAppModelUIBinding::accessibility() const {
    return model_->permissions()->accessibility();
}
bool HostAppModelUIBinding::screenRecordingRequested() const {
    return model_->permissions()->screenRecordingRequested();
}
void HostAppModelUIBinding::refreshPermissions() {
    model_->permissions()->refresh();
}

// This desktop shows no permission prompt: a request marks itself and reads the state again.
void HostAppModelUIBinding::requestScreenRecording() {
    model_->permissions()->noteScreenRecordingRequested();
    model_->permissions()->refresh();
}
void HostAppModelUIBinding::requestAccessibility() {
    // Unlike the screen recording request, this leaves no mark; it only reads the state again.
    model_->permissions()->refresh();
}

// Through the model, which also writes the setting.
void HostAppModelUIBinding::setQualityMode(HostQualityMode mode) {
    model_->setQualityMode(mode);
}

std::optional<HostUICloudState> HostAppModelUIBinding::cloudState() const {
    // No value means that there is no cloud account to show at all, which differs from being
    // signed out.
    if (!model_->cloud().isAvailable()) return std::nullopt;
    using Case = CloudAccountState::Case;
    using Kind = HostUICloudState::Kind;
    auto state = model_->cloud().state();
    switch (state.kind) {
        // Only the offline state carries its reason on; the other states leave the text empty.
        case Case::offline: return HostUICloudState{Kind::offline, state.reason};
        case Case::signedOut: return HostUICloudState{Kind::signedOut, {}};
        case Case::signingIn: return HostUICloudState{Kind::signingIn, {}};
        case Case::connecting: return HostUICloudState{Kind::connecting, {}};
        case Case::online: return HostUICloudState{Kind::online, {}};
        case Case::signedOutByServer: return HostUICloudState{Kind::signedOutByServer, {}};
    }
    // Reached only by a kind outside the enum.
    return HostUICloudState{};
}
std::string HostAppModelUIBinding::cloudStatusLine() const {
    return model_->cloud().statusLine();
}
bool HostAppModelUIBinding::cloudIsSigningIn() const {
    return model_->cloud().isSigningIn();
}
bool HostAppModelUIBinding::cloudIsSigningOut() const {
    return model_->cloud().isSigningOut();
}
std::optional<std::string> HostAppModelUIBinding::cloudSignInError() const {
    return model_->cloud().signInError();
}
void HostAppModelUIBinding::signOut() {
    // Returns at once. detached discards how the coroutine ends, so progress has to be read from
    // cloudIsSigningOut().
    asio::co_spawn(mainExecutor(), model_->cloud().signOut(), asio::detached);
}

bool HostAppModelUIBinding::observationUnavailable() const {
    return model_->reachability().observationUnavailable();
}

bool HostAppModelUIBinding::loginItemIsEnabled() const {
    return model_->loginItem().isEnabled();
}
bool HostAppModelUIBinding::loginItemNeedsApproval() const {
    return model_->loginItem().needsApproval();
}
std::optional<std::string> HostAppModelUIBinding::loginItemErrorMessage() const {
    return model_->loginItem().errorMessage();
}
void HostAppModelUIBinding::loginItemSetEnabled(bool enabled) {
    model_->loginItem().setEnabled(enabled);
}
void HostAppModelUIBinding::loginItemRefresh() {
    model_->loginItem().refresh();
}

void HostAppModelUIBinding::openLoginItemsSettings() {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart";
    // Creates the folder first, since it may not exist until some program has added an autostart
    // entry.
    QDir().mkpath(folder);
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

bool HostAppModelUIBinding::updaterIsAvailable() const {
    return model_->updater().isAvailable();
}
bool HostAppModelUIBinding::automaticChecksEnabled() const {
    return model_->updater().automaticChecksEnabled();
}
bool HostAppModelUIBinding::updaterHasController() const {
    // The same answer as updaterIsAvailable(): here an available updater is one with a controller.
    return model_->updater().isAvailable();
}
void HostAppModelUIBinding::checkForUpdates() {
    model_->updater().checkForUpdates();
}
void HostAppModelUIBinding::setAutomaticChecksEnabled(bool enabled) {
    model_->updater().setAutomaticChecksEnabled(enabled);
}

bool HostAppModelUIBinding::stayReachableWhilePluggedIn() const {
    return model_->stayReachableWhilePluggedIn();
}
void HostAppModelUIBinding::setStayReachableWhilePluggedIn(bool value) {
    model_->setStayReachableWhilePluggedIn(value);
}
bool HostAppModelUIBinding::privacyCurtainEnabled() const {
    return model_->privacyCurtainEnabled();
}
void HostAppModelUIBinding::setPrivacyCurtainEnabled(bool value) {
    model_->setPrivacyCurtainEnabled(value);
}
std::optional<std::string> HostAppModelUIBinding::supportExportError() const {
    return model_->supportExportError();
}
std::optional<std::string> HostAppModelUIBinding::signInError() const {
    // Asks the model, while cloudSignInError() asks the cloud account; the two are separate
    // values.
    return model_->signInError();
}
bool HostAppModelUIBinding::isSigningIn() const {
    return model_->isSigningIn();
}
void HostAppModelUIBinding::exportSupportReport() {
    asio::co_spawn(mainExecutor(), model_->exportSupportReport(), asio::detached);
}
void HostAppModelUIBinding::signIn() {
    // Only starts the sign-in. The UI follows it through isSigningIn() and signInError(), and can
    // end it with cancelSignIn().
    asio::co_spawn(mainExecutor(), model_->signIn(), asio::detached);
}
void HostAppModelUIBinding::cancelSignIn() {
    model_->cancelSignIn();
}
void HostAppModelUIBinding::showSetupWindow() {
    model_->showSetupWindow();
}
void HostAppModelUIBinding::showNoticesWindow() {
    model_->showNoticesWindow();
}
void HostAppModelUIBinding::quit() {
    model_->requestQuit();
}
bool HostAppModelUIBinding::stopShortcutAvailable() const {
    return model_->stopShortcutAvailable();
}
bool HostAppModelUIBinding::curtainKeyHeldElsewhere() const {
    return model_->curtainKeyHeldElsewhere();
}
void HostAppModelUIBinding::refreshCurtainKey() {
    model_->refreshCurtainKey();
}

}  // namespace velto::host
