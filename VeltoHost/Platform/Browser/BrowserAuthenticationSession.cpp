/*
 * Runs one browser sign-in through to a single outcome. start() opens the callback listener,
 * registers the scheme handler, opens the browser and starts the time-out; the delivered callback,
 * the time-out and cancel() then meet in complete(), which lets only the first through. A session
 * must be owned by a shared_ptr, because start() calls shared_from_this().
 */
#include "VeltoHost/Platform/Browser/BrowserAuthenticationSession.h"

#include <exception>
#include <utility>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "VeltoHost/Platform/Browser/XDGSchemeHandler.h"

namespace velto::host {

WebAuthenticationSessionFactory BrowserAuthenticationSession::factory(Options options) {
    return [options](const boost::urls::url& address, const std::string&, Completion completion) {
        return std::make_shared<BrowserAuthenticationSession>(options, address, std::move(completion));
    };
}

WebAuthenticationSessionFactory BrowserAuthenticationSession::applicationFactory(Executor mainExecutor) {
    Options options;
    options.mainExecutor = std::move(mainExecutor);
    options.openBrowser = [](const boost::urls::url& address) {
        // StrictMode keeps Qt from repairing a malformed address.
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(std::string(address.buffer())), QUrl::StrictMode));
    };
    options.registerHandler = [] { XDGSchemeHandler().registerHandler(); };
    return factory(std::move(options));
}

BrowserAuthenticationSession::BrowserAuthenticationSession(Options options, boost::urls::url address,
                                                           Completion completion)
    : options_(std::move(options)), address_(std::move(address)), completion_(std::move(completion)) {}

// Stops listening and waiting without reporting an outcome.
BrowserAuthenticationSession::~BrowserAuthenticationSession() { stop(); }

bool BrowserAuthenticationSession::start() {
    // A failed start counts too, so another try needs a new session.
    if (started_) return false;
    started_ = true;
    // A session that did not start never reports.
    completed_ = true;
    if (!options_.socketFolder) {
        log_.error("Sign-in cannot wait for its callback: there is no runtime folder (XDG_RUNTIME_DIR)");
        return false;
    }
    // The session owns the listener and the time-out task; a strong reference in either would keep
    // it alive in a cycle.
    std::weak_ptr<BrowserAuthenticationSession> weak = shared_from_this();
    try {
        listener_ = SignInCallbackListener::open(options_.mainExecutor, *options_.socketFolder,
                                                 [weak](std::string callbackURL) {
                                                     auto live = weak.lock();
                                                     // False makes the listener answer "refused" to the
                                                     // process that brought the address.
                                                     if (!live || live->completed_) return false;
                                                     live->complete(std::move(callbackURL), std::nullopt);
                                                     return true;
                                                 });
    } catch (const std::exception& error) {
        log_.error(std::string("Sign-in cannot wait for its callback: ") + error.what());
        return false;
    }
    if (options_.registerHandler) {
        try {
            options_.registerHandler();
        } catch (const std::exception& error) {
            log_.error(std::string("The sign-in's address handler could not be registered: ") + error.what());
        }
    }
    // Comes after the listener and the handler, so that even a quick callback finds both in place.
    if (!options_.openBrowser || !options_.openBrowser(address_)) {
        log_.error("Sign-in could not open the browser");
        stop();
        return false;
    }
    // From here on an outcome is reported.
    completed_ = false;
    // Copied out so that the coroutine does not need the session while it sleeps; the sleeper
    // itself must outlive the task.
    auto* sleeper = options_.sleeper;
    timeoutTask_ = CancellableTask::spawn(options_.mainExecutor, [weak, sleeper]() -> boost::asio::awaitable<void> {
        co_await sleeper->sleep(timeout);
        if (auto live = weak.lock()) live->complete(std::nullopt, Error{false, timedOutText});
    });
    return true;
}

void BrowserAuthenticationSession::cancel() {
    // Does nothing before start(), and after a failed start completed_ stops it.
    if (started_) complete(std::nullopt, Error{true, "The sign-in was cancelled."});
}

void BrowserAuthenticationSession::complete(std::optional<std::string> callbackURL, std::optional<Error> error) {
    if (completed_) return;
    completed_ = true;
    stop();
    // Moved out first, and no member is used after the call, so the completion may release the
    // session.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(std::move(callbackURL), std::move(error));
}

void BrowserAuthenticationSession::stop() {
    if (listener_) {
        listener_->close();
        listener_.reset();
    }
    if (timeoutTask_) {
        timeoutTask_->cancel();
        timeoutTask_.reset();
    }
}

}  // namespace velto::host
