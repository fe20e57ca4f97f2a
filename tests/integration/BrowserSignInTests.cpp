// Sign-in through the browser, end to end: the sign-in opens the test cloud service's
// authorization page in a scripted browser, which submits the page's form to the return page,
// follows its redirect to the callback address and starts the handler this host registered for
// the address's scheme (through GIO, as a desktop does): the real program in its hand-off mode,
// which brings the address over the runtime folder's socket back to the waiting sign-in.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "VeltoCore/Cloud/AccountClient.h"
#include "VeltoCore/Cloud/BeastHTTPTransport.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoHost/Cloud/AppleSignIn.h"
#include "VeltoHost/Platform/Browser/BrowserAuthenticationSession.h"
#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"
#include "VeltoHost/Platform/Browser/XDGSchemeHandler.h"
#include "doubles/TestCloudService.h"
#include "support/EngineLoop.h"

namespace velto::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string htmlUnescaped(std::string text) {
    const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::strlen(entity), character);
        }
    }
    return text;
}

std::string formEncoded(const std::string& text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// What one run of the scripted browser did.
struct BrowserRun {
    std::optional<std::string> failure;
    // The handler's exit status; none when it was not started.
    std::optional<int> handlerStatus;
};

class BrowserSignInTest : public ::testing::Test {
protected:
    EngineLoop main;
    EngineLoop network;
    velto::testing::TestCloudService cloud;
    std::shared_ptr<BeastHTTPTransport> transport = std::make_shared<BeastHTTPTransport>(network.executor(), cloud.options());
    ManualTaskSleeper sleeper;
    fs::path root;
    fs::path runtimeFolder;
    std::shared_ptr<AppleSignIn> signIn;

    // The scripted browser's behaviour for the next runs.
    bool holdBeforeFollowing = false;
    std::function<std::string(std::string)> tamper;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> openedAddresses;
    bool released = false;
    std::vector<std::thread> browsers;
    std::vector<std::future<BrowserRun>> runs;

    BrowserSignInTest() {
        std::string pattern = (fs::temp_directory_path() / "velto-signin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root = pattern;
        runtimeFolder = root / "run";
        fs::create_directory(runtimeFolder);
        fs::permissions(runtimeFolder, fs::perms::owner_all);

        BrowserAuthenticationSession::Options options;
        options.mainExecutor = main.executor();
        options.socketFolder = runtimeFolder / SignInCallbackSocket::folderName;
        options.sleeper = &sleeper;
        options.registerHandler = [this] { handler().registerHandler(); };
        options.openBrowser = [this](const boost::urls::url& address) {
            std::lock_guard guard(mutex);
            openedAddresses.emplace_back(address.buffer());
            auto task = std::make_shared<std::packaged_task<BrowserRun()>>(
                [this, address = std::string(address.buffer())] { return browse(address); });
            runs.push_back(task->get_future());
            browsers.emplace_back([task] { (*task)(); });
            changed.notify_all();
            return true;
        };
        auto base = boost::urls::url(cloud.baseURL());
        signIn = AppleSignIn::make(main.executor(), {base, base}, BrowserAuthenticationSession::factory(options));
    }

    ~BrowserSignInTest() override {
        release();
        for (auto& browser : browsers) browser.join();
        main.run([this] { signIn.reset(); });
        main.stop();
        network.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    XDGSchemeHandler handler() const {
        return XDGSchemeHandler(root / "data" / "applications", root / "config" / "mimeapps.list", VELTO_HOST_EXECUTABLE);
    }


    std::future<AppleSignInResult> start() {
        auto future = boost::asio::co_spawn(main.executor(), signIn->signIn(), boost::asio::use_future);
        main.run([] {});
        return future;
    }

    void waitForBrowser(std::size_t count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return openedAddresses.size() >= count; }));
    }

    void release() {
        std::lock_guard guard(mutex);
        released = true;
        changed.notify_all();
    }

    BrowserRun runResult(std::size_t index) {
        std::future<BrowserRun>* run = nullptr;
        {
            std::lock_guard guard(mutex);
            run = &runs.at(index);
        }
        EXPECT_EQ(run->wait_for(30s), std::future_status::ready);
        return run->get();
    }

    static std::optional<AppleSignInError> errorOf(std::future<AppleSignInResult>& future) {
        if (future.wait_for(30s) != std::future_status::ready) return AppleSignInError::failed("the sign-in never ended");
        try {
            future.get();
        } catch (const AppleSignInError& error) {
            return error;
        }
        return std::nullopt;
    }

    // The handler the desktop would start for the callback's scheme, as GIO finds it from the
    // user's defaults; started with the address, and waited for.
    std::optional<int> startHandler(const std::string& callbackURL) {
        GKeyFile* defaults = g_key_file_new();
        std::string mimeApps = (root / "config" / "mimeapps.list").string();
        gchar** names = nullptr;
        if (g_key_file_load_from_file(defaults, mimeApps.c_str(), G_KEY_FILE_NONE, nullptr)) {
            names = g_key_file_get_string_list(defaults, "Default Applications", XDGSchemeHandler::mimeType, nullptr, nullptr);
        }
        g_key_file_free(defaults);
        if (!names || !names[0]) {
            g_strfreev(names);
            return std::nullopt;
        }
        auto entry = root / "data" / "applications" / names[0];
        g_strfreev(names);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        if (!info) return std::nullopt;
        GAppLaunchContext* context = g_app_launch_context_new();
        g_app_launch_context_setenv(context, "XDG_RUNTIME_DIR", runtimeFolder.c_str());
        GList* uris = g_list_append(nullptr, const_cast<char*>(callbackURL.c_str()));
        GPid pid = 0;
        GError* error = nullptr;
        bool launched = g_desktop_app_info_launch_uris_as_manager(
            info, uris, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
            [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
        g_list_free(uris);
        g_clear_error(&error);
        g_object_unref(context);
        g_object_unref(info);
        if (!launched || pid <= 0) return std::nullopt;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // What a browser does with the address: shows the authorization page, which submits its
    // form to the return page, follows the redirect to this host's address and hands that to
    // the scheme's handler.
    BrowserRun browse(const std::string& address) {
        BrowserRun run;
        try {
            HTTPRequest page;
            page.url = boost::urls::url(address);
            auto shown = network.await(transport->send(page));
            auto html = stringOf(shown.data);
            std::smatch match;
            if (!std::regex_search(html, match, std::regex(R"re(<form method="post" action="([^"]*)">)re"))) {
                run.failure = "no form on the authorization page";
                return run;
            }
            HTTPRequest submit;
            submit.url = boost::urls::url(htmlUnescaped(match[1]));
            submit.method = "POST";
            submit.headers.set("Content-Type", "application/x-www-form-urlencoded");
            std::string form;
            std::regex field(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
            for (std::sregex_iterator it(html.begin(), html.end(), field), end; it != end; ++it) {
                if (!form.empty()) form += '&';
                form += formEncoded(htmlUnescaped((*it)[1])) + "=" + formEncoded(htmlUnescaped((*it)[2]));
            }
            submit.body = bytesOf(form);
            auto returned = network.await(transport->send(submit));
            auto location = returned.response.headers.value("Location");
            if (returned.response.statusCode != 303 || !location) {
                run.failure = "the return page did not send the browser on";
                return run;
            }
            {
                std::unique_lock lock(mutex);
                if (holdBeforeFollowing) changed.wait(lock, [this] { return released; });
            }
            auto callback = tamper ? tamper(*location) : *location;
            run.handlerStatus = startHandler(callback);
            if (!run.handlerStatus) run.failure = "no handler for the callback's scheme";
        } catch (const std::exception& error) {
            run.failure = error.what();
        }
        return run;
    }

    fs::path socketPath() const { return runtimeFolder / SignInCallbackSocket::folderName / SignInCallbackSocket::socketName; }
};

TEST_F(BrowserSignInTest, SignsInThroughTheServicePagesAndTheRegisteredHandOff) {
    auto pending = start();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto result = pending.get();
    auto run = runResult(0);
    EXPECT_FALSE(run.failure) << *run.failure;
    EXPECT_EQ(run.handlerStatus, 0);

    // The page got the hash of the raw nonce, which the token carries; the raw nonce came back
    // only from memory, and the account server accepts the pair.
    EXPECT_EQ(result.identityToken, "test-id-token." + AppleSignIn::hashedNonce(result.rawNonce));
    EXPECT_EQ(openedAddresses.at(0).find(result.rawNonce), std::string::npos);
    EXPECT_FALSE(result.authorizationCode);
    AccountClient account(boost::urls::url(cloud.baseURL()), transport);
    auto signer = std::make_shared<SoftwareDeviceSigner>();
    auto signedIn = network.await(account.signIn(result.identityToken, result.rawNonce, result.authorizationCode,
                                                 {DeviceKind::host, "Desk", signer->publicKey()}, signer));
    EXPECT_FALSE(signedIn.sessionToken.empty());

    // Nothing listens once the sign-in has finished; the folder is this user's alone.
    EXPECT_FALSE(fs::exists(socketPath()));
    struct stat folder {};
    ASSERT_EQ(::stat(socketPath().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    std::ifstream entry(handler().entry());
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string("Exec=\"") + VELTO_HOST_EXECUTABLE + "\" --sign-in-callback %u\n"), std::string::npos);
}

TEST_F(BrowserSignInTest, ASecondSignInWhilePendingFailsAndTheFirstStillFinishes) {
    holdBeforeFollowing = true;
    auto first = start();
    waitForBrowser(1);
    auto second = start();
    EXPECT_EQ(errorOf(second), AppleSignInError::failed("Sign in already in progress"));
    EXPECT_EQ(openedAddresses.size(), 1u);

    release();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_NO_THROW(first.get());
    EXPECT_EQ(runResult(0).handlerStatus, 0);
}

TEST_F(BrowserSignInTest, CancelEndsTheWaitAndTheLateHandOffFindsNobody) {
    holdBeforeFollowing = true;
    auto pending = start();
    waitForBrowser(1);
    ASSERT_TRUE(fs::exists(socketPath()));
    main.run([this] { signIn->cancel(); });
    EXPECT_EQ(errorOf(pending), AppleSignInError::cancelled());
    EXPECT_FALSE(fs::exists(socketPath()));

    release();
    auto run = runResult(0);
    EXPECT_EQ(run.handlerStatus, 1);
}

TEST_F(BrowserSignInTest, TimesOutAfterTenMinutes) {
    holdBeforeFollowing = true;
    auto pending = start();
    waitForBrowser(1);
    ASSERT_TRUE(sleeper.waitForSleep(10min));
    sleeper.advance(10min);
    EXPECT_EQ(errorOf(pending), AppleSignInError::failed(BrowserAuthenticationSession::timedOutText));

    release();
    EXPECT_EQ(runResult(0).handlerStatus, 1);
}

TEST_F(BrowserSignInTest, AnAddressForAnotherStateOrAnErrorOfThePageEndsTheSignIn) {
    tamper = [](std::string callback) {
        return std::regex_replace(callback, std::regex("state=[0-9a-f]+"), "state=" + std::string(64, '0'));
    };
    auto mismatched = start();
    EXPECT_EQ(errorOf(mismatched), AppleSignInError::failed("Sign-in state mismatch"));
    EXPECT_EQ(runResult(0).handlerStatus, 0);

    tamper = nullptr;
    cloud.command({{"op", "authorize"}, {"error", "user_cancelled_authorize"}});
    auto cancelled = start();
    EXPECT_EQ(errorOf(cancelled), AppleSignInError::cancelled());
    cloud.command({{"op", "authorize"}, {"error", "access_denied"}});
    auto denied = start();
    EXPECT_EQ(errorOf(denied), AppleSignInError::failed("access_denied"));
}

// The user id of the unprivileged test user, when this test can act as it.
std::optional<std::pair<uid_t, gid_t>> otherUser() {
    if (::geteuid() != 0) return std::nullopt;
    const char* name = std::getenv("VELTO_TEST_USER");
    passwd* entry = ::getpwnam(name ? name : "velto-test");
    if (!entry || entry->pw_uid == 0) return std::nullopt;
    return std::make_pair(entry->pw_uid, entry->pw_gid);
}

// Connects to `path` as `user` and sends `line`; gives the answer (empty when it could not
// connect). The child keeps its capabilities across the change of user, so that it reaches a
// socket in a folder only root may enter: it is a peer of another user id all the same.
std::string connectAsOtherUser(std::pair<uid_t, gid_t> user, const fs::path& path, const std::string& line) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "pipe";
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here: the test process has threads.
        ::close(pipeEnds[0]);
        if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(user.second, user.second, user.second) != 0 ||
            ::setresuid(user.first, user.first, user.first) != 0) {
            (void)!::write(pipeEnds[1], "could not change user", 21);
            ::_exit(0);
        }
        int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            (void)!::write(pipeEnds[1], "could not connect", 17);
            ::_exit(0);
        }
        // The host may refuse and close before the line is sent: a broken pipe must not end
        // this child before it reads the answer already waiting for it.
        (void)!::send(descriptor, line.data(), line.size(), MSG_NOSIGNAL);
        ::shutdown(descriptor, SHUT_WR);
        char buffer[32];
        ssize_t count;
        while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0) (void)!::write(pipeEnds[1], buffer, count);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string answer;
    char buffer[128];
    ssize_t count;
    while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(count));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// The hand-off command run as `user`, without any privilege: gives its exit status.
int handOffAsOtherUser(std::pair<uid_t, gid_t> user, const fs::path& runtimeFolder, const std::string& callbackURL) {
    std::string variable = "XDG_RUNTIME_DIR=" + runtimeFolder.string();
    char* environment[] = {variable.data(), nullptr};
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.second, user.second, user.second) != 0 ||
            ::setresuid(user.first, user.first, user.first) != 0) {
            ::_exit(90);
        }
        ::execle(VELTO_HOST_EXECUTABLE, VELTO_HOST_EXECUTABLE, SignInCallbackSocket::handOffOption, callbackURL.c_str(),
                 static_cast<char*>(nullptr), environment);
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BrowserSignInTest, APeerOfAnotherUserIsNotHeardAndThePendingSignInGoesOn) {
    auto user = otherUser();
    if (!user) GTEST_SKIP() << "needs root and the unprivileged test user";
    holdBeforeFollowing = true;
    auto pending = start();
    waitForBrowser(1);
    // The folders above are root's here; the other user may pass through them, so that only the
    // socket's own folder stands in its way.
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(runtimeFolder, fs::perms::owner_all | fs::perms::others_exec);

    EXPECT_EQ(connectAsOtherUser(*user, socketPath(), "morrowglint-host://signin?state=x&id_token=forged\n"),
              "refused\n");
    // Without privilege the other user does not even reach the socket's folder.
    EXPECT_EQ(handOffAsOtherUser(*user, runtimeFolder, "morrowglint-host://signin?state=x&id_token=forged"), 1);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

    release();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_NE(pending.get().identityToken, "forged");
    EXPECT_EQ(runResult(0).handlerStatus, 0);
}

TEST_F(BrowserSignInTest, AFolderOfAnotherUserIsRefused) {
    auto user = otherUser();
    if (!user) GTEST_SKIP() << "needs root and the unprivileged test user";
    auto folder = runtimeFolder / SignInCallbackSocket::folderName;
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), user->first, user->second), 0);
    auto pending = start();
    EXPECT_EQ(errorOf(pending), AppleSignInError::failed("Could not open the sign-in window"));
    EXPECT_TRUE(openedAddresses.empty());
}

TEST_F(BrowserSignInTest, AFolderWithWiderAccessIsNarrowedAndAStaleSocketReplaced) {
    auto folder = runtimeFolder / SignInCallbackSocket::folderName;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    std::ofstream(folder / SignInCallbackSocket::socketName) << "left over";
    auto pending = start();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_NO_THROW(pending.get());
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velto::host
