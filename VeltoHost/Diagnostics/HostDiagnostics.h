#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "VeltoCore/Support/UUID.h"
#include "VeltoCore/Video/VideoPathCheck.h"
#include "VeltoHost/Readiness/HostReadinessSnapshot.h"

namespace velto::host {

// Per live session, the latest video-path verdict and the latest readiness snapshot sent to
// its client, as status lines for the menu. Main thread only; callers elsewhere hop there for
// each call. Every entry update notifies that table's observers; assigning a whole table that
// equals the current one notifies nobody.
class HostDiagnostics {
public:
    using VideoPathTable = std::map<UUID, VideoPathVerdict>;
    using ReadinessTable = std::map<UUID, HostReadinessSnapshot>;
    enum class Table { videoPath, readiness };

    const VideoPathTable& videoPath() const { return videoPath_; }
    const ReadinessTable& readiness() const { return readiness_; }

    void setVideoPath(const VideoPathVerdict& verdict, const UUID& sessionID);
    void setReadiness(const HostReadinessSnapshot& snapshot, const UUID& sessionID);
    // Drops the session from both tables; an unknown identifier changes nothing.
    void removeSession(const UUID& sessionID);

    void assignVideoPath(VideoPathTable table);
    void assignReadiness(ReadinessTable table);

    // One line per session, ordered by the sessions' identifiers in text form.
    std::vector<std::string> videoPathLines() const;
    std::vector<std::string> readinessLines() const;

    int addObserver(Table table, std::function<void()> observer);
    void removeObserver(int token);

private:
    void notify(Table table);

    VideoPathTable videoPath_;
    ReadinessTable readiness_;
    struct Observer {
        Table table;
        std::function<void()> function;
    };
    std::map<int, Observer> observers_;
    int nextObserver_ = 0;
};

}  // namespace velto::host
