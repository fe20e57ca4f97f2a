#pragma once

#include <cstdint>
#include <functional>
#include <set>

namespace velto::host {

// What draws a privacy curtain: black over every display of a set, with the emergency key that
// always clears it. Used on the main thread only.
class PrivacyCurtainBackend {
public:
    using Callback = std::function<void()>;

    virtual ~PrivacyCurtainBackend() = default;

    // Prepares the curtain for exactly these displays, still invisible, and arms the emergency
    // key. `onEmergency` runs when the key is pressed, `onTopologyChange` when the screen
    // configuration changes; both on the main thread, any number of times until `tearDown()`.
    virtual void show(const std::set<std::uint32_t>& displayIDs, Callback onEmergency, Callback onTopologyChange) = 0;
    // Makes the prepared curtain visible.
    virtual void orderFront() = 0;
    // Removes the curtain, the key and every observer and forgets both callbacks; at any time,
    // any number of times.
    virtual void tearDown() = 0;
    // Whether a curtain in front is still in place: another program may undo it. True while
    // nothing is in front.
    virtual bool isIntact() { return true; }
};

}  // namespace velto::host
