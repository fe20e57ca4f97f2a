#include <cstdio>
#include <cstdlib>

#include "VeltoHost/Platform/X11/PrivacyCurtainPanels.h"
#include "VeltoHost/Platform/X11/WaylandSession.h"

int main() {
    if (std::getenv("XCTestConfigurationFilePath") != nullptr) {
        return EXIT_SUCCESS;  // the empty test application
    }
    if (auto refusal = velto::host::WaylandSession::refusal()) {
        std::fprintf(stderr, "morrowglint-host: %s\n", refusal->c_str());
        return EXIT_FAILURE;
    }
    // A curtain of an earlier run that died with it may have left the screens black.
    velto::host::PrivacyCurtainPanels::restoreSavedRamps();
    std::fputs("morrowglint-host: the host service is not built yet; nothing to run.\n", stderr);
    return EXIT_FAILURE;
}
