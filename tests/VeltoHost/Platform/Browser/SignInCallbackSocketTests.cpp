/*
 * Exercises the way a finished sign-in address travels from handOffSignInCallback() over a socket
 * to a SignInCallbackListener in the waiting host. The fixture opens the listener on its
 * EngineLoop and calls the hand-off from the test's own thread, which gets back a status that
 * depends on the handler's answer. Addresses that reach the handler collect in a list under a
 * mutex. The listener is opened, closed and released inside main.run, and it has to be gone before
 * the loop stops.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

namespace fs = std::filesystem;

struct SignInCallbackSocketTest : ::testing::Test {
    EngineLoop main;
    fs::path root;
    fs::path folder;
    std::mutex mutex;
    std::vector<std::string> delivered;
    // What the handler answers. With false the address still lands in the delivered list, but the
    // hand-off returns 1.
    bool accept = true;
    std::unique_ptr<SignInCallbackListener> listener;

    SignInCallbackSocketTest() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (fs::temp_directory_path() / "velto-handoff-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root = pattern;
        // Only the path is set here. The folder itself first appears when a listener opens, so a
        // hand-off before listen() finds neither folder nor socket.
        folder = root / SignInCallbackSocket::folderName;
    }
    ~SignInCallbackSocketTest() override {
        // The order matters: the listener is released on its loop while that still runs, then the
        // loop stops, and the files go last. The handler captures this, so it must not outlive the
        // fixture.
        main.run([this] { listener.reset(); });
        main.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void listen() {
        main.run([this] {
            listener = SignInCallbackListener::open(main.executor(), folder, [this](std::string address) {
                std::lock_guard guard(mutex);
                delivered.push_back(std::move(address));
                return accept;
            });
        });
    }
    // Returns 0 when the address was taken and 1 otherwise; the error text is copied out only if
    // the caller passes a string for it.
    int handOff(const std::string& address, std::string* said = nullptr) {
        std::ostringstream errors;
        int status = handOffSignInCallback(address, folder, errors);
        if (said) *said = errors.str();
        // Never the address in what the user reads.
        EXPECT_EQ(errors.str().find("secret-token"), std::string::npos);
        return status;
    }
};

TEST_F(SignInCallbackSocketTest, TheWaitingHostGetsTheAddressAndTheHandOffHearsWhetherItWasTaken) {
    listen();
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: folder and socket
    // are open to their owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / SignInCallbackSocket::socketName).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string address = "morrowglint-host://signin?state=abc&id_token=secret-token";
    EXPECT_EQ(handOff(address), 0);
    accept = false;
    std::string said;
    EXPECT_EQ(handOff(address + "2", &said), 1);
    EXPECT_NE(said.find("did not take"), std::string::npos);
    std::lock_guard guard(mutex);
    EXPECT_EQ(delivered, (std::vector<std::string>{address, address + "2"}));
}

TEST_F(SignInCallbackSocketTest, AddressesThatCannotBeOneLineAreNotSent) {
    listen();
    EXPECT_EQ(handOff("morrowglint-host://signin?state=a\nid_token=secret-token"), 1);
    EXPECT_EQ(handOff(""), 1);
    // One byte over the limit is the smallest length that has to be refused.
    EXPECT_EQ(handOff(std::string(SignInCallbackSocket::maxAddressBytes + 1, 'x')), 1);
    std::lock_guard guard(mutex);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SignInCallbackSocketTest, WithNobodyWaitingTheHandOffSaysSo) {
    std::string said;
    EXPECT_EQ(handOff("morrowglint-host://signin?state=a&id_token=secret-token", &said), 1);
    EXPECT_NE(said.find("no sign-in is waiting"), std::string::npos);
    std::ostringstream errors;
    // No folder at all is a different failure from a folder without a listener, and its message
    // names the environment variable.
    EXPECT_EQ(handOffSignInCallback("morrowglint-host://signin", std::nullopt, errors), 1);
    EXPECT_NE(errors.str().find("XDG_RUNTIME_DIR"), std::string::npos);

    listen();
    // Closing removes the socket file even though the listener object lives on, so a later
    // hand-off fails as if nobody had ever listened.
    main.run([this] { listener->close(); });
    EXPECT_FALSE(fs::exists(folder / SignInCallbackSocket::socketName));
    EXPECT_EQ(handOff("morrowglint-host://signin?state=a&id_token=secret-token"), 1);
}

TEST_F(SignInCallbackSocketTest, ASecondListenerOnTheSameFolderIsRefused) {
    listen();
    std::unique_ptr<SignInCallbackListener> second;
    bool refused = false;
    main.run([&] {
        // The exception is caught inside the task, so it does not leave the loop's run call; the
        // flag carries the outcome out.
        try {
            second = SignInCallbackListener::open(main.executor(), folder, [](std::string) { return true; });
        } catch (const std::runtime_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    // The first one still listens.
    EXPECT_EQ(handOff("morrowglint-host://signin?state=a&id_token=secret-token"), 0);
}

}  // namespace
}  // namespace velto::host
