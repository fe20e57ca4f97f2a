/*
 * Runs the host's clipboard exchange against real X clients, with xclip processes playing the
 * other programs. A test fills the clipboard through such a process or hands the exchange an
 * encoded client message, then checks the replies collected in `sent` and what another xclip can
 * read. The exchange's operations run on a session loop while the test's thread alternates between
 * Qt events and an Asio context. Waits on that thread therefore go through pumpUntil: blocking it
 * would stop Qt from serving the clipboard to the very process being waited for.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "VeltoHost/Clipboard/HostClipboardConsent.h"
#include "VeltoHost/Clipboard/SessionClipboardExchange.h"
#include "VeltoHost/Platform/Qt/QtClipboardBackend.h"
#include "support/ClipboardText.h"
#include "support/EngineLoop.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the children this
// process's environment, DISPLAY included.
extern char** environ;

namespace velto::host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "";
    std::size_t start = 0;
    // The last entry has no colon after it, so its end is the end of the string. For
    // "/bin:/usr/bin" the entries start at 0 and 5, and the next start, 14, is past the length of
    // 13 and ends the loop.
    while (start <= paths.size()) {
        auto end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        if (::access((paths.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The xcb platform: the offscreen platform's clipboard is private to one process. Made once
// and kept for the life of the process.
QGuiApplication* guiApplication() {
    // The first call creates the application, and the thread making it becomes Qt's GUI thread.
    static QGuiApplication* app = [] {
        // Static because QGuiApplication keeps referring to argc and argv for as long as it lives.
        static int argc = 3;
        static char arg0[] = "velto_integration_tests", arg1[] = "-platform", arg2[] = "xcb";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return app;
}

// A program started by the test and stopped by its process id.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments, bool captureOutput) {
        int pipeFDs[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Close-on-exec keeps both pipe ends out of the started program, while the copy made on
        // descriptor 1 stays open. If no pipe can be made, the output goes to /dev/null and reads
        // as empty.
        if (captureOutput && ::pipe2(pipeFDs, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> argv;
        // These pointers lead into the caller's strings, which only have to last until
        // posix_spawnp returns.
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write end, or the pipe would never report end of file and
        // poll() would never become true.
        if (pipeFDs[1] >= 0) ::close(pipeFDs[1]);
        output_ = pipeFDs[0];
        // Reading must not block: the child may be waiting for this process to serve the
        // clipboard, which happens only between calls to poll().
        if (output_ >= 0) ::fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        // Once the exit has been collected the process id may belong to another process, so only a
        // child not yet reaped is signalled. Waiting for it afterwards means the program is gone
        // when the destructor returns.
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads what is there and notes the exit; true once the child has exited and said all.
    bool poll() {
        // A child that never started counts as finished, so a wait on it ends at once.
        if (pid_ <= 0) return true;
        char buffer[4096];
        while (output_ >= 0) {
            auto n = ::read(output_, buffer, sizeof buffer);
            if (n > 0) {
                out_.insert(out_.end(), buffer, buffer + n);
                continue;
            }
            // Zero is end of file, so the pipe is closed. A negative result, usually that nothing
            // is there yet, leaves it open for the next call.
            if (n == 0) {
                ::close(output_);
                output_ = -1;
            }
            break;
        }
        if (!exitCode_) {
            int status = 0;
            // WNOHANG returns at once while the child runs. An end by signal is recorded as 128,
            // which callers see as a failure like any other nonzero code.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        // Both are needed, since output can remain in the pipe after the exit. Without capture the
        // descriptor is -1 from the start, and the exit alone decides.
        return exitCode_ && output_ < 0;
    }
    bool started() const { return pid_ > 0; }
    std::optional<int> exitCode() const { return exitCode_; }
    const Bytes& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    // Empty until the child has been reaped, which is also how the destructor knows whether the
    // process id is still its own.
    std::optional<int> exitCode_;
    Bytes out_;
};

// A session whose main thread is this test's thread, running the Qt event loop and an Asio
// context in turn, so that the host can serve its clipboard to other X clients meanwhile.
class ClipboardOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before guiApplication(): with the xcb platform, Qt aborts the process when it
        // cannot reach a display.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: scripts/test starts Xvfb";
        if (!onPath("xclip")) GTEST_SKIP() << "xclip is missing: scripts/install-deps installs it";
        if (guiApplication()->platformName() != "xcb") GTEST_SKIP() << "the Qt application is not on xcb";
        exchange = std::make_unique<SessionClipboardExchange>(
            mainContext.get_executor(), consent,
            SessionClipboardExchange::Session{
                .clipboardAvailable = [this] { return !viewOnly && !stopped; },
                .emergencyStopped = [this] { return stopped.load(); },
                .maxClipboardBytes = [] { return std::int64_t{45000}; },
                .send = [this](Bytes message) -> asio::awaitable<void> {
                    // Decoded at once, so the tests compare what a client would receive. They look
                    // at `sent` after onSession has returned.
                    sent.push_back(ClipboardMessage::decode(message));
                    co_return;
                }},
            [] { return std::make_shared<HostClipboardAdapter>(std::make_shared<QtClipboardBackend>()); });
    }

    void TearDown() override {
        // Stops the other programs first, since they own the clipboard and were given the files
        // removed below.
        holders.clear();
        // A skipped test may have no Qt application, and then there is no clipboard to ask for.
        if (!IsSkipped()) QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        for (const auto& file : files) std::filesystem::remove(file);
    }

    // Runs the main thread until `done`, failing after a generous deadline.
    template <class Done>
    void pumpUntil(Done done, std::chrono::seconds deadline = 20s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            QCoreApplication::processEvents();
            // Waits up to 2 ms for a handler, which also keeps this loop from spinning at full
            // speed when there is nothing to do.
            mainContext.run_one_for(2ms);
            if (std::chrono::steady_clock::now() > until) FAIL() << "the main thread waited too long";
        }
    }

    void onSession(asio::awaitable<void> operation) {
        // The operation runs on the session loop while this thread keeps pumping, because the
        // exchange was given mainContext's executor and may need work done there.
        auto future = asio::co_spawn(sessionLoop.executor(), std::move(operation), asio::use_future);
        pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
        // Rethrows an exception that ended the operation, so it fails the test.
        future.get();
    }

    // Another X client reading the clipboard; nothing when it holds no such target.
    std::optional<Bytes> otherClientReads(const std::string& target) {
        Child reader({"xclip", "-o", "-selection", "clipboard", "-t", target}, true);
        if (!reader.started()) return std::nullopt;
        pumpUntil([&] { return reader.poll(); });
        // xclip exits with an error when the target is not offered. A reader that has not finished
        // has no exit code, which also differs from 0.
        if (reader.exitCode() != 0) return std::nullopt;
        return reader.output();
    }

    // Another X client takes the clipboard, offering only `target`.
    void otherClientHolds(const std::string& target, const Bytes& data) {
        auto path = std::filesystem::temp_directory_path() /
                    ("velto-clipboard-" + std::to_string(::getpid()) + "-" + std::to_string(files.size()));
        // The temporary stream is closed at the end of this statement, so the data is in the file
        // before xclip opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        files.push_back(path);
        // With -quiet xclip stays in the foreground, so the process held here is the clipboard's
        // owner and stopping it gives the clipboard up. Otherwise it would move to the background
        // under another process id.
        holders.push_back(std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-i", "-quiet", "-selection", "clipboard", "-t", target, path.string()},
            false));
        // Starting xclip does not mean it owns the clipboard yet. Asking for the offered targets
        // until the wanted one appears avoids reading the previous owner's data.
        pumpUntil([&] {
            auto targets = otherClientReads("TARGETS");
            return targets && stringOf(*targets).find(target) != std::string::npos;
        });
        // Let Qt see the new owner before the host reads.
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    }

    // The formats the clipboard's owner offers, without the selection protocol's own targets.
    std::vector<std::string> offeredFormats() {
        std::vector<std::string> formats;
        auto targets = otherClientReads("TARGETS");
        if (!targets) return formats;
        std::istringstream lines(stringOf(*targets));
        for (std::string line; std::getline(lines, line);)
            if (line != "TARGETS" && line != "MULTIPLE" && line != "TIMESTAMP" && line != "SAVE_TARGETS")
                formats.push_back(line);
        return formats;
    }

    // Turns the collected messages into one line and empties the list, so each check sees only
    // what was sent since the last one. No message at all reads as "nothing".
    std::string takeSent() {
        std::string text;
        for (const auto& message : sent) text += (text.empty() ? "" : "; ") + clipboardText(message, names);
        sent.clear();
        return text.empty() ? "nothing" : text;
    }

    // The same name table is used by takeSent(), so a request made as "A" shows up as "A" in the
    // expected reply.
    ClipboardMessage::Request request(const std::string& name) { return {names.id(name)}; }

    asio::io_context mainContext;
    // Without this guard the context would stop as soon as it ran out of handlers, and run_one_for
    // would then return at once without running later ones.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(mainContext);
    EngineLoop sessionLoop;
    std::shared_ptr<HostClipboardConsent> consent = std::make_shared<HostClipboardConsent>();
    // Declared after mainContext and sessionLoop, so it is destroyed before them.
    std::unique_ptr<SessionClipboardExchange> exchange;
    bool viewOnly = false;
    std::atomic<bool> stopped = false;
    std::vector<ClipboardMessage> sent;
    ClipboardNames names;
    std::vector<std::unique_ptr<Child>> holders;
    std::vector<std::filesystem::path> files;
};

// A PNG signature and a header declaring a 100000 x 100000 picture, then no picture at all:
// it reaches the other side only if nobody decodes it on the way.
Bytes pngThatDeclaresAHugePicture() {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                 0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0, 8, 6, 0, 0, 0};
    // The filler brings the data to 329 bytes, far below the session's limit of 45000, so size
    // plays no part in the result.
    png.insert(png.end(), 300, 0x5A);
    return png;
}

// One format under its two names, the X target other programs use and the type in the client's
// messages, with data that must pass through unchanged.
struct FormatCase {
    std::string target;
    ClipboardType type;
    Bytes data;
};

std::vector<FormatCase> formatCases() {
    return {
        {"UTF8_STRING", ClipboardType::text, bytesOf("Grüße, 世界 ✓")},
        {"image/png", ClipboardType::imagePng, pngThatDeclaresAHugePicture()},
        {"text/rtf", ClipboardType::rtf, bytesOf("{\\rtf1\\ansi {\\b bold} text}")},
    };
}

// Consent is left at its default, which the refusal test below relies on being off: pushing the
// host's own clipboard does not depend on it.
TEST_F(ClipboardOnX11, HostPushesWhatAnotherProgramCopied) {
    for (const auto& c : formatCases()) {
        SCOPED_TRACE(c.target);
        otherClientHolds(c.target, c.data);
        onSession(exchange->sendClipboard());
        ASSERT_EQ(sent.size(), 1u);
        const auto* content = sent[0].get<ClipboardMessage::Content>();
        ASSERT_NE(content, nullptr) << takeSent();
        EXPECT_EQ(content->type, c.type);
        EXPECT_EQ(content->data, c.data);
        // `content` points into `sent`, so the list is emptied only after the checks. The next
        // format then again expects exactly one message.
        sent.clear();
    }
}

TEST_F(ClipboardOnX11, AnswersTheClientsRequestFromAnotherProgramsClipboard) {
    consent->setEnabled(true);
    otherClientHolds("UTF8_STRING", bytesOf("held by another program"));
    onSession(exchange->handleClipboardMessage(ClipboardMessage(request("A")).encoded()));
    EXPECT_EQ(takeSent(), "response A text 'held by another program' #1");
}

TEST_F(ClipboardOnX11, ClientsContentReachesOtherPrograms) {
    consent->setEnabled(true);
    std::uint64_t sequence = 0;
    for (const auto& c : formatCases()) {
        SCOPED_TRACE(c.target);
        // Each message gets a higher number than the one before: 1 to 3 for the formats, 4 for the
        // picture sent again and 5 for the clear.
        ClipboardMessage message = ClipboardMessage::Content{c.type, c.data, ++sequence};
        onSession(exchange->handleClipboardMessage(message.encoded()));
        EXPECT_EQ(takeSent(), "nothing");
        // The data now comes from this process: xclip asks Qt for it while otherClientReads keeps
        // the event loop turning.
        EXPECT_EQ(otherClientReads(c.target), c.data);
    }
    // An image is offered only as the PNG it came as: serving any other format would mean
    // decoding it.
    onSession(exchange->handleClipboardMessage(
        ClipboardMessage(ClipboardMessage::Content{ClipboardType::imagePng, pngThatDeclaresAHugePicture(), ++sequence})
            .encoded()));
    EXPECT_EQ(offeredFormats(), std::vector<std::string>{"image/png"});
    // The client's clear leaves the clipboard empty for everyone.
    onSession(exchange->handleClipboardMessage(ClipboardMessage(ClipboardMessage::Clear{++sequence}).encoded()));
    EXPECT_EQ(otherClientReads("UTF8_STRING"), std::nullopt);
    // The host's own view must be Empty as well, which the backend keeps apart from Unsupported.
    EXPECT_EQ(QtClipboardBackend().read(), ClipboardSnapshot(ClipboardSnapshot::Empty{}));
}

TEST_F(ClipboardOnX11, ClientsClearEmptiesAnotherProgramsClipboard) {
    consent->setEnabled(true);
    otherClientHolds("UTF8_STRING", bytesOf("mine"));
    onSession(exchange->handleClipboardMessage(ClipboardMessage(ClipboardMessage::Clear{1}).encoded()));
    EXPECT_EQ(takeSent(), "nothing");
    EXPECT_EQ(otherClientReads("UTF8_STRING"), std::nullopt);
}

TEST_F(ClipboardOnX11, WithConsentOffTheClientsContentIsRefusedAndTheClipboardKept) {
    otherClientHolds("UTF8_STRING", bytesOf("mine"));
    onSession(exchange->handleClipboardMessage(
        ClipboardMessage(ClipboardMessage::Content{ClipboardType::text, bytesOf("theirs"), 1}).encoded()));
    // Consent was never switched on here. The client is told of the refusal, unlike in a view-only
    // or stopped session, where nothing is sent.
    EXPECT_EQ(takeSent(), "permissionDenied");
    EXPECT_EQ(otherClientReads("UTF8_STRING"), bytesOf("mine"));
}

TEST_F(ClipboardOnX11, ViewOnlyAndEmergencyStoppedSessionsGetNothing) {
    consent->setEnabled(true);
    otherClientHolds("UTF8_STRING", bytesOf("mine"));
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    // The emergency stop has to be the last case: `stopped` stays set once its callback has run,
    // while viewOnly is reset after each round.
    const std::vector<Case> cases = {
        {"view only", [this] { viewOnly = true; }},
        {"emergency stop", [this] { consent->setEnabled(false, [this] { stopped = true; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        onSession(exchange->sendClipboard());
        onSession(exchange->handleClipboardMessage(ClipboardMessage(request("B")).encoded()));
        onSession(exchange->handleClipboardMessage(
            ClipboardMessage(ClipboardMessage::Content{ClipboardType::text, bytesOf("theirs"), 1}).encoded()));
        // Covers all three operations at once: no push, no answer to the request, not even a
        // denial, and no reply to the content.
        EXPECT_EQ(takeSent(), "nothing");
        EXPECT_EQ(otherClientReads("UTF8_STRING"), bytesOf("mine"));
        viewOnly = false;
    }
}

TEST_F(ClipboardOnX11, TellsUnsupportedFromEmpty) {
    otherClientHolds("application/x-velto-other", bytesOf("something else"));
    // The owner offers only a format the host does not handle, so the clipboard is not empty, yet
    // there is nothing to pass on.
    EXPECT_EQ(QtClipboardBackend().read(), ClipboardSnapshot(ClipboardSnapshot::Unsupported{}));
    consent->setEnabled(true);
    onSession(exchange->handleClipboardMessage(ClipboardMessage(request("C")).encoded()));
    EXPECT_EQ(takeSent(), "requestDenied C");

    holders.clear();  // the other program quits and takes its clipboard with it
    // Qt learns that the owner has gone from an X event, so the change shows only after some
    // pumping.
    pumpUntil([] { return QtClipboardBackend().read() == ClipboardSnapshot(ClipboardSnapshot::Empty{}); });
}

TEST(QtClipboardBackend, OffTheGuiThreadItTouchesNothing) {
    if (!std::getenv("DISPLAY") || guiApplication()->platformName() != "xcb") GTEST_SKIP() << "no X server";
    std::optional<ClipboardSnapshot> read;
    bool wrote = true;
    // Both results start as values the checks reject, so they pass only if the backend really
    // answered. Joining the thread before the checks makes reading them without a lock correct.
    std::thread([&] {
        QtClipboardBackend backend;
        read = backend.read();
        wrote = backend.write(ClipboardSnapshot::Content{ClipboardType::text, bytesOf("x")});
    }).join();
    EXPECT_EQ(read, ClipboardSnapshot(ClipboardSnapshot::Unsupported{}));
    EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace velto::host
