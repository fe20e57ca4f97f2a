#pragma once

#include "VeltoHost/App/PermissionsProbe.h"

namespace velto::host {

// On X11: recording is possible when the display opens and MIT-SHM answers, control when the
// XTEST extension is there. Both go through the main thread's one kept X connection, opened
// again only after it was lost.
class X11PermissionsProbe final : public PermissionsProbe {
public:
    bool screenRecording() override;
    bool accessibility() override;
};

}  // namespace velto::host
