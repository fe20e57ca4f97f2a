#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "VeltoCore/Diagnostics/SupportEvent.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

// The process-wide, memory-only record of how connections went, exported on the user's request.
// Bounded in event count, age, admissions per second and export size. Every call is
// serialised by the recorder itself, so it may be called from any thread.
class SupportDiagnostics {
public:
    // Seconds on a monotonic time base; called under the recorder's lock, from any thread.
    using Clock = std::function<double()>;

    class ExportError : public std::runtime_error {
    public:
        enum class Case { sizeLimit };
        explicit ExportError(Case c) : std::runtime_error("sizeLimit"), case_(c) {}
        Case errorCase() const { return case_; }
        bool operator==(const ExportError& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // Limits are clamped into 1...256 events, 1...3600 s (900 s when not finite),
    // 1...60 events per second and 1024...65536 export bytes.
    SupportDiagnostics(std::int64_t maximumEvents, double retentionSeconds, std::int64_t maximumEventsPerSecond,
                       std::int64_t maximumExportBytes, Clock clock);

    // 128 events, 900 s, 16 per second, 32768 bytes, system uptime.
    static SupportDiagnostics& shared();

    // Never fails: invalid, rate-limited and pushed-out events are only counted.
    void record(const SupportEvent& event);
    void clear();
    // The JSON report, at most maximumExportBytes long; throws ExportError(sizeLimit) when not
    // even a report without events fits.
    Bytes exportForUserRequest();

    std::int64_t maximumEvents() const { return maximumEvents_; }
    double retentionSeconds() const { return retentionSeconds_; }
    std::int64_t maximumEventsPerSecond() const { return maximumEventsPerSecond_; }
    std::int64_t maximumExportBytes() const { return maximumExportBytes_; }

private:
    enum class Kind { connectionStarted, connectionReady, connectionEnded, failure, latency, route };

    struct Entry {
        double time = 0;
        Kind kind = Kind::connectionStarted;
        std::optional<SupportFailure> failure;
        std::optional<SupportStage> stage;
        std::optional<double> milliseconds;
        std::optional<SupportRoute> route;
    };

    double currentTimeAndPrune();
    void countDropped();
    Bytes encodeReport(const std::deque<Entry>& entries, std::int64_t omitted, double now) const;

    const std::int64_t maximumEvents_;
    const double retentionSeconds_;
    const std::int64_t maximumEventsPerSecond_;
    const std::int64_t maximumExportBytes_;
    const Clock clock_;

    std::mutex mutex_;
    std::deque<Entry> events_;
    std::deque<double> admissions_;
    std::int64_t dropped_ = 0;
    std::optional<double> lastTime_;
};

}  // namespace velto
