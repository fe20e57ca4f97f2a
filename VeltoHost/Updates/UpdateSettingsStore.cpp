/*
 * Keeps the update settings in an INI file through QSettings. Each call opens its own QSettings on
 * file_, so the store holds no copy of a value, and a write is flushed at the latest when that
 * object is destroyed.
 */
#include "VeltoHost/Updates/UpdateSettingsStore.h"

#include <QSettings>

#include "VeltoHost/Settings/HostSettingsFile.h"

namespace velto::host {

HostSettingsUpdateSettingsStore::HostSettingsUpdateSettingsStore() : file_(hostSettingsFileName()) {}

std::optional<bool> HostSettingsUpdateSettingsStore::automaticChecks() const {
    QSettings settings(file_, QSettings::IniFormat);
    auto value = settings.value(automaticChecksKey);
    if (!value.isValid()) return std::nullopt;
    // INI files hold text, so a saved bool reads back as "true" or "false". Other text, such as
    // "yes", counts as not set, leaving the default to the caller.
    auto text = value.toString();
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

void HostSettingsUpdateSettingsStore::setAutomaticChecks(bool enabled) {
    QSettings settings(file_, QSettings::IniFormat);
    settings.setValue(automaticChecksKey, enabled);
}

std::optional<std::string> HostSettingsUpdateSettingsStore::skippedVersion() const {
    QSettings settings(file_, QSettings::IniFormat);
    auto value = settings.value(skippedVersionKey);
    if (!value.isValid()) return std::nullopt;
    return value.toString().toStdString();
}

void HostSettingsUpdateSettingsStore::setSkippedVersion(const std::string& version) {
    QSettings settings(file_, QSettings::IniFormat);
    settings.setValue(skippedVersionKey, QString::fromStdString(version));
}

}  // namespace velto::host
