#pragma once
// The program's arguments: the host itself takes none; `--help` and `--version` answer and end,
// and the browser starts a second copy with a sign-in's return address to hand to the first.

#include <string>
#include <vector>

namespace velto::host {

struct HostCommandLine {
    enum class Action {
        runHost,
        // `output` goes to stdout; exit 0.
        showHelp,
        showVersion,
        // `signInCallback` goes to the running host.
        handOffSignInCallback,
        // `output` goes to stderr; exit 2, as for any misuse of a command.
        refuse,
    };
    Action action = Action::runHost;
    std::string output;
    std::string signInCallback;

    static constexpr int usageExitStatus = 2;

    // `arguments` without the program's name.
    static HostCommandLine parse(const std::vector<std::string>& arguments);
    static std::string usage();
    // "morrowglint-host <version> (<build>)".
    static std::string version();
};

}  // namespace velto::host
