/*
 * Maps curtain states to their wire names and back through one table that both directions search,
 * so a new state needs one new row. The JSON reader throws DecodingError for an unlisted name
 * instead of choosing a default.
 */
#include "VeltoCore/Protocol/PrivacyCurtainState.h"

#include <array>
#include <utility>

namespace velto {

namespace {
// Each row pairs the value with its name, so row order does not matter, but the array size must
// match the number of rows.
constexpr std::array<std::pair<PrivacyCurtainState, std::string_view>, 4> names = {{
    {PrivacyCurtainState::off, "off"},
    {PrivacyCurtainState::active, "active"},
    {PrivacyCurtainState::refused, "refused"},
    {PrivacyCurtainState::ended, "ended"},
}};
}  // namespace

std::string_view toString(PrivacyCurtainState state) {
    for (const auto& [value, name] : names) {
        if (value == state) return name;
    }
    // Fallback for a value that has no row.
    return "off";
}

std::optional<PrivacyCurtainState> privacyCurtainStateFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

JSON toJSON(PrivacyCurtainState state) { return JSON(std::string(toString(state))); }

PrivacyCurtainState privacyCurtainStateFromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    auto text = json::asString(value, codingPath);
    auto state = privacyCurtainStateFromString(text);
    if (!state) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                            json::invalidCaseDescription("PrivacyCurtainState", text));
    }
    return *state;
}

}  // namespace velto
