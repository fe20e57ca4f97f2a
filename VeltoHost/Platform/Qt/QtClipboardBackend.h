#pragma once

#include "VeltoCore/Clipboard/ClipboardBackend.h"

namespace velto::host {

// The desktop's clipboard through QClipboard. Reads prefer text, then "image/png", then rich
// text as "text/rtf"; a clipboard that offers formats but none of these is unsupported, one
// that offers none is empty. A write clears the clipboard, then sets the one format. Images
// travel as their PNG bytes and are never decoded here (a small PNG can declare a huge
// picture). Only the GUI thread may call it; from any other thread, or without a
// QGuiApplication, it reads unsupported and writes nothing.
class QtClipboardBackend final : public ClipboardBackend {
public:
    static constexpr const char* pngMimeType = "image/png";
    static constexpr const char* rtfMimeType = "text/rtf";

    ClipboardSnapshot read() override;
    bool write(const ClipboardSnapshot& snapshot) override;
};

}  // namespace velto::host
