#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VeltoCore/Pairing/AuthorizationTier.h"
#include "VeltoCore/Protocol/DesktopLayout.h"
#include "VeltoCore/Protocol/InputEvent.h"
#include "VeltoHost/Input/EventPoster.h"

namespace velto::host {

// Turns the client's input events into system input events for one streaming session, within
// the session's access tier, and remembers what it holds down so that `releaseAll()` can let
// go of it. Copies share one press record.
class InputInjector {
public:
    struct LastDown {
        MouseButton button = MouseButton::left;
        double time = 0;
        DesktopPoint point;
        std::int64_t clickCount = 0;
        friend bool operator==(const LastDown&, const LastDown&) = default;
    };

    struct PressState {
        std::map<MouseButton, std::int64_t> buttons;  // held buttons and their press's click count
        std::vector<std::uint16_t> keys;              // held keys, in the order pressed
        std::optional<DesktopPoint> lastPoint;
        std::optional<LastDown> lastDown;
        friend bool operator==(const PressState&, const PressState&) = default;
    };

    struct PressRecord {
        std::mutex lock;
        PressState state;
        // The display that positions without a layout map onto; `releaseAll()` reads it from
        // whatever thread lets go.
        DesktopRect displayBounds;
        // A system that refuses events refuses many in a row; the first of a run is logged.
        std::atomic<bool> refusing{false};
    };

    using Clock = std::function<double()>;

    // The default double-click interval of the X toolkits, in seconds.
    static constexpr double defaultDoubleClickInterval = 0.4;
    // Presses this close to the last one (in points) can count as a repeat.
    static constexpr double maximumClickDistance = 4;
    static constexpr std::size_t maximumTextUnits = 4096;
    static constexpr std::size_t textChunkUnits = 20;

    // `now` defaults to the system uptime in seconds.
    InputInjector(DesktopRect displayBounds, AuthorizationTier tier, std::shared_ptr<EventPoster> poster,
                  double doubleClickInterval = defaultDoubleClickInterval, Clock now = {});

    std::optional<DesktopLayout> desktopLayout;

    DesktopRect displayBounds() const;
    void setDisplayBounds(DesktopRect bounds);

    AuthorizationTier tier() const { return tier_; }
    double doubleClickInterval() const { return doubleClickInterval_; }

    // Never fails; refusals are silent or logged.
    void inject(const InputEvent& event);
    // Lets go of every held button and key, whatever the tier.
    void releaseAll();

    PressState pressState() const;

private:
    std::optional<DesktopPoint> map(double x, double y) const;
    bool post(const SystemInputEvent& event) const;
    void pointerMove(const InputEvent::PointerMove& event);
    void pointerButton(const InputEvent::PointerButton& event);
    void buttonAt(MouseButton button, bool down, DesktopPoint point);
    void scroll(const InputEvent::Scroll& event);
    void key(const InputEvent::Key& event);
    void text(const std::string& text);

    AuthorizationTier tier_;
    std::shared_ptr<EventPoster> poster_;
    double doubleClickInterval_;
    Clock now_;
    std::shared_ptr<PressRecord> record_;
};

}  // namespace velto::host
