/*
 * Drives a command channel made of files: a test drops request files into the folder "run", a pass
 * over that folder runs the matching handlers, and the answers are read back as JSON lines. The
 * channel tests share one folder, one io_context, one manual sleeper and one count of handler
 * calls, and the folder has to be opened before a channel is made on it. Passes are run singly by
 * pass(), or by the polling loop that start() sets going and that sleeps on the manual sleeper.
 * Telemetry goes into a file of the same folder, and the last tests settle which folders are
 * accepted at all.
 */
#include "VeltoHost/Qualification/HostQualificationCommands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoHost/Qualification/HostQualificationTelemetry.h"

namespace velto::host {
namespace {

namespace asio = boost::asio;
using Command = HostQualificationCommands::Command;

// Each line is parsed alone, so a record must not span lines. A file that cannot be opened gives
// an empty vector, which the callers notice by its size.
std::vector<JSON> jsonLines(const std::filesystem::path& path) {
    std::vector<JSON> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(JSON::parse(line));
    return lines;
}

// The match is exact: another case, a trailing blank, the empty string and the spelling of the C++
// enumerator all give nullopt. Trimming belongs to the channel, which does accept a request with
// blanks or a newline around the command.
TEST(HostQualificationCommandTest, RawValuesNameTheCommandsAndNothingElse) {
    struct Row {
        std::string text;
        std::optional<Command> command;
    };
    for (const Row& row : {Row{"stop_lan_listener", Command::stopLANListener}, Row{"Stop_LAN_Listener", std::nullopt},
                           Row{"stop_lan_listener ", std::nullopt}, Row{"", std::nullopt},
                           Row{"stopLANListener", std::nullopt}}) {
        EXPECT_EQ(HostQualificationCommands::fromRawValue(row.text), row.command) << row.text;
    }
    // The round trip goes over allCases, so a command added there is covered without a new row.
    for (auto command : HostQualificationCommands::allCases) {
        EXPECT_EQ(HostQualificationCommands::fromRawValue(HostQualificationCommands::rawValue(command)), command);
    }
}

class HostQualificationChannelTest : public ::testing::Test {
protected:
    // The folder does not exist yet; open() creates it. The fatal assertion keeps the test body
    // from running with a null folder.
    void SetUp() override {
        std::string problem;
        folder = QualificationFolder::open((temporary / "run").string(), &problem);
        ASSERT_TRUE(folder) << problem;
    }

    // An empty stopResult selects the handler that throws. The handler is a coroutine lambda, so
    // its captures live in the closure and not in the coroutine frame: the stored handler has to
    // outlive every call made from it.
    std::shared_ptr<HostQualificationCommands> channel(std::function<bool()> stopResult) {
        std::map<Command, HostQualificationCommands::Handler> handlers;
        handlers[Command::stopLANListener] = [this, stopResult]() -> asio::awaitable<bool> {
            // Counted before the outcome is known, so a call that throws counts too.
            ++stopCalls;
            if (!stopResult) throw std::runtime_error("listener gone");
            co_return stopResult();
        };
        return HostQualificationCommands::make(folder, std::move(handlers), io.get_executor(), sleeper);
    }

    // Runs exactly one pass to its end. An io_context that has run out of work stays stopped, so
    // without restart() the second pass of a test would return from run() at once and get() would
    // block. get() also rethrows whatever the pass threw.
    void pass(HostQualificationCommands& commands) {
        auto done = asio::co_spawn(io, commands.handleRequests(), asio::use_future);
        io.restart();
        io.run();
        done.get();
    }

    void request(const std::string& name, const std::string& text) { velto::testing::writeFile(temporary / "run" / name, text); }
    std::vector<JSON> acknowledgements() { return jsonLines(temporary / "run" / QualificationFolder::acknowledgementsFile); }

