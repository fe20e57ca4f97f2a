#include <iostream>
#include <string>
#include <vector>

#include "VeltoHost/App/HostApplication.h"
#include "VeltoHost/App/HostCommandLine.h"
#include "VeltoHost/App/HostMemory.h"
#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"

int main(int argc, char** argv) {
    using namespace velto::host;
    // Before the first frame is made or freed.
    keepLargeBlocksReturnable();
    auto line = HostCommandLine::parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    switch (line.action) {
    case HostCommandLine::Action::showHelp:
    case HostCommandLine::Action::showVersion:
        std::cout << line.output << std::flush;
        return std::cout ? 0 : 1;
    case HostCommandLine::Action::refuse:
        std::cerr << line.output;
        return HostCommandLine::usageExitStatus;
    case HostCommandLine::Action::handOffSignInCallback:
        // Started by the browser with a sign-in's callback address: hand it to the waiting host.
        return handOffSignInCallback(line.signInCallback, SignInCallbackSocket::defaultFolder(), std::cerr);
    case HostCommandLine::Action::runHost: break;
    }
    if (isRunningUnderTests()) return runTestHostApplication(argc, argv);
    return runHostApplication(argc, argv);
}
