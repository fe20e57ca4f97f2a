#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/Curtain/PrivacyCurtainBackend.h"
#include "VeltoHost/Platform/X11/X11CurtainConnection.h"
#include "VeltoHost/Platform/X11/X11CurtainGuardian.h"
#include "VeltoHost/Platform/X11/X11GammaRamps.h"

namespace velto::host {

class X11KeyPressWatch;

// The host's curtain on X11: black is every gamma ramp at zero on the CRTCs under the
// curtained monitors, so the people at the computer see nothing while capture, which reads
// the frame buffer, still sees the real desktop. Control+Alt+Super+Escape, grabbed on the
// root window, always clears it, and any RandR screen change is reported. Saved ramps are
// restored on every way down, and by a guardian process when the host dies.
//
// Used on the main thread; the X work runs on the curtain's own connection thread.
class RandRGammaCurtain final : public PrivacyCurtainBackend {
public:
    class Failure : public std::runtime_error {
    public:
        enum class Case { unavailableUnderTest, displaysChanged, emergencyUnavailable, noPanels, curtainUnavailable };
        explicit Failure(Case kind);
        // With the cause in the host user's words.
        Failure(Case kind, const std::string& cause);
        Case kind() const { return kind_; }

    private:
        Case kind_;
    };

    // An empty display name means $DISPLAY.
    explicit RandRGammaCurtain(boost::asio::any_io_executor mainExecutor, std::string displayName = {});
    ~RandRGammaCurtain() override;

    void show(const std::set<std::uint32_t>& displayIDs, Callback onEmergency, Callback onTopologyChange) override;
    void orderFront() override;
    void tearDown() override;
    // False once another program changed the ramps of a curtain in front.
    bool isIntact() override;

    // Throws emergencyUnavailable when the key cannot be grabbed, saying why in its text.
    void registerHotKey();
    // The monitors of the display now; empty when it cannot be read.
    std::set<std::uint32_t> screenDisplayIDs();

    // Puts back ramps that a curtain of an earlier run left saved; for the host's start.
    static bool restoreSavedRamps(const std::string& displayName = {});

private:
    struct Monitor {
        std::uint32_t id;
        DesktopRect bounds;
    };
    std::optional<std::vector<Monitor>> monitors();
    void openConnection();
    // `which` of the latest show, called on the main thread, from anywhere.
    std::function<void()> relayed(Callback RandRGammaCurtain::*which);

    boost::asio::any_io_executor mainExecutor_;
    std::string displayName_;
    std::unique_ptr<X11CurtainConnection> connection_;
    bool hotKey_ = false;
    // The key while the host's own menu holds the keyboard.
    std::unique_ptr<X11KeyPressWatch> hotKeyWatch_;
    Callback emergency_;
    Callback topologyChange_;
    std::set<std::uint32_t> shownDisplayIDs_;
    std::vector<std::uint32_t> crtcs_;
    // While in front: the ramps to put back, where they are saved, and their guardian.
    std::optional<GammaRamps> saved_;
    std::filesystem::path savedPath_;
    std::unique_ptr<X11CurtainGuardian> guardian_;
    // Callbacks posted from the connection's thread act only while this is alive.
    std::shared_ptr<RandRGammaCurtain*> armed_;
};

}  // namespace velto::host
