/*
 * Reads and writes one port value in an INI file, opening the settings anew on each call so that
 * no value is cached here. Reading filters the text by character first and converts it afterwards.
 */
#include "VeltoHost/Settings/HostLANPortPreference.h"

#include <QSettings>

namespace velto::host {

HostLANPortPreference::HostLANPortPreference()
    : file_(hostSettingsFileName()) {}

std::optional<std::int64_t> HostLANPortPreference::preferredPort() const {
    QSettings settings(file_, QSettings::IniFormat);
    auto value = settings.value(key);
    if (!value.isValid()) return std::nullopt;
    auto text = value.toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        auto c = text[i];
        // A sign counts only in front of something: "-5" gives -5, while "-" and "22.5" give no
        // port.
        bool sign = i == 0 && (c == '-' || c == '+') && text.size() > 1;
        if (!sign && !c.isDigit()) return std::nullopt;
    }
    bool ok = false;
    auto port = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return port;
}

void HostLANPortPreference::setPreferredPort(std::uint16_t port) {
    QSettings settings(file_, QSettings::IniFormat);
    settings.setValue(key, static_cast<int>(port));
    settings.sync();
}

}  // namespace velto::host
