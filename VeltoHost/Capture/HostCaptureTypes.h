#pragma once

// The host's system events and readiness snapshot, as capture sees them. Declared here until
// the state probe's own headers exist; include those where the full types are needed.
namespace velto::host {

enum class HostSystemEvent;
struct HostReadinessSnapshot;

}  // namespace velto::host
