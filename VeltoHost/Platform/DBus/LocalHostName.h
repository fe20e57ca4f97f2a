#pragma once

#include <string>

#include "VeltoHost/Platform/DBus/DBusConnection.h"

namespace velto::host {

// This computer's name as its owner set it: hostnamed's pretty host name, else the host name
// of the kernel, else "Computer".
std::string localHostName(const DBusBus& systemBus = DBusBus::system());

}  // namespace velto::host
