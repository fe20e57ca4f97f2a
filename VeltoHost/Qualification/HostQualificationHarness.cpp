/*
 * Brings up the qualification tools when the environment names a usable folder, and takes them
 * down again. The constructor starts a telemetry run, shows the fixture with its input reported as
 * telemetry, and starts command polling last. The destructor stops polling before it closes the
 * window.
 */
#include "VeltoHost/Qualification/HostQualificationHarness.h"

#include <QGuiApplication>
#include <QScreen>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/HostLogs.h"

namespace velto::host {
namespace {

constexpr int fixtureSide = 240;

}  // namespace

std::unique_ptr<HostQualificationHarness> HostQualificationHarness::startIfEnabled(
    std::map<HostQualificationCommands::Command, HostQualificationCommands::Handler> handlers,
    boost::asio::any_io_executor mainExecutor) {
    std::shared_ptr<QualificationFolder> folder = QualificationFolder::fromEnvironment();
    if (!folder) return nullptr;
    return std::unique_ptr<HostQualificationHarness>(
        new HostQualificationHarness(std::move(folder), std::move(handlers), std::move(mainExecutor)));
}

// folder_ is declared before telemetry_ and commands_, so it is already set when their
// initialisers use it.
HostQualificationHarness::HostQualificationHarness(
    std::shared_ptr<QualificationFolder> folder,
    std::map<HostQualificationCommands::Command, HostQualificationCommands::Handler> handlers,
    boost::asio::any_io_executor mainExecutor)
    : folder_(std::move(folder)),
      telemetry_(*folder_),
      commands_(HostQualificationCommands::make(folder_, std::move(handlers), std::move(mainExecutor))) {
    // record() writes nothing until a run exists, so this has to come before the first event.
    telemetry_.beginRun();
    telemetry_.record("run_started");
    // The fixture sits in the top left corner of the primary screen, where a run expects it.
    QRect geometry(0, 0, fixtureSide, fixtureSide);
    // On a desktop with several screens the primary one may start elsewhere: at (1920, 0) the
    // square covers x from 1920 to 2159.
    if (auto screen = QGuiApplication::primaryScreen()) geometry.moveTopLeft(screen->geometry().topLeft());
    fixture_.show(geometry);
    if (auto view = fixture_.view()) {
        view->onControl = [this, view] {
            telemetry_.record("fixture_input", {{"tick", view->tick}, {"controls", view->controls}});
        };
    }
    commands_->start();
    qualificationLog.notice("Qualification harness on, folder " + folder_->path());
}

HostQualificationHarness::~HostQualificationHarness() {
    commands_->stop();
    fixture_.close();
}

}  // namespace velto::host
