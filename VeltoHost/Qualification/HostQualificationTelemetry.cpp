/*
 * Writes numbered JSON lines for a qualification run to a file opened for appending. beginRun()
 * has to come first; record() then checks the names, takes the next number and makes a single
 * write.
 */
#include "VeltoHost/Qualification/HostQualificationTelemetry.h"

#include <algorithm>

#include "VeltoCore/Support/JSON.h"
#include "VeltoHost/Qualification/QualificationFolder.h"

namespace velto::host {
namespace {

bool isName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

HostQualificationTelemetry::HostQualificationTelemetry(const QualificationFolder& folder)
    : output_(folder.openForAppending(QualificationFolder::telemetryFile)) {}

void HostQualificationTelemetry::beginRun() {
    runID_ = UUID::random();
    sequence_ = 0;
}

bool HostQualificationTelemetry::record(std::string_view event, const std::map<std::string, std::int64_t>& values) {
    if (!runID_ || !isName(event)) return false;
    JSON numbers = JSON::object();
    for (const auto& [name, value] : values) {
        // A bad name returns here before sequence_ is touched, so a rejected record leaves no gap
        // in the numbers.
        if (!isName(name)) return false;
        numbers[name] = value;
    }
    JSON line{{"run", runID_->uuidString()}, {"sequence", sequence_++}, {"event", std::string(event)}, {"values", numbers}};
    return appendLine(output_, writeJSON(line, JSONStyle::sortedKeys));
}

}  // namespace velto::host
