#include <iostream>
#include <string_view>

#include "VeltoHost/App/HostApplication.h"
#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"

int main(int argc, char** argv) {
    using namespace velto::host;
    // Started by the browser with a sign-in's callback address: hand it to the waiting host.
    if (argc >= 2 && std::string_view(argv[1]) == SignInCallbackSocket::handOffOption) {
        if (argc != 3) {
            std::cerr << "usage: morrowglint-host " << SignInCallbackSocket::handOffOption << " <address>\n";
            return 2;
        }
        return handOffSignInCallback(argv[2], SignInCallbackSocket::defaultFolder(), std::cerr);
    }
    if (isRunningUnderTests()) return runTestHostApplication(argc, argv);
    return runHostApplication(argc, argv);
}
