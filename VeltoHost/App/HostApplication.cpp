// The process's life: the test application, and the host application from its start to the
// end of the ordered shut-down, bounded by a watchdog that no hung thread can hold up.
#include "VeltoHost/App/HostApplication.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QEvent>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "VeltoCore/LAN/LANListener.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/App/HostAppModel.h"
#include "VeltoHost/App/HostSettingsWatcher.h"
#include "VeltoHost/App/MainExecutor.h"
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"
#include "VeltoHost/Platform/X11/X11Display.h"
#include "VeltoHost/Qualification/HostQualificationHarness.h"
#include "VeltoHost/Settings/HostSettingsFile.h"
#include "VeltoHost/UI/HostAppModelUIBinding.h"
#include "VeltoHost/UI/HostUserInterface.h"
#include "VeltoTransport/Peer/WebRTCEngine.h"

namespace velto::host {

namespace asio = boost::asio;

namespace {

const Log appLog(logsubsystem::host, "app");

// How long past the shut-down's own deadline the process may take to end: what hangs past
// that (a thread stuck in a system call, a blocked main thread) is left behind.
constexpr auto exitGrace = std::chrono::seconds(2);
// How long the last attempt to put the screens' gamma back may take.
constexpr auto lastRestoreWait = std::chrono::seconds(1);

// Ends the process once the shut-down has run out of time, whatever still runs.
class ExitWatchdog {
public:
    explicit ExitWatchdog(bool restoresCurtain) : restoresCurtain_(restoresCurtain) {}
    ~ExitWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

    // From the start of the shut-down; once is enough.
    void arm(std::chrono::nanoseconds within) {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() || done_) return;
        thread_ = std::thread([this, within] {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, within, [this] { return done_; })) return;
            lock.unlock();
            appLog.fault("the shut-down is stuck; ending the process");
            if (restoresCurtain_) {
                // The X server itself may be what hangs: the guardian process restores the
                // gamma once it answers again.
                std::thread([] { RandRGammaCurtain::restoreSavedRamps(); }).detach();
                std::this_thread::sleep_for(lastRestoreWait);
            }
            std::_Exit(EXIT_SUCCESS);
        });
    }

private:
    const bool restoresCurtain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// The application delegate: launching, and every termination request turned into the one
// ordered shut-down, after which the event loop ends.
class HostAppDelegate {
public:
    HostAppDelegate(asio::any_io_executor main, std::shared_ptr<HostAppModel> model, ExitWatchdog& watchdog)
        : main_(std::move(main)), model_(std::move(model)), watchdog_(watchdog) {}

    void applicationDidFinishLaunching() { model_->applicationDidFinishLaunching(); }

    // Main thread. Later requests join the first.
    void applicationShouldTerminate() {
        if (terminating_) return;
        terminating_ = true;
        watchdog_.arm(HostAppModel::shutdownDeadline + exitGrace);
        auto model = model_;
        asio::co_spawn(
            main_,
            [model, this]() -> asio::awaitable<void> {
                auto shutdown = model->shutdown();
                inTime_ = co_await std::move(shutdown);
                QCoreApplication::exit(EXIT_SUCCESS);
            },
            asio::detached);
    }

    // Whether the shut-down finished before its deadline.
    bool finishedInTime() const { return inTime_; }

    // Qt's own requests to quit (the session manager's at logout, among others) are asked,
    // not ordered: they start the shut-down instead.
    class QuitFilter final : public QObject {
    public:
        explicit QuitFilter(HostAppDelegate& delegate) : delegate_(delegate) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() != QEvent::Quit || watched != QCoreApplication::instance()) return false;
            event->ignore();
            delegate_.applicationShouldTerminate();
            return true;
        }

    private:
        HostAppDelegate& delegate_;
    };

