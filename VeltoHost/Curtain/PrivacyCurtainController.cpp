/*
 * Takes a privacy curtain from idle through preparing to active and back, revoking input before
 * the screen is uncovered. A caller prepares a display set under a rising generation number,
 * acknowledges that capture leaves the host's windows out on exactly those displays, then
 * activates. These steps and renewLease must carry the same generation. Endings go through stop,
 * whether they come from the caller, the backend's callbacks or the expiry task; the destructor
 * repeats its essential steps.
 */
#include "VeltoHost/Curtain/PrivacyCurtainController.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace velto::host {

namespace asio = boost::asio;

std::string_view PrivacyCurtainController::toString(StopReason reason) {
    switch (reason) {
    case StopReason::replaced: return "replaced";
    case StopReason::emergency: return "emergency";
    case StopReason::expired: return "expired";
    case StopReason::invalidated: return "invalidated";
    case StopReason::preparationFailed: return "preparationFailed";
    case StopReason::requested: return "requested";
    case StopReason::sessionEnded: return "sessionEnded";
    case StopReason::permissionLost: return "permissionLost";
    case StopReason::topologyChanged: return "topologyChanged";
    case StopReason::captureFailed: return "captureFailed";
    case StopReason::systemSleepOrLock: return "systemSleepOrLock";
    }
    return "unknown";
}

namespace {
const char* describe(PrivacyCurtainController::Failure::Case kind) {
    using C = PrivacyCurtainController::Failure::Case;
    switch (kind) {
    // Said to the host user as the cause of a refused curtain.
    case C::invalidRequest: return "the curtain's request was out of order";
    case C::staleGeneration: return "a newer request of the device took its place";
    case C::exclusionIncomplete: return "capture does not leave the host's own windows out on every display";
    case C::unavailable: return "the privacy curtain was switched off, or its time ran out before it went up";
    }
    return "curtain failure";
}
}  // namespace

