#pragma once

#include <string>

#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"

namespace velto::host {

// Hands a verified package to PackageKit on the system bus (a transaction's InstallFiles). The
// system asks the user for whatever permission installing needs; the host runs nothing of the
// package itself. The transaction runs on a thread of its own, so the main thread never waits.
class PackageKitSoftwareInstaller final : public SoftwareInstaller {
public:
    explicit PackageKitSoftwareInstaller(DBusBus systemBus = DBusBus::system()) : bus_(std::move(systemBus)) {}

    boost::asio::awaitable<void> install(std::filesystem::path package) override;

    // The whole transaction, blocking; empty when the package was installed, else why not. A
    // PackageKit that leaves the bus before the transaction finished fails it.
    static std::string installBlocking(const DBusBus& systemBus, const std::string& package);

private:
    DBusBus bus_;
};

}  // namespace velto::host
