// Display readiness and display switching of single-display capture.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "VeltoHost/Capture/CaptureSupervisor.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

// Pixel sizes are taken over as they are, while the point sizes come from the display's bounds;
// the caller supplies the generation, so all descriptors of one snapshot carry the same value.
DisplayDescriptor descriptor(const CaptureDisplay& d, std::uint64_t generation) {
    DisplayDescriptor result;
    result.displayID = d.id;
    result.name = d.isMain ? "Main display" : "Display " + std::to_string(d.id);
    result.pixelWidth = d.pixelWidth;
    result.pixelHeight = d.pixelHeight;
    result.pointsWidth = d.bounds.width;
    result.pointsHeight = d.bounds.height;
    // Pixels per point, taken from the widths alone: 3840 pixels over 1920 points give 2.0. A
    // width of zero falls back to 1.0 instead of dividing by zero.
    result.scaleFactor = d.bounds.width > 0 ? static_cast<double>(d.pixelWidth) / d.bounds.width : 1.0;
    result.isMain = d.isMain;
    result.displayGeneration = generation;
    return result;
}

bool lists(const std::vector<CaptureDisplay>& displays, std::uint32_t id) {
    return std::any_of(displays.begin(), displays.end(), [&](const CaptureDisplay& d) { return d.id == id; });
}

}  // namespace

asio::awaitable<HostReadinessSnapshot> CaptureSupervisor::displayReadiness() {
    return onStrand<HostReadinessSnapshot>([](CaptureSupervisor& self) -> asio::awaitable<HostReadinessSnapshot> {
        // While nothing is captured the readiness is not `ready` whatever the list says: the list
        // last read serves, without waiting on a desktop that may be silent. While something is,
        // a list that cannot be read is not taken for "no display".
        std::vector<CaptureDisplay> displays;
        if (self.capturer_) {
            auto listed = co_await self.listDisplays();
            // A failed read falls back to the last list, and to an empty one if there is none.
            displays = listed ? std::move(*listed) : self.lastDisplays_.value_or(std::vector<CaptureDisplay>{});
        } else {
            displays = co_await self.knownDisplays();
        }
        std::vector<DisplayDescriptor> descriptors;
        for (const auto& d : displays) descriptors.push_back(descriptor(d, self.displayGeneration_));
        std::optional<std::uint32_t> active;
        // The capturer is tested again because other work can run on the strand while the list is
        // awaited.
        if (self.capturer_) active = self.capturer_->displayID();
        co_return HostReadinessSnapshot::make(self.probe_, active, std::move(descriptors));
    });
}

asio::awaitable<DisplaySwitchOutcome> CaptureSupervisor::switchDisplay(std::uint32_t id) {
    return onStrand<DisplaySwitchOutcome>([id](CaptureSupervisor& self) -> asio::awaitable<DisplaySwitchOutcome> {
        if (!self.started_ || self.ended_) co_return DisplaySwitchOutcome::notRunning();
        if (self.capturer_ && self.capturer_->displayID() == id) co_return DisplaySwitchOutcome::alreadyActive(id);
        auto displays = co_await self.listDisplays();
        // An unreadable list is answered like a missing display, and the running capture is left
        // untouched.
        if (!displays || !lists(*displays, id)) co_return DisplaySwitchOutcome::unavailable(id);

        std::optional<std::uint32_t> previous;
        if (self.capturer_) previous = self.capturer_->displayID();
        // A pending action is cancelled first, so it can't act on the capturer in the middle of
        // the switch. The wait gives the strand away, hence both checks are repeated below.
        co_await self.cancelPendingAction();
        if (self.ended_) co_return DisplaySwitchOutcome::notRunning();
        if (self.capturer_ && self.capturer_->displayID() == id) co_return DisplaySwitchOutcome::alreadyActive(id);

        auto outcome = co_await self.replaceCapturer(id);
        if (outcome.kind == Replacement::Kind::started) {
            // A new machine starts from the display now running, so nothing the old one remembered
            // carries over.
            self.machine_ = CaptureRestartMachine();
            self.machine_.handle(CaptureRestartEvent::started(*outcome.display));
            self.reconfigurationPending_ = false;
            co_return DisplaySwitchOutcome::switched(id);
        }
        if (outcome.kind == Replacement::Kind::abandoned) co_return DisplaySwitchOutcome::notRunning();

        std::string message =
            "capture could not start on display " + std::to_string(id) + ", code " + std::to_string(outcome.code);
        bool wentBack = false;
        // Going back needs an earlier capturer on another display. Without one, the failure goes
        // to the restart machine below.
        if (previous && *previous != id) {
            auto back = co_await self.replaceCapturer(*previous);
            if (back.kind == Replacement::Kind::started) {
                self.machine_ = CaptureRestartMachine();
                self.machine_.handle(CaptureRestartEvent::started(*back.display));
                wentBack = true;
            }
        }
        // Neither display is running now. The new machine is fed the requested id, not the
        // previous one.
        if (!wentBack && !self.ended_) {
            self.machine_ = CaptureRestartMachine();
            self.feed(CaptureRestartEvent::startFailed(outcome.code, id));
        }
        // The answer is a failure even when capture went back to the previous display.
        co_return DisplaySwitchOutcome::failed(id, message);
    });
}

}  // namespace velto::host
