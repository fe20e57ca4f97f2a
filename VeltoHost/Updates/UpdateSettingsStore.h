#pragma once

#include <optional>
#include <string>

#include <QString>

namespace velto::host {

// The update layer's own user settings: whether it checks by itself, and the version the user
// chose to skip. Main thread.
class UpdateSettingsStore {
public:
    virtual ~UpdateSettingsStore() = default;
    virtual std::optional<bool> automaticChecks() const = 0;
    virtual void setAutomaticChecks(bool enabled) = 0;
    virtual std::optional<std::string> skippedVersion() const = 0;
    virtual void setSkippedVersion(const std::string& version) = 0;
};

class InMemoryUpdateSettingsStore final : public UpdateSettingsStore {
public:
    std::optional<bool> automaticChecks() const override { return automaticChecks_; }
    void setAutomaticChecks(bool enabled) override { automaticChecks_ = enabled; }
    std::optional<std::string> skippedVersion() const override { return skippedVersion_; }
    void setSkippedVersion(const std::string& version) override { skippedVersion_ = version; }

private:
    std::optional<bool> automaticChecks_;
    std::optional<std::string> skippedVersion_;
};

// In the host's settings file, under "VeltoUpdateAutomaticChecks" and "VeltoUpdateSkippedVersion".
class HostSettingsUpdateSettingsStore final : public UpdateSettingsStore {
public:
    static constexpr const char* automaticChecksKey = "VeltoUpdateAutomaticChecks";
    static constexpr const char* skippedVersionKey = "VeltoUpdateSkippedVersion";

    // The standard settings file, or `file` (tests).
    HostSettingsUpdateSettingsStore();
    explicit HostSettingsUpdateSettingsStore(QString file) : file_(std::move(file)) {}

    std::optional<bool> automaticChecks() const override;
    void setAutomaticChecks(bool enabled) override;
    std::optional<std::string> skippedVersion() const override;
    void setSkippedVersion(const std::string& version) override;

private:
    QString file_;
};

}  // namespace velto::host
