#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

inline constexpr const char* remoteDesktopService = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* screenCastService = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* displayConfigService = "org.gnome.Mutter.DisplayConfig";

// How a recorded monitor's stream shows the pointer.
enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1, metadata = 2 };

// One remote-desktop session of mutter's D-Bus API, started, with a linked screen-cast session
// recording the given monitors (by connector name). No dialog is ever shown: the API is
// mutter's own, reachable only on the user's session bus. Signals arrive on a GLib loop
// thread of the session's own; handlers run there and must return quickly.
//
// The session ends when this object goes, when mutter closes it (a recorded monitor went
// away, the desktop ended) or when the bus connection is lost.
class MutterRemoteDesktopSession {
public:
    static constexpr std::chrono::milliseconds stopTimeout{5000};

    struct Options {
        std::vector<std::string> connectors;  // monitors to record; may be empty
        CursorMode cursorMode = CursorMode::embedded;
        bool clipboard = false;
        // How long each step of the set-up may wait for mutter; the stop waits at most
        // `stopTimeout` of it, so that a stalled mutter never holds up the end of a session long.
        std::chrono::milliseconds timeout{5000};
        // Mutter closed the session; runs at most once.
        std::function<void()> onClosed;
        // Clipboard: the selection changed hands; whether this session owns it, and the types
        // the new owner offers (none when nobody owns it).
        std::function<void(bool ownedHere, std::vector<std::string> mimeTypes)> onSelectionOwnerChanged;
        // Mutter's monitor layout changed (a recorded monitor that goes away does not end the
        // session by itself).
        std::function<void()> onMonitorsChanged;
        // Clipboard: a reader wants this session's selection in `mimeType`.
        std::function<void(const std::string& mimeType, std::uint32_t serial)> onSelectionTransfer;
    };

    struct Stream {
        std::string connector;
        std::string path;  // the stream object, named in absolute pointer motion
        std::uint32_t nodeId = 0;
    };

    // None when mutter's API does not answer or the session cannot be set up; `error` says why.
    static std::unique_ptr<MutterRemoteDesktopSession> open(const DBusBus& bus, Options options,
                                                            std::string* error = nullptr);
    ~MutterRemoteDesktopSession();
    MutterRemoteDesktopSession(const MutterRemoteDesktopSession&) = delete;
    MutterRemoteDesktopSession& operator=(const MutterRemoteDesktopSession&) = delete;

    const std::vector<Stream>& streams() const;
    bool isClosed() const;

    // Input: each goes to mutter at once, in the order given, without waiting for mutter to
    // take the one before, so that a slow desktop still gets a key's press and release
    // together; answers whether it was sent (false once the session is closed).
    bool notifyPointerMotionAbsolute(const std::string& streamPath, double x, double y);
    bool notifyPointerMotionRelative(double dx, double dy);
    bool notifyPointerButton(std::int32_t evdevButton, bool pressed);
    // Pixel deltas; `finish` ends a scroll sequence.
    bool notifyPointerAxis(double dx, double dy, bool finish);
    bool notifyPointerAxisDiscrete(bool horizontal, std::int32_t steps);
    bool notifyKeyboardKeycode(std::uint32_t evdevKeycode, bool pressed);
    bool notifyKeyboardKeysym(std::uint32_t keysym, bool pressed);

    // Clipboard (Options::clipboard), answering whether mutter accepted the call: offer the given types, or withdraw the offer with none.
    bool setSelection(const std::vector<std::string>& mimeTypes);
    // A descriptor to write the transfer's data into; -1 on failure. Then selectionWriteDone.
    int selectionWrite(std::uint32_t serial);
    bool selectionWriteDone(std::uint32_t serial, bool success);
    // A descriptor to read the current selection from; -1 on failure (`error` says why).
    int selectionRead(const std::string& mimeType, std::string* error = nullptr);

    const std::string& path() const;

    struct State;

private:
    explicit MutterRemoteDesktopSession(std::shared_ptr<State> state);
    bool sessionCall(const char* method, GVariant* parameters);
    bool inputCall(const char* method, GVariant* parameters);
    std::shared_ptr<State> state_;
};

}  // namespace velto::host::mutter
