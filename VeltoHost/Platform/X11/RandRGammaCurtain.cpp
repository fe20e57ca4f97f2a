/*
 * Blacks out the monitors by writing zeroed gamma ramps and puts the saved ramps back afterwards.
 * show checks the displays, grabs the emergency key and finds the CRTCs without changing the
 * picture; orderFront then saves the ramps, starts the guardian and goes black. tearDown undoes
 * whatever has been reached, so failed steps and the destructor use it too. X work goes through
 * the curtain connection's `call`, and its events come back to the main executor through relayed.
 */
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <system_error>

#include <boost/asio/post.hpp>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/X11/WaylandSession.h"
#include "VeltoHost/Platform/X11/X11KeyPressWatch.h"
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

const char* describe(RandRGammaCurtain::Failure::Case kind) {
    using C = RandRGammaCurtain::Failure::Case;
    switch (kind) {
    // Said to the host user as the cause of a refused curtain.
    case C::unavailableUnderTest: return "the curtain is not put up under test";
    case C::displaysChanged: return "the displays changed while the curtain was being put up";
    case C::emergencyUnavailable: return "Control+Alt+Super+Escape, which clears it, cannot be held";
    case C::noPanels: return "the curtain was not ready to go up";
    case C::curtainUnavailable: return "this computer's screens cannot be blacked out";
    }
    return "curtain failure";
}

bool underTestHarness() {
    // Read once per process; later changes to the environment are not seen.
    static const bool present = std::getenv("XCTestConfigurationFilePath") != nullptr;
    return present;
}

}  // namespace

RandRGammaCurtain::Failure::Failure(Case kind) : std::runtime_error(describe(kind)), kind_(kind) {}

RandRGammaCurtain::Failure::Failure(Case kind, const std::string& cause) : std::runtime_error(cause), kind_(kind) {}

RandRGammaCurtain::RandRGammaCurtain(asio::any_io_executor mainExecutor, std::string displayName)
    : mainExecutor_(std::move(mainExecutor)), displayName_(std::move(displayName)) {}

RandRGammaCurtain::~RandRGammaCurtain() { tearDown(); }

// Takes a member pointer rather than the callback, which is looked up only when the post runs.
// openConnection can thus hand out relays before show has stored the callbacks. The weak pointer
// belongs to the show that was current when the relay was made, so a late post from an earlier
// show does nothing.
std::function<void()> RandRGammaCurtain::relayed(Callback RandRGammaCurtain::*which) {
    // Posted to the main thread, and acting only while this show lasts.
    return [armed = std::weak_ptr<RandRGammaCurtain*>(armed_), executor = mainExecutor_, which] {
        asio::post(executor, [armed, which] {
            // Locking keeps only the small pointer cell alive, not the curtain. The check holds
            // because tearDown, which drops the cell, runs on this same main thread.
            auto alive = armed.lock();
            if (!alive) return;
            auto callback = (*alive)->*which;  // a copy: the callback may tear the panels down
            if (callback) callback();
        });
    };
}

void RandRGammaCurtain::openConnection() {
    if (connection_) return;
    connection_ = X11CurtainConnection::open(displayName_, {.onEmergencyKey = relayed(&RandRGammaCurtain::emergency_),
                                                            .onScreenChange = relayed(&RandRGammaCurtain::topologyChange_)});
}

std::optional<std::vector<RandRGammaCurtain::Monitor>> RandRGammaCurtain::monitors() {
    std::optional<std::vector<Monitor>> found;
    if (!connection_) return found;
    // The lambda fills locals by reference that are read right afterwards, so this relies on
    // `call` returning only when the work is done.
    connection_->call([&](X11Connection& connection) {
        auto displays = X11MonitorDirectory::list(connection.display());
        if (!displays) return;
        found.emplace();
        for (const auto& display : *displays) found->push_back({display.id, display.bounds});
    });
    return found;
}

std::set<std::uint32_t> RandRGammaCurtain::screenDisplayIDs() {
    std::unique_ptr<X11Connection> shortLived;
    std::optional<std::vector<CaptureDisplay>> displays;
    if (connection_) {
        connection_->call([&](X11Connection& connection) { displays = X11MonitorDirectory::list(connection.display()); });
    } else if ((shortLived = X11Connection::open(displayName_))) {
        displays = X11MonitorDirectory::list(shortLived->display());
    }
    std::set<std::uint32_t> ids;
    if (displays) {
        for (const auto& display : *displays) ids.insert(display.id);
    }
    return ids;
}

void RandRGammaCurtain::registerHotKey() {
    auto grabbed = connection_ ? connection_->grabEmergencyKey() : std::nullopt;
    if (!grabbed) {
        // The session says why, once, as the refusal's cause.
        throw Failure(Failure::Case::emergencyUnavailable,
                      connection_ ? "Control+Alt+Super+Escape, which clears it, is held by another program"
                                  : "there is no X connection to hold Control+Alt+Super+Escape, which clears it");
    }
    // Set only after a successful grab, so tearDown never releases a key that was not held.
    hotKey_ = true;
    hotKeyWatch_ = std::make_unique<X11KeyPressWatch>(*grabbed, relayed(&RandRGammaCurtain::emergency_));
}

