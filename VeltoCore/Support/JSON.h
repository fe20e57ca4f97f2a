#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/CodingError.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

using JSON = nlohmann::json;                // keys kept sorted in byte order
using OrderedJSON = nlohmann::ordered_json;  // keys kept in insertion order

// The three writer styles; each message family uses exactly one.
enum class JSONStyle {
    sortedKeys,               // sorted keys, "/" left as is (signalling, cloud envelope)
    sortedKeysEscapedSlash,   // sorted keys, "/" written as "\/" (control, input, stored files)
};

std::string writeJSON(const JSON& value, JSONStyle style);
// Insertion order, "/" left as is (clipboard, file browser, file transfer).
std::string writeJSON(const OrderedJSON& value);

inline Bytes writeJSONBytes(const JSON& value, JSONStyle style) { return bytesOf(writeJSON(value, style)); }
inline Bytes writeJSONBytes(const OrderedJSON& value) { return bytesOf(writeJSON(value)); }

// The names of the members that one message family's readers use. Parsing with them drops
// every other member, wherever it stands, before it is built: a peer's padding costs nothing.
class JSONMemberNames {
public:
    // `names` and every name of each of `includes` (the names of nested values' readers).
    // A document that holds more than `maxValues` kept values (containers and scalars, dropped
    // members not counted) is refused: for a family without lists a small number bounds what
    // a hostile document of small values can make the parser build.
    JSONMemberNames(std::initializer_list<std::string_view> names,
                    std::initializer_list<const JSONMemberNames*> includes = {},
                    std::size_t maxValues = std::numeric_limits<std::size_t>::max());
    bool contains(std::string_view name) const;
    std::size_t maxValues() const { return maxValues_; }

private:
    std::vector<std::string_view> names_;  // sorted
    std::size_t maxValues_;
};

// Deeper nesting is refused while parsing; no message of this system comes near it.
inline constexpr std::size_t maxJSONDepth = 32;

// Parses one JSON document; fails with a data-corrupted DecodingError, also when it nests
// deeper than maxJSONDepth. With `members`, other members are dropped (see JSONMemberNames).
JSON parseJSON(ByteView data, const JSONMemberNames* members = nullptr);
JSON parseJSON(std::string_view text, const JSONMemberNames* members = nullptr);
// UTF-8 length of a decoded text, the unit of every text limit.
inline std::size_t utf8ByteCount(std::string_view text) { return text.size(); }

// Reads members of one JSON object, keeping the key path for errors.
// Missing key: keyNotFound; null in a required key: valueNotFound; wrong JSON type:
// typeMismatch. Optional readers treat null as absent. Unknown keys are never looked at.
class JSONObjectReader {
public:
    explicit JSONObjectReader(const JSON& value, std::vector<std::string> codingPath = {});

    const std::vector<std::string>& codingPath() const { return codingPath_; }
    std::vector<std::string> pathTo(std::string_view key) const;

    // Present and not null.
    bool has(std::string_view key) const;

    const JSON& value(std::string_view key) const;  // required, not null
    const JSON* optionalValue(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::int32_t int32(std::string_view key) const;
    std::uint64_t uint64(std::string_view key) const;
    std::uint32_t uint32(std::string_view key) const;
    std::uint16_t uint16(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    Bytes bytes(std::string_view key) const;  // standard Base64
    std::optional<Bytes> optionalBytes(std::string_view key) const;
    UUID uuid(std::string_view key) const;
    std::optional<UUID> optionalUUID(std::string_view key) const;
    JSONObjectReader object(std::string_view key) const;
    const JSON::array_t& array(std::string_view key) const;

    // A data-corrupted error reported against `key` ("" for this object itself).
    [[noreturn]] void fail(std::string_view key, const std::string& description) const;

private:
    const JSON& object_;
    std::vector<std::string> codingPath_;
};

// Conversions of single JSON values, shared by the object reader and array readers.
namespace json {
std::string asString(const JSON& value, const std::vector<std::string>& path);
bool asBoolean(const JSON& value, const std::vector<std::string>& path);
std::int64_t asInt64(const JSON& value, const std::vector<std::string>& path);
double asNumber(const JSON& value, const std::vector<std::string>& path);
// An unsigned integer of at most `max`; `typeName` names the type in the error ("UInt32").
std::uint64_t asUInt64(const JSON& value, const std::vector<std::string>& path,
                       std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                       std::string_view typeName = "UInt64");
// A double as a JSON number. Integral values are written as integers ("2", not "2.0"), as the
// client's encoder writes them; a non-finite value has no JSON form and fails with EncodingError.
JSON number(double value, const std::vector<std::string>& path = {});
Bytes asBytes(const JSON& value, const std::vector<std::string>& path);
const char* typeName(const JSON& value);
// The key path of an array element: `path` followed by "Index <i>".
std::vector<std::string> indexPath(std::vector<std::string> path, std::size_t index);
[[noreturn]] void typeMismatch(const std::vector<std::string>& path, std::string_view expected, const JSON& found);
// The description of a string that names no case of a string-valued enumeration; the string,
// a peer's text, enters it cut short.
std::string invalidCaseDescription(std::string_view typeName, std::string_view text);
}  // namespace json

}  // namespace velto
