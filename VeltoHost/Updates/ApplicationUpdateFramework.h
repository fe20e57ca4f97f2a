#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/Updates/HostUpdater.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"
#include "VeltoHost/Updates/UpdateUserDriver.h"

namespace velto {
class HTTPTransport;
}

namespace velto::host {

// The system's parts of the update layer, made when the layer starts (a build without update
// settings makes none).
struct UpdatePlatformParts {
    std::function<std::shared_ptr<SoftwareInstaller>()> makeInstaller;
    std::function<std::shared_ptr<UpdateUserDriver>()> makeUserDriver;
};

// The update layer of the running host: the feed and packages over `transport`, the
// questions and packages handed to the `platform` parts, settings in the host's settings file,
// packages waiting in $XDG_CACHE_HOME/VeltoHost/Updates. `relaunch`, when given, ends the host
// in order and starts the installed version.
HostUpdater::Framework applicationUpdateFramework(boost::asio::any_io_executor mainExecutor,
                                                  std::shared_ptr<HTTPTransport> transport,
                                                  UpdatePlatformParts platform,
                                                  std::function<bool()> relaunch = {});

}  // namespace velto::host
