#pragma once
// Two flat colours side by side over the whole screen of $DISPLAY, and the check that a
// decoded frame shows them where they are.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velto::host::sessiontest {

// Two windows side by side fill the screen with two flat colours; the pointer waits in the
// bottom right corner, away from the points the client looks at.
class TwoColourScreen {
  public:
    static std::unique_ptr<TwoColourScreen> open() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return nullptr;
        return std::unique_ptr<TwoColourScreen>(new TwoColourScreen(display));
    }
    ~TwoColourScreen() { XCloseDisplay(display_); }
    TwoColourScreen(const TwoColourScreen&) = delete;
    TwoColourScreen& operator=(const TwoColourScreen&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    void paint(unsigned long left, unsigned long right) {
        XSetWindowBackground(display_, left_, left);
        XSetWindowBackground(display_, right_, right);
        XClearWindow(display_, left_);
        XClearWindow(display_, right_);
        XSync(display_, False);
    }

    // Whether a 4 x 4 luma grid of a frame (row by row) shows the left half dark and the right
    // half bright, or the other way round.
    static bool shows(const std::vector<std::uint8_t>& lumaGrid, bool darkLeft) {
        if (lumaGrid.size() != 16) return false;
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 4; ++column) {
                bool left = column < 2;
                bool dark = lumaGrid[static_cast<std::size_t>(row * 4 + column)] < 60;
                bool bright = lumaGrid[static_cast<std::size_t>(row * 4 + column)] > 190;
                if (left == darkLeft ? !dark : !bright) return false;
            }
        }
        return true;
    }

  private:
    explicit TwoColourScreen(Display* display) : display_(display) {
        int screen = DefaultScreen(display_);
        Window root = RootWindow(display_, screen);
        width_ = DisplayWidth(display_, screen);
        height_ = DisplayHeight(display_, screen);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        auto make = [&](int x) {
            Window w = XCreateWindow(display_, root, x, 0, static_cast<unsigned>(width_ / 2),
                                     static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect, &attributes);
            XMapRaised(display_, w);
            return w;
        };
        left_ = make(0);
        right_ = make(width_ / 2);
        XWarpPointer(display_, None, root, 0, 0, 0, 0, width_ - 2, height_ - 2);
        XSync(display_, False);
    }

    Display* display_;
    Window left_ = 0;
    Window right_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace velto::host::sessiontest
