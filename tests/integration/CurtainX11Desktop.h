#pragma once
// An Xvfb of a test's own for the X11 curtain: two monitors side by side (LEFT over the
// server's one output, RIGHT without an output of its own), both shown by its single CRTC,
// whose ramps start linear as on a real desktop (Xvfb's own start at zero).

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11GammaRamps.h"
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"
#include "doubles/PrivateXServer.h"

namespace velto::host::curtaintest {

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

class CurtainX11Desktop {
public:
    // None when it cannot be set up; `whyNot` then says why.
    static std::unique_ptr<CurtainX11Desktop> start(std::string* whyNot) {
        auto desktop = std::unique_ptr<CurtainX11Desktop>(new CurtainX11Desktop());
        desktop->server_ = velto::testing::PrivateXServer::start(whyNot, "3840x1080x24");
        if (!desktop->server_) return nullptr;
        const auto& name = desktop->server_->display();
        if (!run("xrandr -display " + name + " --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null") ||
            !run("xrandr -display " + name + " --setmonitor RIGHT 1920/508x1080/286+1920+0 none >/dev/null")) {
            *whyNot = "xrandr cannot set the monitors";
            return nullptr;
        }
        desktop->x_ = X11Connection::open(name);
        if (!desktop->x_) {
            *whyNot = "the private display does not open";
            return nullptr;
        }
        Display* display = desktop->x_->display();
        auto* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        if (!resources || resources->ncrtc != 1) {
            *whyNot = "Xvfb without its one CRTC";
            return nullptr;
        }
        desktop->crtc_ = static_cast<std::uint32_t>(resources->crtcs[0]);
        XRRFreeScreenResources(resources);
        desktop->setLinearRamps();
        auto displays = X11MonitorDirectory::list(display);
        if (!displays || displays->size() != 2) {
            *whyNot = "the two monitors are not listed";
            return nullptr;
        }
        for (const auto& d : *displays) desktop->ids_.insert(d.id);
        return desktop;
    }

    const std::string& name() const { return server_->display(); }
    pid_t serverPID() const { return server_->pid(); }
    const std::set<std::uint32_t>& displayIDs() const { return ids_; }
    X11Connection& connection() { return *x_; }
    std::uint32_t crtc() const { return crtc_; }

    void setLinearRamps() {
        Display* display = x_->display();
        auto size = XRRGetCrtcGammaSize(display, crtc_);
        auto* gamma = XRRAllocGamma(size);
        for (int i = 0; i < size; ++i) {
            gamma->red[i] = gamma->green[i] = gamma->blue[i] = static_cast<std::uint16_t>(i * 65535 / (size - 1));
        }
        XRRSetCrtcGamma(display, crtc_, gamma);
        XRRFreeGamma(gamma);
        XSync(display, False);
    }

    GammaRamp ramp() {
        auto ramps = X11GammaRamps::read(x_->display(), {crtc_});
        return ramps ? ramps->front() : GammaRamp{};
    }
    bool isLinear() {
        auto now = ramp();
        return !now.red.empty() && now.red.back() == 65535 && now.green.back() == 65535 && now.blue.back() == 65535;
    }
    bool isBlack() { return ramp().isZero(); }

    std::filesystem::path savedPath() { return X11GammaRamps::savedPath(DisplayString(x_->display())); }

    // Whether another client can take every variant of the emergency key: nothing of the
    // curtain's is left grabbed. The grabs are let go again.
    bool emergencyKeyFree() {
        auto other = X11Connection::open(name());
        Display* display = other->display();
        KeyCode escape = XKeysymToKeycode(display, XK_Escape);
        int error = other->trapErrors([&] {
            for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
                XGrabKey(display, escape, ControlMask | Mod1Mask | Mod4Mask | lock, DefaultRootWindow(display), False,
                         GrabModeAsync, GrabModeAsync);
            }
        });
        return error == 0;
    }

    bool pressEmergencyKey() { return run("DISPLAY=" + name() + " xdotool key ctrl+alt+super+Escape"); }

    // A RandR screen change: Xvfb's screen cannot grow, nor shrink below its output's mode, so
    // a smaller mode first.
    bool changeScreen() {
        const auto xrandr = "xrandr -display " + name();
        return run(xrandr + " --newmode half 10 1920 1920 1920 1920 1080 1080 1080 1080") &&
               run(xrandr + " --addmode screen half") && run(xrandr + " --output screen --mode half --fb 1920x1080");
    }

private:
    CurtainX11Desktop() = default;
    std::unique_ptr<velto::testing::PrivateXServer> server_;
    std::unique_ptr<X11Connection> x_;
    std::uint32_t crtc_ = 0;
    std::set<std::uint32_t> ids_;
};

}  // namespace velto::host::curtaintest
