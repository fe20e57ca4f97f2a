#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/url/url.hpp>

#include "VeltoCore/Support/CancellableTask.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/TaskSleeper.h"
#include "VeltoHost/Cloud/AppleSignIn.h"
#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"

namespace velto::host {

// The web authentication session of this desktop: the authorization address opens in the
// user's browser, and the callback comes back through the scheme handler's hand-off into a
// socket that listens only while the session runs. The setup window's Cancel and a time-out of
// 10 minutes stand in for the sign-in sheet's cancel. Main thread only.
class BrowserAuthenticationSession final : public WebAuthenticationSession,
                                           public std::enable_shared_from_this<BrowserAuthenticationSession> {
public:
    using Executor = boost::asio::any_io_executor;
    // Shows the address in the user's browser; false when no browser took it.
    using OpenBrowser = std::function<bool(const boost::urls::url& address)>;

    static constexpr std::chrono::minutes timeout{10};
    static constexpr const char* timedOutText = "The sign-in was not finished in the browser within 10 minutes.";

    struct Options {
        Executor mainExecutor;
        // Where the socket listens; none (no runtime folder) fails every start.
        std::optional<std::filesystem::path> socketFolder = SignInCallbackSocket::defaultFolder();
        OpenBrowser openBrowser;
        // Makes this program the handler of the callback's scheme; its failure is logged, since
        // a handler installed with the program may still bring the callback back.
        std::function<void()> registerHandler;
        TaskSleeper* sleeper = &SystemTaskSleeper::shared();
    };

    // The factory the sign-in makes its sessions with.
    static WebAuthenticationSessionFactory factory(Options options);
    // The application's: the desktop's browser (Qt), the user's runtime folder, the handler
    // entry in the user's applications folder.
    static WebAuthenticationSessionFactory applicationFactory(Executor mainExecutor);

    BrowserAuthenticationSession(Options options, boost::urls::url address, Completion completion);
    ~BrowserAuthenticationSession() override;

    bool start() override;
    void cancel() override;

private:
    // Reports the outcome once, and stops listening and waiting.
    void complete(std::optional<std::string> callbackURL, std::optional<Error> error);
    void stop();

    Options options_;
    boost::urls::url address_;
    Completion completion_;
    std::unique_ptr<SignInCallbackListener> listener_;
    std::shared_ptr<CancellableTask> timeoutTask_;
    bool started_ = false;
    bool completed_ = false;
    const Log log_{logsubsystem::host, "cloud"};
};

}  // namespace velto::host
