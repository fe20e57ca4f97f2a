#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// 36-character text form, written upper case and read in either case.
class UUID {
public:
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static std::optional<UUID> fromString(std::string_view text);
    // A random (version 4) identifier from the system's secure random source.
    static UUID random();

    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velto
