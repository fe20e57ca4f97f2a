/*
 * Turns Qt's file and folder signals into a single callback, made only when the file's size or
 * modification time differs from the pair seen last.
 */
#include "VeltoHost/App/HostSettingsWatcher.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>

namespace velto::host {

HostSettingsWatcher::HostSettingsWatcher(QString file, std::function<void()> changed)
    : file_(std::move(file)), changed_(std::move(changed)), watcher_(std::make_unique<QFileSystemWatcher>()) {
    QFileInfo info(file_);
    // The folder has to exist before the watcher can take its path.
    QDir().mkpath(info.absolutePath());
    watcher_->addPath(info.absolutePath());
    if (info.exists()) {
        watcher_->addPath(file_);
        size_ = info.size();
        modified_ = info.lastModified().toMSecsSinceEpoch();
    }
    QObject::connect(watcher_.get(), &QFileSystemWatcher::fileChanged, [this](const QString&) { check(); });
    QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, [this](const QString&) { check(); });
}

HostSettingsWatcher::~HostSettingsWatcher() = default;

void HostSettingsWatcher::check() {
    QFileInfo info(file_);
    info.refresh();
    // A replaced file is a new inode: watch it again.
    if (info.exists() && !watcher_->files().contains(file_)) watcher_->addPath(file_);
    qint64 size = info.exists() ? info.size() : -1;
    qint64 modified = info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1;
    // One save can raise both signals, and other files in the folder raise one too. Deleting a
    // 120-byte file moves size from 120 to -1 and reports once; the next signal finds -1 again.
    if (size == size_ && modified == modified_) return;
    size_ = size;
    modified_ = modified;
    changed_();
}

}  // namespace velto::host
