#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QPointer>
#include <QRect>
#include <QWidget>

class QTimer;

namespace velto::host {

// Shows the qualification marker of (tick << 16) | controls on a 12 by 12 grid of white and
// black cells, and counts the input it accepts: each mouse press and each F13 press that is
// not an auto-repeat. Escape asks to close. Keys are told apart by the client key codes of the
// input table, so what the client sends for Escape and F13 is what the view answers.
class FixtureView final : public QWidget {
public:
    static constexpr std::uint16_t escapeKeyCode = 53;
    static constexpr std::uint16_t f13KeyCode = 105;

    explicit FixtureView(QWidget* parent = nullptr);

    std::function<void()> onClose;
    // Told after each accepted input, with the count already raised.
    std::function<void()> onControl;
    std::uint16_t tick = 0;
    std::uint16_t controls = 0;

    std::uint32_t number() const { return (std::uint32_t(tick) << 16) | controls; }
    // Moves the marker's high half on by one (wrapping) and redraws.
    void advanceTick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void countControl();
};

// The fixture's top-level window: it takes the keyboard focus whenever it is shown or clicked.
class FixtureWindow final : public QWidget {
public:
    FixtureWindow();
    FixtureView* view() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    FixtureView* view_;
};

// The fixture of a run: its window and the timer that moves the marker's tick on, so that the
// picture changes on every tick and a client can time each change end to end. Main thread.
class HostQualificationFixture {
public:
    static constexpr std::chrono::milliseconds defaultTickInterval{33};

    HostQualificationFixture();
    ~HostQualificationFixture();
    HostQualificationFixture(const HostQualificationFixture&) = delete;
    HostQualificationFixture& operator=(const HostQualificationFixture&) = delete;

    // Shows the window at `geometry`; a zero interval leaves the tick still. Escape closes it.
    void show(const QRect& geometry, std::chrono::milliseconds tickInterval = defaultTickInterval);
    void close();

    FixtureWindow* window() const { return window_.data(); }
    FixtureView* view() const { return window_ ? window_->view() : nullptr; }

private:
    QPointer<FixtureWindow> window_;
    QPointer<QTimer> timer_;
};

}  // namespace velto::host
