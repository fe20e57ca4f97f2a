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
#include "VeltoCore/Support/UUID.h"

namespace velto {

// One transfer frame of the "files" channel: compact JSON with the case in "type", keys in
// insertion order, "/" unescaped. Serves downloads and uploads alike.
class FileTransferMessage {
  public:
    static constexpr std::size_t maxEncodedBytes = 64808;
    static constexpr std::size_t defaultChunkBytes = 48000;
    static constexpr std::size_t maxNameBytes = 255;
    static constexpr std::size_t maxMimeTypeBytes = 255;
    static constexpr std::size_t maxReasonBytes = 1024;
    static constexpr std::size_t sha256Bytes = 32;

    struct Start {
        UUID transferID;
        std::string name;
        std::uint64_t totalBytes = 0;
        std::optional<std::string> mimeType;
        Bytes sha256;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Chunk {
        UUID transferID;
        std::uint64_t offset = 0;
        Bytes data;
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };
    struct Ack {
        UUID transferID;
        std::uint64_t offset = 0;
        friend bool operator==(const Ack&, const Ack&) = default;
    };
    struct Complete {
        UUID transferID;
        friend bool operator==(const Complete&, const Complete&) = default;
    };
    struct Cancel {
        UUID transferID;
        std::string reason;
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    using Value = std::variant<Start, Chunk, Ack, Complete, Cancel>;

    template <class Case>
    requires std::is_constructible_v<Value, Case&&> FileTransferMessage(Case&& value)
        : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }
    // Every case names its transfer.
    const UUID& transferID() const;

    friend bool operator==(const FileTransferMessage&, const FileTransferMessage&) = default;

    // Whether the frame may be used in a session with these negotiated capabilities.
    bool fits(const SessionCapabilities& capabilities) const;

    // Throws EncodingError (field rules first, then the 64808-byte bound).
    Bytes encoded() const;
    // Throws DecodingError; data over 64808 bytes is refused before parsing.
    static FileTransferMessage decode(ByteView data);

    // The one name rule of the file feature: 1 to 255 UTF-8 bytes, not "." or "..", and no
    // NUL, "/" or "\".
    static bool validName(std::string_view name);

  private:
    Value value_;
};

}  // namespace velto
