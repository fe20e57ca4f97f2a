/*
 * Keeps a short in-memory history of connection events and renders it as a JSON report. Recording,
 * clearing and exporting share one mutex, and recording and exporting begin by reading the clock
 * and dropping expired entries. A new event passes a validity check, then a per-second limit, and
 * may push out the oldest entry; losses on this path are counted, expiry by age is not. Export
 * works on a copy and sheds its oldest entries until the text fits.
 */
#include "VeltoCore/Diagnostics/SupportDiagnostics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "VeltoCore/Support/JSON.h"

namespace velto {

namespace {

// Ten minutes; a longer latency is treated as invalid and only counted as dropped.
constexpr double maximumLatencyMilliseconds = 600'000;
constexpr double maximumAgeSeconds = 3600;

double uptimeSeconds() {
    // CLOCK_MONOTONIC: stands still while the machine sleeps, like the system's uptime.
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace

// Out-of-range limits are moved to the nearest bound: 0 events becomes 1 and 5000 becomes 256.
// Retention is tested for finiteness first because std::clamp would let NaN through, and infinity
// thus gives 900 s, not 3600.
SupportDiagnostics::SupportDiagnostics(std::int64_t maximumEvents, double retentionSeconds,
                                       std::int64_t maximumEventsPerSecond, std::int64_t maximumExportBytes,
                                       Clock clock)
    : maximumEvents_(std::clamp<std::int64_t>(maximumEvents, 1, 256)),
      retentionSeconds_(std::isfinite(retentionSeconds) ? std::clamp(retentionSeconds, 1.0, 3600.0) : 900.0),
      maximumEventsPerSecond_(std::clamp<std::int64_t>(maximumEventsPerSecond, 1, 60)),
      maximumExportBytes_(std::clamp<std::int64_t>(maximumExportBytes, 1024, 65536)),
      clock_(std::move(clock)) {}

SupportDiagnostics& SupportDiagnostics::shared() {
    static SupportDiagnostics recorder(128, 900, 16, 32768, uptimeSeconds);
    return recorder;
}

// Call with mutex_ held. Time never runs backwards here: after 100, a reading of 97 still gives
// 100, which keeps both queues in time order. A missing clock or a non-finite reading repeats the
// last time, or gives 0 if there is none.
double SupportDiagnostics::currentTimeAndPrune() {
    double reading = clock_ ? clock_() : std::numeric_limits<double>::quiet_NaN();
    double now;
    if (std::isfinite(reading)) {
        now = lastTime_ && *lastTime_ > reading ? *lastTime_ : reading;
    } else {
        now = lastTime_.value_or(0);
    }
    lastTime_ = now;

    // An entry expires on reaching the limit: with 900 s, one recorded at 100 is gone at 1000.
    std::erase_if(events_, [&](const Entry& entry) { return now - entry.time >= retentionSeconds_; });
    // What remains are the admissions of the last second, which record() counts for its rate
    // limit.
    std::erase_if(admissions_, [&](double t) { return now - t >= 1; });
    return now;
}

void SupportDiagnostics::countDropped() {
    // Stops at the maximum, since overflowing a signed integer is undefined.
    if (dropped_ < std::numeric_limits<std::int64_t>::max()) ++dropped_;
}

void SupportDiagnostics::record(const SupportEvent& event) {
    std::lock_guard lock(mutex_);
    double now = currentTimeAndPrune();

    Entry entry;
    entry.time = now;
    bool valid = true;
    // Each event fills only the optional fields of its kind, and encodeReport relies on the others
    // being empty. The final else takes whatever alternative is left, so a new event type without
    // its own branch would be stored as connectionEnded.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SupportEvent::Failure>) {
                entry.kind = Kind::failure;
                entry.failure = e.failure;
            } else if constexpr (std::is_same_v<T, SupportEvent::Latency>) {
                entry.kind = Kind::latency;
                entry.stage = e.stage;
                entry.milliseconds = e.milliseconds;
                valid = std::isfinite(e.milliseconds) && e.milliseconds >= 0 &&
                        e.milliseconds <= maximumLatencyMilliseconds;
            } else if constexpr (std::is_same_v<T, SupportEvent::Route>) {
                entry.kind = Kind::route;
                entry.route = e.route;
            } else if constexpr (std::is_same_v<T, SupportEvent::ConnectionStarted>) {
                entry.kind = Kind::connectionStarted;
            } else if constexpr (std::is_same_v<T, SupportEvent::ConnectionReady>) {
                entry.kind = Kind::connectionReady;
            } else {
                entry.kind = Kind::connectionEnded;
            }
        },
        event.value());
    // Rejected ahead of the rate limit, so an invalid event uses up no admission.
    if (!valid) {
        countDropped();
        return;
    }

    // A sliding window: with a limit of 16, a 17th event inside one second is dropped, and a place
    // opens once the oldest admission is a second old.
    if (static_cast<std::int64_t>(admissions_.size()) >= maximumEventsPerSecond_) {
        countDropped();
        return;
    }
    admissions_.push_back(now);

    // When full, the newest event wins and the oldest is counted as dropped.
    if (static_cast<std::int64_t>(events_.size()) >= maximumEvents_) {
        events_.pop_front();
        countDropped();
    }
    events_.push_back(std::move(entry));
}

