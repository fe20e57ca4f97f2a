#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// What mutter says about the screen: whether its screen cast answers (recording granted) and
// whether its displays sleep. The answers come from a thread of its own over one kept bus
// connection. A check waits briefly for a fresh answer; an answer that takes longer (mutter is
// slow while it renders a screen cast in software) leaves the last known state in place and
// lands later, so a slow mutter never reads as a refusal and never holds up capture.
class MutterStateProbe {
public:
    // One round of questions. `recordingGranted` none: no answer in time; false: mutter's
    // screen cast is not on the bus. `displaysAsleep` likewise.
    struct Answers {
        std::optional<bool> recordingGranted;
        std::optional<bool> displaysAsleep;
    };
    using Ask = std::function<Answers()>;

    static constexpr auto freshAnswerWait = std::chrono::milliseconds(250);
    static constexpr auto answerTimeout = std::chrono::seconds(20);

    // Asks mutter on `bus`.
    explicit MutterStateProbe(const DBusBus& bus);
    // Asks through `ask` (tests).
    explicit MutterStateProbe(Ask ask, std::chrono::milliseconds freshWait = freshAnswerWait);
    ~MutterStateProbe();
    MutterStateProbe(const MutterStateProbe&) = delete;
    MutterStateProbe& operator=(const MutterStateProbe&) = delete;

    bool screenRecordingGranted();
    bool displaysAsleep();
    // Rounds of questions finished so far.
    std::uint64_t answeredRounds() const;

private:
    // Asks for a round unless one runs, and waits up to the fresh-answer wait for it.
    void refresh();
    void run();

    Ask ask_;
    std::chrono::milliseconds freshWait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t requested_ = 0;
    std::uint64_t answered_ = 0;
    bool stopping_ = false;
    // Until mutter first says otherwise: capture starts only once mutter answered the
    // permission checks, awake.
    bool recordingGranted_ = true;
    bool displaysAsleep_ = false;
    std::thread worker_;
};

}  // namespace velto::host::mutter
