#pragma once

#include <QString>

#include "VeltoHost/Settings/HostLANPortStoring.h"
#include "VeltoHost/Settings/HostSettingsFile.h"

namespace velto::host {

// Keeps the local-network port in the user setting "preferredLANListeningPort". Main thread.
class HostLANPortPreference final : public HostLANPortStoring {
public:
    static constexpr const char* key = "preferredLANListeningPort";

    // The standard settings file, or `file` (tests).
    HostLANPortPreference();
    explicit HostLANPortPreference(QString file) : file_(std::move(file)) {}

    // The INI file keeps every value as text: a whole decimal number counts as an integer,
    // anything else (a fraction, words) as no port.
    std::optional<std::int64_t> preferredPort() const override;
    void setPreferredPort(std::uint16_t port) override;

private:
    QString file_;
};

}  // namespace velto::host