PrivacyCurtainController::Failure::Failure(Case kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::shared_ptr<PrivacyCurtainController> PrivacyCurtainController::make(Configuration configuration) {
    // Copied before the configuration is moved, since the deleter needs it: the destructor tears
    // down the backend, which may be used on the main thread only.
    auto executor = configuration.mainExecutor;
    auto* controller = new PrivacyCurtainController(std::move(configuration));
    return std::shared_ptr<PrivacyCurtainController>(controller, [executor](PrivacyCurtainController* released) {
        // Runs at once when the last reference goes on the main thread itself.
        asio::dispatch(executor, [released] { delete released; });
    });
}

// The lease is held between 1 and 60: 0.2 becomes 1, 300 becomes 60, and NaN is caught first and
// becomes 1. c.sleeper is dereferenced and must not be null.
PrivacyCurtainController::PrivacyCurtainController(Configuration c)
    : backend_(std::move(c.backend)),
      now_(std::move(c.now)),
      revokeInput_(std::move(c.revokeInput)),
      enabled_(c.enabled),
      lease_(std::isnan(c.lease) ? 1.0 : std::min(std::max(c.lease, 1.0), 60.0)),
      hardLimit_(c.hardLimit),
      scheduleExpiry_(c.scheduleExpiry),
      mainExecutor_(std::move(c.mainExecutor)),
      sleeper_(*c.sleeper) {}

PrivacyCurtainController::~PrivacyCurtainController() {
    cancelExpiryTask();
    if (state_.isIdle()) return;
    // The state stays as it is: nothing reads it any more.
    revokeInput_(StopReason::invalidated);
    backend_->tearDown();
}

// A deadline equal to now counts as passed, matching expireIfNeeded.
bool PrivacyCurtainController::deadlinesAhead() const { return deadline_ > now_() && hardDeadline_ > now_(); }

void PrivacyCurtainController::prepare(Generation generation, const DisplaySet& displayIDs) {
    if (!enabled_) throw Failure(Failure::Case::unavailable);
    // These checks come before stop, so a refused request leaves a curtain that is up untouched.
    if (generation <= generation_ || displayIDs.empty()) throw Failure(Failure::Case::invalidRequest);
    stop(StopReason::replaced);
    generation_ = generation;
    displayIDs_ = displayIDs;
    exclusionAcknowledged_ = false;
    // Set before show, because stop does nothing while idle: a failure or callback during show
    // would otherwise leave the backend standing.
    state_ = State::Preparing{generation};
    // The hard limit counts from preparation and is not moved by renewals; without a limit,
    // infinity keeps it from ending the curtain.
    hardDeadline_ = hardLimit_ ? *hardLimit_ + now_() : std::numeric_limits<double>::infinity();
    deadline_ = now_() + lease_;
    std::weak_ptr<PrivacyCurtainController> weak = weak_from_this();
    try {
        backend_->show(
            displayIDs,
            [weak] {
                if (auto controller = weak.lock()) controller->stop(StopReason::emergency);
            },
            [weak] {
                if (auto controller = weak.lock()) controller->stop(StopReason::topologyChanged);
            });
    } catch (...) {
        // generation_ stays used up, so a new attempt needs a higher number.
        stop(StopReason::preparationFailed);
        throw;
    }
    if (scheduleExpiry_) startExpiryTask();
}

void PrivacyCurtainController::acknowledgeExclusion(Generation generation, const DisplaySet& displayIDs) {
    auto preparing = state_.get<State::Preparing>();
    if (!preparing || preparing->generation != generation || generation != generation_) {
        throw Failure(Failure::Case::staleGeneration);
    }
    // The sets must match exactly: {1} for a curtain over {1, 2} is refused, and the curtain stays
    // in preparation for another acknowledgement.
    if (displayIDs != displayIDs_) throw Failure(Failure::Case::exclusionIncomplete);
    exclusionAcknowledged_ = true;
}

void PrivacyCurtainController::activate(Generation generation) {
    auto preparing = state_.get<State::Preparing>();
    if (!preparing || preparing->generation != generation || generation != generation_) {
        throw Failure(Failure::Case::staleGeneration);
    }
    if (!exclusionAcknowledged_) throw Failure(Failure::Case::exclusionIncomplete);
    // Preparation used up part of the lease, and activation does not restart it.
    if (!deadlinesAhead()) {
        stop(StopReason::expired);
        throw Failure(Failure::Case::unavailable);
    }
    try {
        backend_->orderFront();
    } catch (...) {
        stop(StopReason::preparationFailed);
        throw;
    }
    state_ = State::Active{generation};
}

void PrivacyCurtainController::stop(StopReason reason) {
    if (state_.isIdle()) return;
    // Idle comes first, so that a stop called back from revokeInput_ or tearDown returns at once
    // instead of running the steps twice.
    state_ = State::Idle{};
    exclusionAcknowledged_ = false;
    displayIDs_.clear();
    cancelExpiryTask();
    revokeInput_(reason);
    backend_->tearDown();
}

void PrivacyCurtainController::expireIfNeeded() {
    if (!state_.isIdle() && now_() >= std::min(deadline_, hardDeadline_)) stop(StopReason::expired);
}

void PrivacyCurtainController::renewLease(Generation generation) {
    if (state_.isIdle() || generation != generation_) return;
    // A renewal that comes too late ends the curtain instead of reviving it.
    if (!deadlinesAhead()) {
        stop(StopReason::expired);
        return;
    }
    // With now at 100, a lease of 30 and a hard deadline of 110, the new deadline is 110, not 130.
    deadline_ = std::min(hardDeadline_, now_() + lease_);
}

void PrivacyCurtainController::verifyBackend() {
    if (state_.get<State::Active>() && !backend_->isIntact()) stop(StopReason::invalidated);
}

void PrivacyCurtainController::startExpiryTask() {
    cancelExpiryTask();
    std::weak_ptr<PrivacyCurtainController> weak = weak_from_this();
    auto& sleeper = sleeper_;
    expiryTask_ = CancellableTask::spawn(mainExecutor_, [weak, &sleeper]() -> asio::awaitable<void> {
        for (;;) {
            auto cancelled = [&]() -> asio::awaitable<bool> {
                auto state = co_await asio::this_coro::cancellation_state;
                co_return state.cancelled() != asio::cancellation_type::none;
            };
            if (co_await cancelled()) co_return;
            try {
                co_await sleeper.sleep(expiryCheckInterval);
            } catch (const std::exception&) {
                co_return;
            }
            if (co_await cancelled()) co_return;
            auto controller = weak.lock();
            // The strong reference lasts until the end of this round, so the sleep does not keep
            // the controller alive. A stop from elsewhere shows here as idle and ends the loop.
            if (!controller || controller->state_.isIdle()) co_return;
            controller->expireIfNeeded();
        }
    });
}

void PrivacyCurtainController::cancelExpiryTask() {
    // The task may be cancelling itself through expireIfNeeded and stop; the local reference keeps
    // it alive for the call while the member is already empty.
    if (auto task = std::exchange(expiryTask_, nullptr)) task->cancel();
}

}  // namespace velto::host
