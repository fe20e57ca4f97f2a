#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "VeltoCore/Protocol/SessionCapabilities.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

enum class ClipboardType { text, imagePng, rtf };

std::string_view toString(ClipboardType type);
// Exact names only.
std::optional<ClipboardType> clipboardTypeFromString(std::string_view text);

// The "clipboard" channel's message: one flat object, keys in insertion order, "/" unescaped.
class ClipboardMessage {
public:
    static constexpr std::size_t maxBytes = 45000;
    static constexpr std::size_t maxEncodedBytes = 63304;

    struct Request {
        UUID requestID;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Response {
        UUID requestID;
        ClipboardType type = ClipboardType::text;
        Bytes data;
        std::uint64_t sequence = 0;
        friend bool operator==(const Response&, const Response&) = default;
    };
    struct ResponseClear {
        UUID requestID;
        std::uint64_t sequence = 0;
        friend bool operator==(const ResponseClear&, const ResponseClear&) = default;
    };
    struct RequestDenied {
        UUID requestID;
        friend bool operator==(const RequestDenied&, const RequestDenied&) = default;
    };
    struct Content {
        ClipboardType type = ClipboardType::text;
        Bytes data;
        std::uint64_t sequence = 0;
        friend bool operator==(const Content&, const Content&) = default;
    };
    struct Clear {
        std::uint64_t sequence = 0;
        friend bool operator==(const Clear&, const Clear&) = default;
    };
    struct PermissionDenied {
        friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
    };
    using Value = std::variant<Request, Response, ResponseClear, RequestDenied, Content, Clear, PermissionDenied>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ClipboardMessage(Case&& value) : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    friend bool operator==(const ClipboardMessage&, const ClipboardMessage&) = default;

    // Whether this message may be exchanged in a session with these capabilities.
    bool fits(const SessionCapabilities& capabilities) const;

    // Both bound the payload (45000 bytes) and the whole text (63304 bytes); decoding measures
    // the input before parsing it and the Base64 text before decoding it.
    Bytes encoded() const;
    static ClipboardMessage decode(ByteView data);

private:
    Value value_;
};

}  // namespace velto
