#pragma once

#include <variant>

#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Support/Bytes.h"

namespace velto {

// What the local clipboard holds, as far as the exchange is concerned.
class ClipboardSnapshot {
public:
    struct Content {
        ClipboardType type = ClipboardType::text;
        Bytes data;
        friend bool operator==(const Content&, const Content&) = default;
    };
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    // Something of a kind the exchange does not carry.
    struct Unsupported {
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    using Value = std::variant<Content, Empty, Unsupported>;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&>
    ClipboardSnapshot(Case&& value) : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const { return std::get_if<Case>(&value_); }

    friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;

private:
    Value value_;
};

}  // namespace velto