    velto::testing::TemporaryFolder temporary;
    std::shared_ptr<QualificationFolder> folder;
    asio::io_context io;
    ManualTaskSleeper sleeper;
    int stopCalls = 0;
};

// The files are written as b-2, a_1, c but answered as a_1, b-2, c. The second pass finds the same
// files again and must skip them by their identifiers, so stopCalls is 2 and not 4. The name
// without the .request ending is ignored even though its text is a valid command.
TEST_F(HostQualificationChannelTest, EachRequestRunsOnceAndIsAnsweredInTheOrderOfItsIdentifier) {
    auto commands = channel([] { return true; });
    request("b-2.request", "stop_lan_listener\n");
    request("a_1.request", "  stop_lan_listener");
    request("c.request", "format_disk");
    request("notes.txt", "stop_lan_listener");
    pass(*commands);
    pass(*commands);  // nothing new: nothing runs again

    EXPECT_EQ(stopCalls, 2);
    EXPECT_EQ(commands->handled(), (std::set<std::string>{"a_1", "b-2", "c"}));
    auto lines = acknowledgements();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (JSON{{"id", "a_1"}, {"command", "stop_lan_listener"}, {"ok", true}}));
    EXPECT_EQ(lines[1], (JSON{{"id", "b-2"}, {"command", "stop_lan_listener"}, {"ok", true}}));
    // An unknown command is answered too and counts as handled, but its answer carries an error
    // and leaves out the command text.
    EXPECT_EQ(lines[2], (JSON{{"id", "c"}, {"ok", false}, {"error", "unknown command"}}));

    // A later request is taken at the next pass.
    request("d.request", "stop_lan_listener");
    pass(*commands);
    EXPECT_EQ(stopCalls, 3);
    EXPECT_EQ(acknowledgements().size(), 4u);
}

// A handler that returns false and one that throws look alike to the reader of the answers: ok is
// false and the exception's text is not passed on.
TEST_F(HostQualificationChannelTest, AFailingOrThrowingHandlerIsAnsweredNotOk) {
    bool result = false;
    auto failing = channel([&] { return result; });
    request("one.request", "stop_lan_listener");
    pass(*failing);
    // Removed so that the second channel finds two.request alone; both channels append to the same
    // acknowledgements file, and a repeated "one" would spoil the count of two lines.
    std::filesystem::remove(temporary / "run" / "one.request");
    auto throwing = channel(nullptr);
    request("two.request", "stop_lan_listener");
    pass(*throwing);
    auto lines = acknowledgements();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_EQ(lines[1], (JSON{{"id", "two"}, {"command", "stop_lan_listener"}, {"ok", false}}));
}

// These files are neither run nor answered as errors, and their identifiers do not enter
// handled().
TEST_F(HostQualificationChannelTest, FilesThatAreNoPlainSmallRequestsArePassedOver) {
    auto commands = channel([] { return true; });
    // Leading blanks are trimmed from a request, so this text would be a valid command if its size
    // were not over the limit.
    request("big.request", std::string(QualificationFolder::maxRequestBytes + 1, ' ') + "stop_lan_listener");
    request("bad id.request", "stop_lan_listener");
    request(".request", "stop_lan_listener");
    request(std::string(QualificationFolder::maxRequestIDBytes + 1, 'x') + ".request", "stop_lan_listener");
    // The target holds a valid command, which leaves the link itself as the reason for passing it
    // over.
    velto::testing::writeFile(temporary / "elsewhere", std::string("stop_lan_listener"));
    ASSERT_EQ(::symlink((temporary / "elsewhere").c_str(), (temporary / "run" / "link.request").c_str()), 0);
    ASSERT_EQ(::mkdir((temporary / "run" / "folder.request").c_str(), 0700), 0);
    pass(*commands);
    EXPECT_EQ(stopCalls, 0);
    EXPECT_TRUE(commands->handled().empty());
}

// poll() runs what is ready and returns while the loop sleeps on the manual sleeper. The first
// pass comes before the first sleep, so the first request runs without any advance of the clock.
TEST_F(HostQualificationChannelTest, TheRunningChannelReadsAtEveryIntervalUntilStopped) {
    auto commands = channel([] { return true; });
    request("first.request", "stop_lan_listener");
    commands->start();
    io.restart();
    io.poll();
    EXPECT_EQ(stopCalls, 1);
    ASSERT_EQ(sleeper.pendingCount(HostQualificationCommands::pollInterval), 1u);

    request("second.request", "stop_lan_listener");
    sleeper.advance(HostQualificationCommands::pollInterval);
    io.poll();
    EXPECT_EQ(stopCalls, 2);
    // One pending sleep again, not two: each pass is followed by a single new sleep.
    ASSERT_EQ(sleeper.pendingCount(HostQualificationCommands::pollInterval), 1u);

    commands->stop();
    io.run();  // the loop ends, so nothing is left to run
    EXPECT_EQ(sleeper.pendingCount(HostQualificationCommands::pollInterval), 0u);
    request("third.request", "stop_lan_listener");
    // No sleep is left for this advance to wake, so the third request stays unread and the count
    // remains 2.
    sleeper.advance(HostQualificationCommands::pollInterval);
    io.restart();
    io.run();
    EXPECT_EQ(stopCalls, 2);
}

// A record needs a run, and sequence numbers start at 0 in each one, so the three accepted records
// carry 0, 1 and 0. Event names and the keys of values are both checked, so neither can carry free
// text into the file; a refused record returns false and writes no line.
TEST_F(HostQualificationChannelTest, TelemetryNumbersTheRecordsOfEachRunAndTakesOnlyNamesAndNumbers) {
    HostQualificationTelemetry telemetry(*folder);
    EXPECT_FALSE(telemetry.record("before_run"));
    telemetry.beginRun();
    auto first = telemetry.runID();
    EXPECT_TRUE(telemetry.record("fixture_input", {{"tick", 2}, {"controls", 3}}));
    EXPECT_TRUE(telemetry.record("run_note"));
    EXPECT_FALSE(telemetry.record("Bearer abc.def"));
    EXPECT_FALSE(telemetry.record("fixture_input", {{"token=secret", 1}}));
    telemetry.beginRun();
    EXPECT_NE(telemetry.runID(), first);
    EXPECT_TRUE(telemetry.record("run_started"));

    auto lines = jsonLines(temporary / "run" / QualificationFolder::telemetryFile);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (JSON{{"run", first->uuidString()},
                              {"sequence", 0},
                              {"event", "fixture_input"},
                              {"values", {{"controls", 3}, {"tick", 2}}}}));
    EXPECT_EQ(lines[1]["sequence"], 1);
    EXPECT_EQ(lines[2]["sequence"], 0);
    EXPECT_EQ(lines[2]["run"], telemetry.runID()->uuidString());
}

