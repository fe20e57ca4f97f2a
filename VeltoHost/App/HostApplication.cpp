// The process's life: the test application, and the host application from its start to the
// end of the ordered shut-down, bounded by a watchdog that no hung thread can hold up.
#include "VeltoHost/App/HostApplication.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
#include <boost/asio/thread_pool.hpp>

#include "VeltoCore/LAN/LANListener.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/App/HostAppModel.h"
#include "VeltoHost/App/HostSettingsWatcher.h"
#include "VeltoHost/App/MainExecutor.h"
#include "VeltoHost/Platform/Desktop/DesktopPlatform.h"
#include "VeltoHost/Platform/X11/RandRGammaCurtain.h"
#include "VeltoHost/Platform/X11/X11Connection.h"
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

// The write end of the pipe through which the end signals reach their watch.
int endSignalPipe[2] = {-1, -1};

void noteEndSignal(int signal) {
    int saved = errno;
    auto number = static_cast<unsigned char>(signal);
    // The pipe does not block: when it is full, the signal is one of many already noted.
    [[maybe_unused]] auto written = ::write(endSignalPipe[1], &number, 1);
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP are caught from here to the very end of the process: their default
// action, which ends the process, never comes back, so a second one during the ordered end
// (Ctrl-C twice; SIGTERM then SIGHUP at logout) changes nothing. Once, before the first watch.
void catchEndSignals() {
    if (endSignalPipe[0] >= 0) return;
    if (::pipe2(endSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        appLog.error(std::string("end signals cannot be caught: ") + std::strerror(errno));
        return;
    }
    struct sigaction action {};
    action.sa_handler = noteEndSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// Hands every end signal to `onSignal` on a thread of its own, from its making (signals caught
// earlier included) until `stop()`; later ones are dropped.
class EndSignalWatch {
  public:
    explicit EndSignalWatch(std::function<void(int)> onSignal)
        : onSignal_(std::move(onSignal)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { run(); });
    }
    ~EndSignalWatch() { stop(); }
    EndSignalWatch(const EndSignalWatch&) = delete;
    EndSignalWatch& operator=(const EndSignalWatch&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }

  private:
    void run() {
        for (;;) {
            pollfd waits[2] = {{endSignalPipe[0], POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[1].revents != 0) return;
            unsigned char numbers[64];
            auto count = ::read(endSignalPipe[0], numbers, sizeof numbers);
            for (ssize_t i = 0; i < count; ++i) onSignal_(numbers[i]);
        }
    }

    const std::function<void(int)> onSignal_;
    const int stop_;
    std::thread thread_;
};

// Ends the process once the shut-down has run out of time, whatever still runs, with a failure
// status and the step that was stuck in the log: whatever supervises the host must see it.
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
            auto step = step_;
            lock.unlock();
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(within).count();
            appLog.fault("the shut-down is stuck " + step + " after " + std::to_string(seconds) +
                         " s; ending the process with status " + std::to_string(stuckStatus));
            if (restoresCurtain_) {
                // The X server itself may be what hangs: the guardian process restores the
                // gamma once it answers again.
                std::thread([] { RandRGammaCurtain::restoreSavedRamps(); }).detach();
                std::this_thread::sleep_for(lastRestoreWait);
            }
            std::fflush(nullptr);
            std::_Exit(stuckStatus);
        });
    }

    // What the end does now, for the log line of a stuck end ("while ...").
    void noteStep(std::string step) {
        std::lock_guard lock(mutex_);
        step_ = std::move(step);
    }

    static constexpr int stuckStatus = EXIT_FAILURE;

  private:
    const bool restoresCurtain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::string step_ = "while the sessions, the cloud link and the listener stop";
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
    // thread may be what hangs. Later ones only find the shut-down under way.
    EndSignalWatch endSignals([main, &delegate, &watchdog](int) {
        watchdog.arm(HostAppModel::shutdownDeadline + exitGrace);
        asio::post(main, [&delegate] { delegate.applicationShouldTerminate(); });
    });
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
        endSignals.stop();
        watchdog.noteStep("while the windows and the host's parts are taken apart");
        if (!delegate.finishedInTime()) {
            // Something still runs; taking it apart or joining it could wait forever. Everything
            // the user must get back (gamma, inhibitors) was released when the deadline passed.
            appLog.error("the shut-down did not finish within " +
                         std::to_string(HostAppModel::shutdownDeadline.count()) +
                         " s; ending with work still running, with status " +
                         std::to_string(ExitWatchdog::stuckStatus));
            std::fflush(nullptr);
            std::_Exit(ExitWatchdog::stuckStatus);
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
    catchEndSignals();
    EndSignalWatch endSignals([&application](int) {
        QMetaObject::invokeMethod(&application, [] { QCoreApplication::exit(EXIT_SUCCESS); }, Qt::QueuedConnection);
    });
    int status = QCoreApplication::exec();
    endSignals.stop();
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

    catchEndSignals();
    int status = EXIT_SUCCESS;
    bool relaunch = false;
    {
        QApplication application(argc, argv);
        // Qt's xcb plugin has just put its own X handlers in place: the loss of a display of the
        // host's goes to the host again, Qt's own still to Qt.
        if (desktop.kind == DesktopKind::x11) X11Connection::installErrorHandlers();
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
            watchdog.noteStep("while the session threads stop");
            sessionPool.stop();
            sessionPool.join();
            // Work still queued for the main thread may hold what was made on the pool (a
            // session's strands, a request's timer): it goes first, while the pool's services
            // exist. The pool's own queued work goes with the pool, and what it posts to the
            // main thread from then on is dropped at once.
            mainContext.close();
        }
        // Every peer has gone with its session: the engine's threads end before the process does.
        watchdog.noteStep("while the WebRTC engine closes");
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
