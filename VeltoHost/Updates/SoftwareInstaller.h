#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Support/Bytes.h"

namespace velto::host {

// The system's software installer, to which a verified update package is handed. The host
// never runs what it downloaded: installing (and any question to the user that it needs) is the
// installer's business. Main thread.
class SoftwareInstaller {
public:
    virtual ~SoftwareInstaller() = default;
    // Installs the package at `package`; throws when the installer refused or failed.
    virtual boost::asio::awaitable<void> install(std::filesystem::path package) = 0;
};

// Keeps every package handed to it, with the bytes it held at that moment, and answers as told.
class RecordingSoftwareInstaller final : public SoftwareInstaller {
public:
    struct HandOff {
        std::filesystem::path path;
        Bytes content;
    };

    // None: installations succeed; otherwise they fail with this text.
    void failWith(std::optional<std::string> failure);
    std::vector<HandOff> handOffs() const;

    boost::asio::awaitable<void> install(std::filesystem::path package) override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::vector<HandOff> handOffs_;
};

}  // namespace velto::host
