#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace velto::host {

// A session's consent to clipboard exchange, shared with the host service, which copies the
// host's switch into it; emergency stops, the curtain's fall and the teardown switch it off.
// Clipboard calls never run under its lock (reading another program's selection can take
// seconds): a clipboard step reads the consent, calls the clipboard, and then checks that the
// consent is still the one it read before using or writing the result.
class HostClipboardConsent {
public:
    struct Reading {
        bool enabled = false;
        std::uint64_t epoch = 0;
    };

    Reading read() const;
    bool isEnabled() const { return read().enabled; }
    // Whether the consent is on and has not changed since `reading`.
    bool stillGrants(const Reading& reading) const;

    void setEnabled(bool enabled);
    // As setEnabled, running `whileLocked` before the lock is released.
    template <class F>
    void setEnabled(bool enabled, F&& whileLocked) {
        std::lock_guard guard(lock_);
        change(enabled);
        std::forward<F>(whileLocked)();
    }

private:
    void change(bool enabled);

    mutable std::mutex lock_;
    bool enabled_ = false;
    std::uint64_t epoch_ = 0;  // counts changes of enabled
};

}  // namespace velto::host
