// The program's arguments: help and version answer, the browser's hand-off keeps its form, and
// anything else is refused with a short message instead of starting the host.
#include <gtest/gtest.h>

#include "VeltoHost/App/HostCommandLine.h"

namespace velto::host {
namespace {

using CommandLineAction = HostCommandLine::Action;

TEST(HostCommandLineTest, EachArgumentListGetsItsAnswer) {
    // The rows are read by position: arguments, expected action, then a piece of text to find in
    // the output. The text is looked for as a substring, so a row quotes just the part that
    // matters to it.
    struct Case {
        std::vector<std::string> arguments;
        CommandLineAction action;
        std::string outputHas;
    };
    const std::vector<Case> cases{
        {{}, CommandLineAction::runHost, ""},
        {{"--help"}, CommandLineAction::showHelp, "Usage: morrowglint-host [--help | --version]\n"},
        {{"-h"}, CommandLineAction::showHelp, "--version      show the version and exit\n"},
        {{"--version"}, CommandLineAction::showVersion, "morrowglint-host "},
        {{"--sign-in-callback", "morrowglint-host://signin?state=x"}, CommandLineAction::handOffSignInCallback, ""},
        {{"--sign-in-callback"}, CommandLineAction::refuse, "--sign-in-callback takes one address"},
        {{"--sign-in-callback", "a", "b"}, CommandLineAction::refuse, "--sign-in-callback takes one address"},
        {{"--verbose"}, CommandLineAction::refuse, "morrowglint-host: unknown option '--verbose'\n"},
        {{"-platform", "xcb"}, CommandLineAction::refuse, "unknown option '-platform'"},
        {{"--help", "--version"}, CommandLineAction::refuse, "too many arguments"},
        {{"start"}, CommandLineAction::refuse, "unexpected argument 'start'"},
        {{"-"}, CommandLineAction::refuse, "unexpected argument '-'"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the joined arguments identify the failing one: `-platform xcb
        // ` appears beside a failed check of that row. The trace lasts until the end of this loop
        // pass.
        std::string joined;
        for (const auto& word : c.arguments) joined += word + " ";
        SCOPED_TRACE(joined);
        auto line = HostCommandLine::parse(c.arguments);
        EXPECT_EQ(line.action, c.action);
        EXPECT_NE(line.output.find(c.outputHas), std::string::npos) << line.output;
        // A refusal must carry the pointer to the help besides its own reason, so this is checked
        // apart from the row's text.
        if (c.action == CommandLineAction::refuse) {
            EXPECT_NE(line.output.find("Try 'morrowglint-host --help' for more information.\n"), std::string::npos);
        }
    }
    // The table leaves signInCallback unchecked; here the address has to come back unchanged.
    EXPECT_EQ(HostCommandLine::parse({"--sign-in-callback", "morrowglint-host://x"}).signInCallback,
              "morrowglint-host://x");
}

TEST(HostCommandLineTest, ARefusalShowsOnlyTheStartOfALongArgument) {
    // The argument is 5002 characters long, so an output under 300 cannot have echoed it whole.
    auto line = HostCommandLine::parse({"--" + std::string(5000, 'x')});
    EXPECT_EQ(line.action, CommandLineAction::refuse);
    EXPECT_LT(line.output.size(), 300u);
}

TEST(HostCommandLineTest, TheVersionLineEndsInANewline) {
    auto line = HostCommandLine::parse({"--version"});
    EXPECT_EQ(line.output, HostCommandLine::version() + "\n");
    // The first newline sits at the last position, so there is exactly one and the answer is a
    // single line.
    EXPECT_EQ(line.output.find('\n'), line.output.size() - 1);
}

}  // namespace
}  // namespace velto::host
