#pragma once

#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/Qualification/HostQualificationCommands.h"
#include "VeltoHost/Qualification/HostQualificationFixture.h"
#include "VeltoHost/Qualification/HostQualificationTelemetry.h"

namespace velto::host {

// What a qualification run adds to the host: the command channel, the fixture window and the
// telemetry of the run, all over one folder. It exists only when the environment names that
// folder (QualificationFolder::environmentVariable); otherwise the host has no command channel.
// Main thread.
class HostQualificationHarness {
public:
    // None when the switch is off or the folder is refused (then said in the log).
    static std::unique_ptr<HostQualificationHarness> startIfEnabled(
        std::map<HostQualificationCommands::Command, HostQualificationCommands::Handler> handlers,
        boost::asio::any_io_executor mainExecutor);
    ~HostQualificationHarness();

    HostQualificationCommands& commands() { return *commands_; }
    HostQualificationFixture& fixture() { return fixture_; }
    HostQualificationTelemetry& telemetry() { return telemetry_; }

private:
    HostQualificationHarness(std::shared_ptr<QualificationFolder> folder,
                             std::map<HostQualificationCommands::Command, HostQualificationCommands::Handler> handlers,
                             boost::asio::any_io_executor mainExecutor);

    std::shared_ptr<QualificationFolder> folder_;
    HostQualificationTelemetry telemetry_;
    HostQualificationFixture fixture_;
    std::shared_ptr<HostQualificationCommands> commands_;
};

}  // namespace velto::host
