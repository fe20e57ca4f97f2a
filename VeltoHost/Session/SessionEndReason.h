#pragma once

#include <optional>
#include <string_view>

#include "VeltoCore/Diagnostics/SupportEvent.h"

namespace velto::host {

// How a session's end reason is recorded for support: the failure class of the reason,
// compared exactly; nothing for the orderly "disconnect"; `unknown` for any other text,
// among them the client's own bye reasons.
std::optional<SupportFailure> supportFailure(std::string_view endReason);

}  // namespace velto::host
