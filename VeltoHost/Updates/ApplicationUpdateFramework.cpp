/*
 * Builds the parts of the update layer but puts off making them until a controller is asked for.
 * The returned framework holds an executor and a factory; each call of the factory fills fresh
 * dependencies with a new installer, user driver and settings store, adds the same transport and
 * executor, and hands them to HostUpdateController.
 */
#include "VeltoHost/Updates/ApplicationUpdateFramework.h"

#include <cstdlib>

#include "VeltoCore/Support/BuildSettings.h"
#include "VeltoHost/Updates/UpdateSettingsStore.h"

namespace velto::host {
namespace {

std::filesystem::path downloadFolder() {
    // Only an absolute path counts, since a relative one would depend on the working directory.
    // With /var/c the packages go to /var/c/VeltoHost/Updates; with a value of "c" and
    // HOME=/home/x they go to /home/x/.cache/VeltoHost/Updates.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        return std::filesystem::path(cache) / "VeltoHost" / "Updates";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".cache" / "VeltoHost" / "Updates";
}

}  // namespace

HostUpdater::Framework applicationUpdateFramework(boost::asio::any_io_executor mainExecutor,
                                                  std::shared_ptr<HTTPTransport> transport,
                                                  UpdatePlatformParts platform,
                                                  std::function<bool()> relaunch) {
    HostUpdater::Framework framework;
    framework.mainExecutor = mainExecutor;
    // Everything is captured by value, because the factory outlives this call.
    framework.makeController = [mainExecutor, transport, platform, relaunch](
                                   const HostUpdateConfiguration& configuration, UpdaterDelegate& delegate) {
        HostUpdateController::Dependencies d;
        d.configuration = configuration;
        d.currentVersion = UpdateVersion::parse(buildsettings::hostVersion).value_or(UpdateVersion{});
        d.transport = transport;
        d.installer = platform.makeInstaller();
        d.userDriver = platform.makeUserDriver();
        d.settings = std::make_shared<HostSettingsUpdateSettingsStore>();
        d.downloadFolder = downloadFolder();
        d.mainExecutor = mainExecutor;
        d.relaunch = relaunch;
        return HostUpdateController::make(std::move(d), &delegate);
    };
    return framework;
}

}  // namespace velto::host
