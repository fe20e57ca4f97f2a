#pragma once

#include <memory>
#include <string>

#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"

namespace velto::host {

// Hands a verified package to PackageKit on the system bus (a transaction's InstallFiles). The
// system asks the user for whatever permission installing needs; the host runs nothing of the
// package itself. The transaction runs on a thread of its own, so the main thread never waits;
// cancelling the installation cancels the transaction (and any question the system asks for it).
class PackageKitSoftwareInstaller final : public SoftwareInstaller {
public:
    explicit PackageKitSoftwareInstaller(DBusBus systemBus = DBusBus::system()) : bus_(std::move(systemBus)) {}

    boost::asio::awaitable<void> install(std::filesystem::path package) override;

    // Lets another thread stop a transaction: before it starts, or by PackageKit's Cancel.
    class Cancellation;

    // The whole transaction, blocking; empty when the package was installed, else why not. A
    // PackageKit that leaves the bus before the transaction finished fails it.
    static std::string installBlocking(const DBusBus& systemBus, const std::string& package,
                                       const std::shared_ptr<Cancellation>& cancellation = nullptr);

private:
    DBusBus bus_;
};

}  // namespace velto::host
