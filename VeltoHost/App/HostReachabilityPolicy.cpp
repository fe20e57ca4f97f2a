/*
 * Keeps a power assertion in step with two inputs: the user's setting and whether the computer is
 * on mains power. setEnabled() and power-source reports both end in reevaluate(), which compares
 * the wanted state with assertion_ and asks the backend only for the difference. Reports may come
 * from any thread and are posted to the main executor before they touch the policy.
 */
#include "VeltoHost/App/HostReachabilityPolicy.h"

#include <boost/asio/post.hpp>

namespace velto::host {

std::shared_ptr<HostReachabilityPolicy> HostReachabilityPolicy::make(boost::asio::any_io_executor mainExecutor,
                                                                     std::shared_ptr<ReachabilityPowerBackend> backend,
                                                                     std::function<bool()> isOnAC,
                                                                     MakePowerSourceNotification makeNotificationSource) {
    // The constructor is private, which std::make_shared could not reach. The shared_ptr must own
    // the object before weak_from_this() can give a usable pointer.
    return std::shared_ptr<HostReachabilityPolicy>(new HostReachabilityPolicy(
        std::move(mainExecutor), std::move(backend), std::move(isOnAC), std::move(makeNotificationSource)));
}

HostReachabilityPolicy::HostReachabilityPolicy(boost::asio::any_io_executor mainExecutor,
                                               std::shared_ptr<ReachabilityPowerBackend> backend,
                                               std::function<bool()> isOnAC,
                                               MakePowerSourceNotification makeNotificationSource)
    : mainExecutor_(std::move(mainExecutor)),
      backend_(std::move(backend)),
      isOnAC_(std::move(isOnAC)),
      makeNotificationSource_(std::move(makeNotificationSource)) {}

HostReachabilityPolicy::~HostReachabilityPolicy() {
    // Reports that still arrive find no policy.
    notificationSource_.reset();
    if (assertion_) backend_->releaseAssertion(*assertion_);
}

void HostReachabilityPolicy::setEnabled(bool enabled, bool observe) {
    observers_.store(enabled_, enabled);
    if (enabled && observe && !notificationSource_) {
        if (!installPowerSourceObserver()) {
            // Without reports a change of power would go unnoticed, so the setting falls back to
            // off and reevaluate() below releases an assertion still held.
            observers_.store(enabled_, false);
            observers_.store(observationUnavailable_, true);
        } else {
            observers_.store(observationUnavailable_, false);
        }
    } else {
        observers_.store(observationUnavailable_, false);
    }
    reevaluate();
    // If the release failed, the source stays, so that the next power report runs reevaluate() and
    // tries again.
    if (!enabled_ && !assertion_) removePowerSourceObserver();
}

void HostReachabilityPolicy::reevaluate() {
    if (enabled_ && isOnAC_()) {
        if (!assertion_) {
            // A failed creation leaves assertion_ empty, and the next evaluation on mains power
            // tries again.
            if (auto created = backend_->createAssertion()) observers_.store(assertion_, created);
        }
    } else if (assertion_) {
        // The id is forgotten only once the backend confirms the release; until then it is needed
        // for another attempt.
        if (backend_->releaseAssertion(*assertion_)) observers_.store(assertion_, std::optional<std::uint32_t>());
    }
    observers_.store(isHoldingAssertion_, assertion_.has_value());
}

bool HostReachabilityPolicy::installPowerSourceObserver() {
    // The report comes from any thread; the policy re-evaluates on the main thread, if it
    // still exists then.
    std::weak_ptr<HostReachabilityPolicy> weakSelf = weak_from_this();
    auto main = mainExecutor_;
    auto source = makeNotificationSource_([weakSelf, main] {
        // The weak pointer is locked inside the posted handler, so the reporting thread never
        // holds a reference and cannot be the one that destroys the policy.
        boost::asio::post(main, [weakSelf] {
            if (auto self = weakSelf.lock()) self->reevaluate();
        });
    });
    if (!source) return false;
    notificationSource_ = std::move(source);
    // isObserving() reads the pointer itself, which doesn't go through store(), so observers are
    // told here.
    observers_.notify();
    return true;
}

void HostReachabilityPolicy::removePowerSourceObserver() {
    if (!notificationSource_) return;
    notificationSource_.reset();
    observers_.notify();
}

}  // namespace velto::host