void RandRGammaCurtain::show(const std::set<std::uint32_t>& displayIDs, Callback onEmergency, Callback onTopologyChange) {
    if (underTestHarness()) throw Failure(Failure::Case::unavailableUnderTest);
    // X11 gamma means nothing to a Wayland compositor's screens.
    if (WaylandSession::isActive()) throw Failure(Failure::Case::curtainUnavailable);
    // A second show starts from nothing: a curtain still up is taken down and its ramps restored
    // first.
    tearDown();
    // Must come before openConnection, whose relays capture armed_; made earlier, they would hold
    // an empty pointer and never act.
    armed_ = std::make_shared<RandRGammaCurtain*>(this);
    openConnection();
    if (!connection_) {
        tearDown();
        throw Failure(Failure::Case::curtainUnavailable);
    }
    auto current = monitors();
    std::set<std::uint32_t> currentIDs;
    if (current) {
        for (const auto& monitor : *current) currentIDs.insert(monitor.id);
    }
    // The sets must match exactly: a request for 1 and 2 is refused when only 1 is there, and also
    // when 3 has been added.
    if (!current || currentIDs != displayIDs) {
        tearDown();
        throw Failure(Failure::Case::displaysChanged);
    }
    shownDisplayIDs_ = displayIDs;
    emergency_ = std::move(onEmergency);
    try {
        registerHotKey();
    } catch (const Failure&) {
        tearDown();
        throw;
    }
    topologyChange_ = std::move(onTopologyChange);
    std::optional<std::vector<std::uint32_t>> crtcs;
    connection_->call([&](X11Connection& connection) {
        std::vector<DesktopRect> areas;
        for (const auto& monitor : *current) areas.push_back(monitor.bounds);
        crtcs = X11GammaRamps::crtcsUnder(connection.display(), areas);
    });
    if (!crtcs || crtcs->empty()) {
        // A monitor without a CRTC that can be blacked out cannot be curtained.
        tearDown();
        throw Failure(Failure::Case::curtainUnavailable);
    }
    crtcs_ = std::move(*crtcs);
}

void RandRGammaCurtain::orderFront() {
    if (!hotKey_ || crtcs_.empty() || !connection_) throw Failure(Failure::Case::noPanels);
    // Displays may have changed since show, and crtcs_ would then no longer fit the monitors.
    if (screenDisplayIDs() != shownDisplayIDs_) throw Failure(Failure::Case::displaysChanged);
    // Going on would read the black ramps and save them as the ones to put back.
    if (saved_) return;  // already in front
    std::optional<GammaRamps> saved;
    std::string serverName;
    connection_->call([&](X11Connection& connection) {
        saved = X11GammaRamps::read(connection.display(), crtcs_);
        serverName = DisplayString(connection.display());
    });
    if (!saved) throw Failure(Failure::Case::curtainUnavailable);
    // Saved twice over before anything goes black: in a file for the host's next start, and
    // with a guardian for the moment the host dies.
    auto path = X11GammaRamps::savedPath(serverName);
    if (!X11GammaRamps::save(path, *saved)) {
        curtainLog().error("curtain gamma not saved: " + path.string());
        throw Failure(Failure::Case::curtainUnavailable);
    }
    auto guardian = X11CurtainGuardian::start(serverName, path, *saved);
    if (!guardian) {
        std::error_code ignored;
        // Nothing has gone black yet, so no saved file may stay behind for a later start to
        // restore.
        std::filesystem::remove(path, ignored);
        throw Failure(Failure::Case::curtainUnavailable);
    }
    // Stored before the write, so that tearDown puts the ramps back even when only some CRTCs went
    // black.
    saved_ = std::move(saved);
    savedPath_ = path;
    guardian_ = std::move(guardian);
    int error = 0;
    bool reached = connection_->call([&](X11Connection& connection) {
        error = connection.trapErrors([&] { X11GammaRamps::write(connection.display(), X11GammaRamps::zeroed(*saved_)); });
    });
    if (!reached || error != 0) {
        tearDown();
        throw Failure(Failure::Case::curtainUnavailable);
    }
}

// A curtain not yet in front counts as intact. Once in front, ramps that cannot be read count as
// changed, as does a single ramp that is not zero.
bool RandRGammaCurtain::isIntact() {
    if (!saved_) return true;
    std::optional<GammaRamps> now;
    if (!connection_ || !connection_->call([&](X11Connection& connection) { now = X11GammaRamps::read(connection.display(), crtcs_); })) {
        return false;
    }
    if (!now) return false;
    for (const auto& ramp : *now) {
        if (!ramp.isZero()) return false;
    }
    return true;
}

// Can be called at any stage and more than once, as each step checks what there is to undo. The
// order matters: ramps and key need the connection, so it is dropped after them.
void RandRGammaCurtain::tearDown() {
    topologyChange_ = nullptr;
    shownDisplayIDs_.clear();
    if (saved_) {
        bool restored = connection_ && connection_->call([&](X11Connection& connection) {
            connection.trapErrors([&] { X11GammaRamps::write(connection.display(), *saved_); });
        });
        if (restored) {
            std::error_code ignored;
            // Removed only after the ramps were written back; until then the file is what a later
            // start can restore from.
            std::filesystem::remove(savedPath_, ignored);
            guardian_.reset();  // disarmed: the ramps are back
        } else {
            // The connection is gone; the guardian puts the ramps back itself when dropped
            // without being told they are.
            curtainLog().error("curtain gamma not restored by the host; left to its guardian");
            if (guardian_) guardian_->handOver();
            guardian_.reset();
        }
        saved_.reset();
    }
    crtcs_.clear();
    hotKeyWatch_.reset();
    if (hotKey_ && connection_) connection_->ungrabEmergencyKey();
    hotKey_ = false;
    connection_.reset();
    emergency_ = nullptr;
    // Posts still waiting on the main executor find this gone and do nothing.
    armed_.reset();
}

bool RandRGammaCurtain::restoreSavedRamps(const std::string& displayName) { return X11GammaRamps::restoreSaved(displayName); }

}  // namespace velto::host
