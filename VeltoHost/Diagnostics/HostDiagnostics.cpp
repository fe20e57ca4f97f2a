/*
 * Keeps the latest verdict and snapshot of each session and signals observers per table. Writers
 * change a table first and notify afterwards, so an observer that reads back from its callback
 * sees the new state. Observers are handed no data.
 */
#include "VeltoHost/Diagnostics/HostDiagnostics.h"

#include <algorithm>
#include <utility>

namespace velto::host {

namespace {

template <class Table, class Line>
std::vector<std::string> linesOf(const Table& table, Line line) {
    // Points into the table instead of copying values, so the table must stay unchanged until the
    // lines are built.
    std::vector<std::pair<std::string, const typename Table::mapped_type*>> entries;
    for (const auto& [sessionID, value] : table) entries.emplace_back(sessionID.uuidString(), &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    for (const auto& entry : entries) lines.push_back(line(*entry.second));
    return lines;
}

}  // namespace

void HostDiagnostics::setVideoPath(const VideoPathVerdict& verdict, const UUID& sessionID) {
    videoPath_.insert_or_assign(sessionID, verdict);
    notify(Table::videoPath);
}

void HostDiagnostics::setReadiness(const HostReadinessSnapshot& snapshot, const UUID& sessionID) {
    readiness_.insert_or_assign(sessionID, snapshot);
    notify(Table::readiness);
}

void HostDiagnostics::removeSession(const UUID& sessionID) {
    // The erase count is 0 or 1, so only a table that held the session notifies.
    if (videoPath_.erase(sessionID) > 0) notify(Table::videoPath);
    if (readiness_.erase(sessionID) > 0) notify(Table::readiness);
}

void HostDiagnostics::assignVideoPath(VideoPathTable table) {
    if (table == videoPath_) return;
    videoPath_ = std::move(table);
    notify(Table::videoPath);
}

void HostDiagnostics::assignReadiness(ReadinessTable table) {
    if (table == readiness_) return;
    readiness_ = std::move(table);
    notify(Table::readiness);
}

std::vector<std::string> HostDiagnostics::videoPathLines() const {
    return linesOf(videoPath_, [](const VideoPathVerdict& verdict) { return verdict.statusLine(); });
}

std::vector<std::string> HostDiagnostics::readinessLines() const {
    return linesOf(readiness_, [](const HostReadinessSnapshot& snapshot) { return snapshot.description(); });
}

int HostDiagnostics::addObserver(Table table, std::function<void()> observer) {
    // Tokens start at 1 and are not reused after a removal.
    auto token = ++nextObserver_;
    observers_.emplace(token, Observer{table, std::move(observer)});
    return token;
}

void HostDiagnostics::removeObserver(int token) { observers_.erase(token); }

void HostDiagnostics::notify(Table table) {
    // Copied first, so an observer may add or remove observers without breaking the iteration. One
    // removed during the round still runs in it; one added waits for the next. Calls follow
    // registration order.
    std::vector<std::function<void()>> current;
    for (const auto& [token, observer] : observers_) {
        if (observer.table == table) current.push_back(observer.function);
    }
    for (auto& function : current) function();
}

}  // namespace velto::host
