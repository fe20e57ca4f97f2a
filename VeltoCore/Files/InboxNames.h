#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Support/UUID.h"

namespace velto::inboxNames {

// The private receive folder inside a shared folder.
inline constexpr std::string_view inbox = ".velto-inbox";
// Reserved for the files of unfinished uploads.
inline constexpr std::string_view reservedPrefix = ".velto-";
inline constexpr std::size_t maxManifestBytes = 8192;

inline std::string partName(const UUID& id) {
    return std::string(reservedPrefix) + id.uuidString() + ".part";
}
inline std::string manifestName(const UUID& id) {
    return std::string(reservedPrefix) + id.uuidString() + ".json";
}
inline bool isPartName(std::string_view name) {
    return name.ends_with(".part");
}

// The identifier of ".velto-<ID>.part" or ".velto-<ID>.json" with <ID> in canonical upper case.
inline std::optional<UUID> transferID(std::string_view name) {
    if (name.size() != reservedPrefix.size() + 36 + 5 || !name.starts_with(reservedPrefix))
        return std::nullopt;
    if (!name.ends_with(".part") && !name.ends_with(".json")) return std::nullopt;
    auto text = name.substr(reservedPrefix.size(), 36);
    auto id = UUID::fromString(text);
    if (!id || id->uuidString() != text) return std::nullopt;
    return id;
}

}  // namespace velto::inboxNames
