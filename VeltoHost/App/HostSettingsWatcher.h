#pragma once

#include <functional>
#include <memory>

#include <QString>

class QFileSystemWatcher;

namespace velto::host {

// Tells the main thread when the user's settings file changed on disk: there is no settings
// window yet, so an edited file is how the host user changes a switch while the host runs.
// Settings are written by replacing the file, so the folder is watched too. Main thread.
class HostSettingsWatcher {
public:
    HostSettingsWatcher(QString file, std::function<void()> changed);
    ~HostSettingsWatcher();
    HostSettingsWatcher(const HostSettingsWatcher&) = delete;
    HostSettingsWatcher& operator=(const HostSettingsWatcher&) = delete;

private:
    void check();

    QString file_;
    std::function<void()> changed_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    // What the file looked like when last seen: a change of either counts.
    qint64 size_ = -1;
    qint64 modified_ = -1;
};

}  // namespace velto::host
