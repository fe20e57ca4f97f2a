/*
 * Declares the policy that ties an idle-suspend assertion to the user's setting and the power
 * source. The owner creates it through make() and switches it with setEnabled(); after that, power
 * reports drive reevaluate() without further calls. The backend, the mains check and the
 * notification source are all passed in, so the policy itself holds no platform code. Observers
 * registered here learn of changes and read the new state through the getters.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/App/ObserverList.h"
#include "VeltoHost/App/ReachabilityPowerBackend.h"

namespace velto::host {

// "Stay Reachable While Plugged In": while enabled, watches the power source and holds an
// idle-suspend assertion exactly while the computer runs on mains power. Main thread only.
class HostReachabilityPolicy : public std::enable_shared_from_this<HostReachabilityPolicy> {
public:
    static std::shared_ptr<HostReachabilityPolicy> make(boost::asio::any_io_executor mainExecutor,
                                                        std::shared_ptr<ReachabilityPowerBackend> backend,
                                                        std::function<bool()> isOnAC,
                                                        MakePowerSourceNotification makeNotificationSource);
    ~HostReachabilityPolicy();
    HostReachabilityPolicy(const HostReachabilityPolicy&) = delete;
    HostReachabilityPolicy& operator=(const HostReachabilityPolicy&) = delete;

    // With `observe` false no power source is installed, and the assertion follows the mains state
    // only when something calls reevaluate(). One already installed stays until the policy is
    // disabled. When installing fails, enabled() is false afterwards although true was passed.
    void setEnabled(bool enabled, bool observe);
    // Runs on every power-source change too.
    void reevaluate();

    bool enabled() const { return enabled_; }
    bool isHoldingAssertion() const { return isHoldingAssertion_; }
    // Tells a setting that fell back to off because power changes can't be watched from one the
    // user turned off. The next setEnabled() that doesn't fail this way clears it.
    bool observationUnavailable() const { return observationUnavailable_; }
    std::optional<std::uint32_t> assertion() const { return assertion_; }
    bool isObserving() const { return notificationSource_ != nullptr; }

    int addObserver(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    HostReachabilityPolicy(boost::asio::any_io_executor mainExecutor, std::shared_ptr<ReachabilityPowerBackend> backend,
                           std::function<bool()> isOnAC, MakePowerSourceNotification makeNotificationSource);
    bool installPowerSourceObserver();
    void removePowerSourceObserver();

    boost::asio::any_io_executor mainExecutor_;
    std::shared_ptr<ReachabilityPowerBackend> backend_;
    std::function<bool()> isOnAC_;
    MakePowerSourceNotification makeNotificationSource_;
    std::unique_ptr<PowerSourceNotification> notificationSource_;
    bool isHoldingAssertion_ = false;
    bool observationUnavailable_ = false;
    // The backend's id for the assertion held; empty when there is none. isHoldingAssertion_ is
    // derived from it at the end of each reevaluate().
    std::optional<std::uint32_t> assertion_;
    bool enabled_ = false;
    ObserverList observers_;
};

}  // namespace velto::host
