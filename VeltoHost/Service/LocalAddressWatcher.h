#pragma once
// Follows this computer's addresses on its local networks: the kernel tells of every address
// added or removed and every link going up or down (rtnetlink), and the watcher reads the
// addresses a device can connect to again, telling its owner only when that list changed. The
// menu and the setup window show them, and a window left open must not keep an old address.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace velto::host {

class LocalAddressWatcher {
public:
    using Changed = std::function<void(const std::vector<std::string>& addresses)>;

    // Watches the network namespace of the calling thread. `changed` runs on `executor` with the
    // new list (`localNetworkAddresses()`). Where the kernel cannot be asked, nothing is told.
    LocalAddressWatcher(boost::asio::any_io_executor executor, Changed changed);
    // Stops at once: `changed` is not called after it returns (call on the executor's thread).
    ~LocalAddressWatcher();
    LocalAddressWatcher(const LocalAddressWatcher&) = delete;
    LocalAddressWatcher& operator=(const LocalAddressWatcher&) = delete;

    bool watching() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velto::host
