#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "VeltoHost/Updates/HostUpdater.h"

namespace velto {
class HTTPTransport;
}

namespace velto::host {

// The update layer of the running host: the feed and packages over `transport`, the
// questions in Qt windows, packages handed to PackageKit, settings in the host's settings file,
// packages waiting in $XDG_CACHE_HOME/VeltoHost/Updates. `relaunch`, when given, ends the host
// in order and starts the installed version.
HostUpdater::Framework applicationUpdateFramework(boost::asio::any_io_executor mainExecutor,
                                                  std::shared_ptr<HTTPTransport> transport,
                                                  std::function<void()> relaunch = {});

}  // namespace velto::host
