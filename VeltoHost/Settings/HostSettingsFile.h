#pragma once

#include <QSettings>
#include <QString>

namespace velto::host {

// The user's settings, one INI file for every setting of the host:
// $XDG_CONFIG_HOME/Morrowglint/Morrowglint.ini.
inline constexpr const char* hostSettingsOrganization = "Morrowglint";
inline constexpr const char* hostSettingsApplication = "Morrowglint";

inline QString hostSettingsFileName() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, hostSettingsOrganization, hostSettingsApplication)
        .fileName();
}

}  // namespace velto::host
