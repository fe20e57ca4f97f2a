#include <cstdio>
#include <cstdlib>

#include "VeltoHost/App/HostApplication.h"

int main(int argc, char** argv) {
    using namespace velto::host;
    if (isRunningUnderTests()) return runTestHostApplication(argc, argv);
    int status = runHostApplication(argc, argv);
    // Everything the user gets back (sessions ended, gamma, inhibitors, files) was released
    // above. The WebRTC engine's process-wide factories keep threads running that static
    // destructors would pull the ground from under, so the process ends here without them.
    std::fflush(nullptr);
    std::_Exit(status);
}
