#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto {

// What the host reports about the privacy curtain; the wire string is the case name.
enum class PrivacyCurtainState { off, active, refused, ended };

std::string_view toString(PrivacyCurtainState state);
// Exact names only.
std::optional<PrivacyCurtainState> privacyCurtainStateFromString(std::string_view text);

JSON toJSON(PrivacyCurtainState state);
PrivacyCurtainState privacyCurtainStateFromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

}  // namespace velto