// Owner and mode rules: these mean something only when not run as root (scripts/test runs
// them again as its unprivileged user).
TEST(QualificationFolderTest, OnlyAPrivateFolderOfThisUserIsUsed) {
    velto::testing::TemporaryFolder temporary;
    std::string problem;

    auto made = temporary / "made";
    // A missing folder is created, with mode 0700 exactly.
    ASSERT_TRUE(QualificationFolder::open(made.string(), &problem)) << problem;
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto open = temporary / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir but does not touch chmod, so the
    // mode is set in a second step.
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    EXPECT_FALSE(QualificationFolder::open(open.string(), &problem));
    EXPECT_EQ(problem, "the qualification folder is open to other users (it must have mode 0700)");

    // The link leads to the folder accepted above, so the refusal is due to the link and not to
    // its target.
    auto link = temporary / "link";
    ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
    EXPECT_FALSE(QualificationFolder::open(link.string(), &problem));

    EXPECT_FALSE(QualificationFolder::open("relative/run", &problem));

    // Root would normally own /tmp itself, so the case shows another user's folder only in an
    // unprivileged run.
    if (::geteuid() != 0) {
        EXPECT_FALSE(QualificationFolder::open("/tmp", &problem)) << "a folder of root, open to all";
    }
}

// A variable that is set but empty counts the same as one that is unset.
TEST(QualificationFolderTest, WithoutTheSwitchThereIsNoChannel) {
    const char* previous = std::getenv(QualificationFolder::environmentVariable);
    // Copied into a string because the pointer from getenv may no longer hold after the
    // environment is changed. The environment belongs to the whole process, so the old value is
    // put back for later tests; the checks are EXPECT, which lets a failing test still reach that
    // step.
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::unsetenv(QualificationFolder::environmentVariable);
    EXPECT_FALSE(QualificationFolder::fromEnvironment());
    ::setenv(QualificationFolder::environmentVariable, "", 1);
    EXPECT_FALSE(QualificationFolder::fromEnvironment());
    if (saved) ::setenv(QualificationFolder::environmentVariable, saved->c_str(), 1);
    else ::unsetenv(QualificationFolder::environmentVariable);
}

}  // namespace
}  // namespace velto::host