private:
    asio::any_io_executor main_;
    std::shared_ptr<HostAppModel> model_;
    ExitWatchdog& watchdog_;
    bool terminating_ = false;
    bool inTime_ = true;
};

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Whether a Wayland compositor listens where Qt's Wayland platform would look for it.
bool waylandDisplayAnswers() {
    std::string name = environmentValue("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    std::string path = name;
    if (name.front() != '/') {
        std::string runtime = environmentValue("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

bool x11DisplayAnswers() { return !environmentValue("DISPLAY").empty() && X11Display::forThisThread() != nullptr; }

// The windows go through the desktop's own window system: on Wayland natively (Qt would
// otherwise use Xwayland, which a Wayland desktop may not run), with Xwayland as the fallback;
// on X11 through X11. A choice made in QT_QPA_PLATFORM stays. Answers the platforms Qt tries.
std::string chooseWindowPlatform() {
    std::string chosen = environmentValue("QT_QPA_PLATFORM");
    if (!chosen.empty()) return chosen;
    chosen = environmentValue("WAYLAND_DISPLAY").empty() ? "xcb" : "wayland;xcb";
    setenv("QT_QPA_PLATFORM", chosen.c_str(), 1);
    return chosen;
}

// Whether one of the platforms can show windows: Qt ends the process when none can.
bool windowPlatformAnswers(const std::string& platforms) {
    std::size_t start = 0;
    while (start <= platforms.size()) {
        std::size_t end = platforms.find(';', start);
        if (end == std::string::npos) end = platforms.size();
        std::string platform = platforms.substr(start, end - start);
        platform = platform.substr(0, platform.find(':'));  // arguments of the platform
        if (platform.rfind("wayland", 0) == 0) {
            if (waylandDisplayAnswers()) return true;
        } else if (platform == "xcb") {
            if (x11DisplayAnswers()) return true;
        } else if (!platform.empty()) {
            return true;  // offscreen and the like need no display
        }
        start = end + 1;
    }
    return false;
}

// From the model's making to the end of the event loop; gives the exit status. What is made
// here is gone on return: the windows first, then the model with every part of it.
int runApplication(QApplication& application, asio::any_io_executor main, asio::any_io_executor sessions,
                              DesktopPlatform desktop, ExitWatchdog& watchdog, bool& relaunch) {
    auto model = HostAppModel::makeApplication({main, std::move(sessions), std::move(desktop)});
    HostAppDelegate delegate(main, model, watchdog);
    model->setQuitHandler([&delegate] { delegate.applicationShouldTerminate(); });

    // The settings file edited by hand: the curtain switch follows it.
    HostSettingsWatcher settingsWatcher(hostSettingsFileName(), [model] { model->settingsFileChanged(); });

    // Every way out goes through the same shut-down: signals, the session's logout, Quit. The
    // signals are watched on a thread of their own, which arms the watchdog at once: the main
    // thread may be what hangs.
    asio::io_context signalContext;
    asio::signal_set endSignals(signalContext, SIGINT, SIGTERM, SIGHUP);
    endSignals.async_wait([main, &delegate, &watchdog](const boost::system::error_code& error, int) {
        if (error) return;
        watchdog.arm(HostAppModel::shutdownDeadline + exitGrace);
        asio::post(main, [&delegate] { delegate.applicationShouldTerminate(); });
    });
    std::thread signalThread([&signalContext] { signalContext.run(); });
    HostAppDelegate::QuitFilter quitFilter(delegate);
    application.installEventFilter(&quitFilter);

    // Only a qualification run, which names its folder in the environment, gets a command
    // channel and the fixture window.
    auto qualification = HostQualificationHarness::startIfEnabled(
        {{HostQualificationCommands::Command::stopLANListener,
          [service = model->service()]() -> asio::awaitable<bool> {
              auto listener = service ? service->listener() : nullptr;
              if (!listener) co_return false;
              co_await listener->stop();
              co_return true;
          }}},
        main);

    int status = EXIT_SUCCESS;
    {
        // The tray and the windows: they read the model and call it, nothing more.
        HostAppModelUIBinding uiModel(model, main);
        HostUserInterface userInterface(uiModel);
        model->setSetupWindowPresenter([&userInterface] { userInterface.showSetupWindow(); });
        model->setNoticesWindowPresenter([&userInterface] { userInterface.showNoticesWindow(); });
        userInterface.start();
        appLog.info("windows shown through Qt's " + QGuiApplication::platformName().toStdString() + " platform");

        asio::post(main, [&delegate] { delegate.applicationDidFinishLaunching(); });
        status = QApplication::exec();
        relaunch = model->relaunchRequested();
        endSignals.cancel();
        signalContext.stop();
        signalThread.join();
        if (!delegate.finishedInTime()) {
            // Something still runs; taking it apart or joining it could wait forever. Everything
            // the user must get back (gamma, inhibitors) was released when the deadline passed.
            appLog.error("ending with work still running");
            std::fflush(nullptr);
            std::_Exit(status);
        }
        model->setSetupWindowPresenter({});
        model->setNoticesWindowPresenter({});
    }
    qualification.reset();
    application.removeEventFilter(&quitFilter);
    model->setQuitHandler({});
    return status;
}

// The program as this process was started: an update replaces the file at this path, and the
// relaunch after it starts the new file with the same arguments.
struct ProgramStart {
    std::string path;
    std::vector<std::string> arguments;
};

// Read before anything is installed: afterwards the link names the replaced file as deleted.
ProgramStart programStart(int argc, char** argv) {
    ProgramStart start;
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) start.path = path.string();
    for (int i = 0; i < argc; ++i) start.arguments.emplace_back(argv[i]);
    return start;
}

// Returns only when the program could not be started.
void startInstalledProgram(const ProgramStart& start) {
    if (start.path.empty()) {
        appLog.error("the installed version cannot be started: this program's path is unknown");
        return;
    }
    std::vector<char*> arguments;
    for (const auto& argument : start.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    appLog.notice("starting the installed version");
    std::fflush(nullptr);
    ::execv(start.path.c_str(), arguments.data());
    appLog.error("the installed version could not be started: " + std::string(std::strerror(errno)));
}

}  // namespace

bool isRunningUnderTests() {
    static const bool underTests = std::getenv("XCTestConfigurationFilePath") != nullptr;
    return underTests;
}

int runTestHostApplication(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    asio::io_context signalContext;
    asio::signal_set endSignals(signalContext, SIGINT, SIGTERM, SIGHUP);
    endSignals.async_wait([&application](const boost::system::error_code& error, int) {
        if (error) return;
        QMetaObject::invokeMethod(&application, [] { QCoreApplication::exit(EXIT_SUCCESS); }, Qt::QueuedConnection);
    });
    std::thread signalThread([&signalContext] { signalContext.run(); });
    int status = QCoreApplication::exec();
    endSignals.cancel();
    signalContext.stop();
    signalThread.join();
    return status;
}

int runHostApplication(int argc, char** argv) {
    auto program = programStart(argc, argv);
    // The desktop decides what captures, injects and reads the clipboard. Where only part of
    // the screen could be shared, the host refuses to run rather than stream a partial picture;
    // but with no display answering at all, that is what the user must hear first.
    auto desktop = DesktopPlatform::make();
    if (desktop.kind == DesktopKind::x11) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            std::fputs("morrowglint-host: no X display: DISPLAY is not set. Start it from your desktop session, or set "
                       "DISPLAY to the X server to share.\n",
                       stderr);
            return EXIT_FAILURE;
        }
    }
    auto windowPlatform = chooseWindowPlatform();
    if (!windowPlatformAnswers(windowPlatform)) {
        std::fprintf(stderr,
                     "morrowglint-host: no display answers, so the host has nowhere to show its windows "
                     "(WAYLAND_DISPLAY \"%s\", DISPLAY \"%s\"). Start it from a terminal in your desktop "
                     "session.\n",
                     environmentValue("WAYLAND_DISPLAY").c_str(), environmentValue("DISPLAY").c_str());
        return EXIT_FAILURE;
    }
    if (auto refusal = desktop.refusal()) {
        std::fprintf(stderr, "morrowglint-host: %s\n", refusal->c_str());
        return EXIT_FAILURE;
    }
    // A curtain of an earlier run that died with it may have left the screens black.
    if (desktop.kind == DesktopKind::x11) RandRGammaCurtain::restoreSavedRamps();
    bool restoresCurtain = desktop.kind == DesktopKind::x11;

    int status = EXIT_SUCCESS;
    bool relaunch = false;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setApplicationName("Morrowglint Host");
        // Armed when the shut-down starts, it also bounds the ordered end below.
        ExitWatchdog watchdog(restoresCurtain);
        {
            MainExecutor::Context mainContext;
            // Sessions, peers, the listener, capture and the signal watch run here.
            asio::thread_pool sessionPool(4);
            status = runApplication(application, mainContext.executor(), sessionPool.get_executor(),
                                    std::move(desktop), watchdog, relaunch);
            // Work still queued for the pool or the main thread is dropped with them.
            sessionPool.stop();
            sessionPool.join();
        }
        // Every peer has gone with its session: the engine's threads end before the process does.
        if (!transport::closeWebRTCEngine()) {
            // Its threads would run on through the static destructors.
            appLog.error("a peer outlived its session; ending without the static destructors");
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    // After an update: everything has ended in order, the windows and the display connection
    // too; the installed program takes this process's place.
    if (relaunch) startInstalledProgram(program);
    return status;
}

}  // namespace velto::host
