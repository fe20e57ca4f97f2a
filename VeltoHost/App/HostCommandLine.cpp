/*
 * Turns the argument list into one HostCommandLine value that says what the process should do and
 * what text goes with it. Nothing is printed or exited here; the caller acts on the returned
 * action. parse() looks at the first argument, checks the browser's hand-off before the options
 * meant for people, and sends what it doesn't accept through refusal(), so all misuse messages
 * share one form.
 */
#include "VeltoHost/App/HostCommandLine.h"

#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"
#include "VeltoHost/UI/BuildVersion.h"

namespace velto::host {

namespace {

constexpr const char* programName = "morrowglint-host";
// An argument is the user's own text, but a terminal need not show pages of it.
constexpr std::size_t longestArgumentShown = 80;

HostCommandLine refusal(const std::string& problem) {
    HostCommandLine line;
    line.action = HostCommandLine::Action::refuse;
    line.output = std::string(programName) + ": " + problem + "\nTry '" + programName + " --help' for more information.\n";
    return line;
}

std::string shown(const std::string& argument) {
    // An argument of exactly 80 bytes is shown whole; one of 81 loses its last byte and gains the
    // ellipsis.
    if (argument.size() <= longestArgumentShown) return argument;
    return argument.substr(0, longestArgumentShown) + "…";
}

}  // namespace

HostCommandLine HostCommandLine::parse(const std::vector<std::string>& arguments) {
    HostCommandLine line;
    if (arguments.empty()) return line;
    const auto& first = arguments.front();
    if (first == SignInCallbackSocket::handOffOption) {
        // The option and its address make exactly two arguments. The address is passed on
        // unchanged and is left out of the refusal text.
        if (arguments.size() != 2) return refusal(std::string(first) + " takes one address");
        line.action = Action::handOffSignInCallback;
        line.signInCallback = arguments[1];
        return line;
    }
    if (arguments.size() == 1 && (first == "--help" || first == "-h")) {
        line.action = Action::showHelp;
        line.output = usage();
        return line;
    }
    if (arguments.size() == 1 && first == "--version") {
        line.action = Action::showVersion;
        line.output = version() + "\n";
        return line;
    }
    // A lone help or version option has already returned above, so these words get here only with
    // something after them, as in "--help --version".
    if (first == "--help" || first == "-h" || first == "--version") return refusal("too many arguments");
    // The size test comes first because front() must not be called on an empty string. It also
    // makes a lone "-" an unexpected argument, while "-x" is an unknown option.
    if (first.size() > 1 && first.front() == '-') return refusal("unknown option '" + shown(first) + "'");
    return refusal("unexpected argument '" + shown(first) + "'");
}

std::string HostCommandLine::usage() {
    return std::string("Usage: ") + programName + " [--help | --version]\n" +
           "Makes this desktop available to your paired phone or tablet: its screen, sound and input,\n"
           "clipboard and shared folders. Start it inside your desktop session (X11, or GNOME on\n"
           "Wayland); its icon appears in the tray, or its setup window where there is no tray.\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Settings: $XDG_CONFIG_HOME/Morrowglint/Morrowglint.ini (~/.config/...).\n";
}

std::string HostCommandLine::version() {
    std::string text = std::string(programName) + " " + buildVersion::shortVersion;
    // An empty build string leaves out the parentheses as well.
    if (*buildVersion::buildVersion != '\0') text += std::string(" (") + buildVersion::buildVersion + ")";
    return text;
}

}  // namespace velto::host
