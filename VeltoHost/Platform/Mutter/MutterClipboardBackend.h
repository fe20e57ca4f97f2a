#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "VeltoCore/Clipboard/ClipboardBackend.h"
#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host::mutter {

// The desktop's clipboard on a GNOME Wayland desktop, through the selection calls of a
// remote-desktop session of its own (opened on first use, and again after mutter closed it).
// The same formats as on X11: reads prefer text, then "image/png", then rich text as
// "text/rtf"; a clipboard that offers formats but none of these is unsupported, one that offers
// none is empty. A write offers the one format until another owner takes the clipboard (an
// empty clipboard is offered as text without bytes: mutter takes no offer of nothing). Reads
// stop one byte past the largest clipboard message, so an over-long clipboard is seen as too
// large without being read whole; a reader or writer that stalls is given up after `timeout`.
class MutterClipboardBackend final : public ClipboardBackend {
public:
    static constexpr auto timeout = std::chrono::seconds(2);

    explicit MutterClipboardBackend(DBusBus bus = DBusBus::session());
    ~MutterClipboardBackend() override;

    ClipboardSnapshot read() override;
    bool write(const ClipboardSnapshot& snapshot) override;

    struct Shared;

private:
    bool connect();

    DBusBus bus_;
    std::mutex mutex_;  // serialises read and write
    std::shared_ptr<Shared> shared_;
};

}  // namespace velto::host::mutter
