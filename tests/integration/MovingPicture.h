#pragma once
// A full-screen picture that changes every frame on a display, as a video does, painted from a
// thread of its own until it is dropped: every frame is a whole new picture to grab and encode.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace velto::host::sessiontest {

class MovingPicture {
public:
    explicit MovingPicture(const std::string& display) : painter_([this, display] { paint(display); }) {}
    ~MovingPicture() {
        stop_ = true;
        painter_.join();
    }

private:
    void paint(const std::string& name) {
        Display* display = XOpenDisplay(name.c_str());
        if (!display) return;
        int screen = DefaultScreen(display);
        Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                            DisplayHeight(display, screen), 0, 0, 0);
        XMapRaised(display, window);
        for (unsigned long step = 0; !stop_; ++step) {
            XSetWindowBackground(display, window, (step * 0x050913) & 0xffffff);
            XClearWindow(display, window);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    std::atomic<bool> stop_{false};
    std::thread painter_;
};

}  // namespace velto::host::sessiontest
