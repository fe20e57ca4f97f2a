/*
 * Reads each package handed to it into memory, records its path and bytes, then succeeds or throws
 * as failWith last set.
 */
#include "VeltoHost/Updates/SoftwareInstaller.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velto::host {

void RecordingSoftwareInstaller::failWith(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

std::vector<RecordingSoftwareInstaller::HandOff> RecordingSoftwareInstaller::handOffs() const {
    std::lock_guard lock(mutex_);
    return handOffs_;
}

boost::asio::awaitable<void> RecordingSoftwareInstaller::install(std::filesystem::path package) {
    std::ifstream in(package, std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> failure;
    {
        // The hand-off is recorded even when the installation is set to fail. The failure text is
        // copied under the lock and thrown after its release.
        std::lock_guard lock(mutex_);
        handOffs_.push_back({package, std::move(content)});
        failure = failure_;
    }
    if (failure) throw std::runtime_error(*failure);
    co_return;
}

}  // namespace velto::host
