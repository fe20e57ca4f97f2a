/*
 * Maps authorization tiers to their wire texts and back, and decides which capabilities each tier
 * grants. Parsing compares against the writer's own texts, so the two directions cannot drift
 * apart.
 */
#include "VeltoCore/Pairing/AuthorizationTier.h"

namespace velto {

std::string_view toString(AuthorizationTier tier) {
    switch (tier) {
        case AuthorizationTier::full: return "full";
        case AuthorizationTier::desktopOnly: return "desktopOnly";
        case AuthorizationTier::viewOnly: return "viewOnly";
    }
    // Reached only by a value outside the enum, which gets the name of the narrowest tier.
    return "viewOnly";
}

std::optional<AuthorizationTier> authorizationTierFromString(std::string_view rawValue) {
    for (AuthorizationTier tier : allAuthorizationTiers) {
        if (toString(tier) == rawValue) return tier;
    }
    return std::nullopt;
}

bool allows(AuthorizationTier tier, Capability capability) {
    switch (tier) {
        case AuthorizationTier::full: return true;
        case AuthorizationTier::desktopOnly:
            // Terminal and files are left out, so they need the full tier.
            return capability == Capability::view || capability == Capability::input ||
                   capability == Capability::clipboard;
        case AuthorizationTier::viewOnly: return capability == Capability::view;
    }
    // A tier value outside the enum is granted nothing.
    return false;
}

JSON toJSON(AuthorizationTier tier) { return std::string(toString(tier)); }

AuthorizationTier authorizationTierFromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    std::string text = json::asString(value, codingPath);
    auto tier = authorizationTierFromString(text);
    // An unknown text throws instead of falling back to some tier, and the error carries the
    // coding path.
    if (!tier) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                            json::invalidCaseDescription("AuthorizationTier", text));
    }
    return *tier;
}

}  // namespace velto