void SupportDiagnostics::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    admissions_.clear();
    dropped_ = 0;
    // Forgetting the last time lets the next reading be lower than those before the clear.
    lastTime_.reset();
}

Bytes SupportDiagnostics::exportForUserRequest() {
    std::lock_guard lock(mutex_);
    double now = currentTimeAndPrune();

    // Trimming touches only this copy, so an export leaves the recorded events in place for the
    // next one.
    std::deque<Entry> working = events_;
    std::int64_t omitted = 0;
    for (;;) {
        // The report is rebuilt after each removal, so its counts and averages describe just the
        // events still listed. With 128 events there are at most 129 attempts, the last one
        // without events.
        Bytes report = encodeReport(working, omitted, now);
        if (static_cast<std::int64_t>(report.size()) <= maximumExportBytes_) return report;
        if (working.empty()) throw ExportError(ExportError::Case::sizeLimit);
        working.pop_front();
        ++omitted;
    }
}

namespace {

const char* kindName(int kind) {
    // The order must follow Kind, whose number is the index: failure is 3 and picks the fourth
    // name.
    static constexpr const char* names[] = {"connectionStarted", "connectionReady", "connectionEnded",
                                            "failure",           "latency",         "route"};
    return names[kind];
}

}  // namespace

// Reads dropped_, so the caller must hold mutex_. All ages are measured from the one `now` passed
// in.
Bytes SupportDiagnostics::encodeReport(const std::deque<Entry>& entries, std::int64_t omitted, double now) const {
    std::int64_t started = 0, ready = 0, ended = 0, failures = 0;
    for (const auto& entry : entries) {
        switch (entry.kind) {
            case Kind::connectionStarted: ++started; break;
            case Kind::connectionReady: ++ready; break;
            case Kind::connectionEnded: ++ended; break;
            case Kind::failure: ++failures; break;
            default: break;
        }
    }

    // Only a route seen since the newest connection start or end is the current one.
    SupportRoute current = SupportRoute::unknown;
    // Walks from newest to oldest. Started, route, ready yields that route; route, ended yields
    // unknown, because the route belonged to a finished connection.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->kind == Kind::connectionStarted || it->kind == Kind::connectionEnded) break;
        if (it->kind == Kind::route && it->route) {
            current = *it->route;
            break;
        }
    }

    JSON stages = JSON::array();
    for (SupportStage stage : allSupportStages()) {
        std::int64_t count = 0;
        double sum = 0;
        double maximum = 0;
        for (const auto& entry : entries) {
            // An empty optional differs from every stage, so entries without a stage are skipped
            // here.
            if (entry.stage != stage || !entry.milliseconds) continue;
            maximum = count == 0 ? *entry.milliseconds : std::max(maximum, *entry.milliseconds);
            sum += *entry.milliseconds;
            ++count;
        }
        JSON summary = {{"stage", toString(stage)}, {"sampleCount", count}};
        // Stages without samples are still listed, but with no mean or maximum, which also avoids
        // dividing by zero. Samples of 10 and 30 give count 2, mean 20 and maximum 30.
        if (count > 0) {
            summary["meanMilliseconds"] = sum / static_cast<double>(count);
            summary["maximumMilliseconds"] = maximum;
        }
        stages.push_back(std::move(summary));
    }

    JSON routeSamples = JSON::array();
    for (SupportRoute route : allSupportRoutes()) {
        auto count = std::count_if(entries.begin(), entries.end(),
                                   [&](const Entry& entry) { return entry.route == route; });
        routeSamples.push_back({{"route", toString(route)}, {"sampleCount", count}});
    }

    JSON events = JSON::array();
    for (const auto& entry : entries) {
        double age = now - entry.time;
        // NaN is handled apart because std::clamp would return it unchanged. The bounds keep the
        // integer cast below in range, and that cast drops the fraction: 2.9 s is reported as 2.
        age = std::isnan(age) ? 0 : std::clamp(age, 0.0, maximumAgeSeconds);
        JSON exported = {{"ageSeconds", static_cast<std::int64_t>(age)},
                         {"kind", kindName(static_cast<int>(entry.kind))}};
        if (entry.failure) exported["failure"] = toString(*entry.failure);
        if (entry.stage) exported["stage"] = toString(*entry.stage);
        if (entry.milliseconds) exported["milliseconds"] = *entry.milliseconds;
        if (entry.route) exported["route"] = toString(*entry.route);
        events.push_back(std::move(exported));
    }

    JSON report = {
        {"formatVersion", 1},
        {"memoryOnly", true},
        {"retainedEventCount", static_cast<std::int64_t>(entries.size())},
        {"droppedEventCount", dropped_},
        {"exportOmittedEventCount", omitted},
        {"connectionStartedCount", started},
        {"connectionReadyCount", ready},
        {"connectionEndedCount", ended},
        {"failureCount", failures},
        {"route", toString(current)},
        {"stages", std::move(stages)},
        {"routeSamples", std::move(routeSamples)},
        {"events", std::move(events)},
    };
    return writeJSONBytes(report, JSONStyle::sortedKeysEscapedSlash);
}

}  // namespace velto
