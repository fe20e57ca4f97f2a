#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Support/UUID.h"

namespace velto::host {

class QualificationFolder;

// Numbered records of one qualification run, one line of JSON each:
// {"run": UUID, "sequence": n, "event": name, "values": {name: integer}}. A record carries only
// a fixed event name and whole numbers, so no text of a peer, token or key can reach the file.
// Main thread.
class HostQualificationTelemetry {
public:
    explicit HostQualificationTelemetry(const QualificationFolder& folder);

    // Starts a new run: a new identifier, numbered from 0 again.
    void beginRun();
    // Writes the next record of the run; false when there is no run, the name is not 1 to 64
    // of "a" to "z", "0" to "9" and "_", or the line could not be written (the number is then
    // still used, so a gap shows the loss).
    bool record(std::string_view event, const std::map<std::string, std::int64_t>& values = {});

    const std::optional<UUID>& runID() const { return runID_; }
    std::uint64_t sequence() const { return sequence_; }

private:
    FileDescriptor output_;
    std::optional<UUID> runID_;
    std::uint64_t sequence_ = 0;
};

}  // namespace velto::host
