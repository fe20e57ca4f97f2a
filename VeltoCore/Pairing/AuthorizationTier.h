#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Support/JSON.h"

namespace velto {

// What a client may do, granted by the host user when approving a pairing.
enum class AuthorizationTier { full, desktopOnly, viewOnly };

// Never encoded.
enum class Capability { view, input, terminal, files, clipboard };

// The order in which the pairing window offers the tiers.
inline constexpr std::array<AuthorizationTier, 3> allAuthorizationTiers = {
    AuthorizationTier::full, AuthorizationTier::desktopOnly, AuthorizationTier::viewOnly};

inline constexpr std::array<Capability, 5> allCapabilities = {
    Capability::view, Capability::input, Capability::terminal, Capability::files, Capability::clipboard};

// The wire text: the case name.
std::string_view toString(AuthorizationTier tier);
// Exact, case-sensitive match of a wire text.
std::optional<AuthorizationTier> authorizationTierFromString(std::string_view rawValue);

bool allows(AuthorizationTier tier, Capability capability);

JSON toJSON(AuthorizationTier tier);
// Any other string is data corrupted.
AuthorizationTier authorizationTierFromJSON(const JSON& value, const std::vector<std::string>& codingPath = {});

}  // namespace velto
