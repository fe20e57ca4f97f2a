/*
 * Writes JSON values as compact text and turns received text back into values checked for shape
 * and range. parseJSON drives a streaming parser into BoundedDocumentBuilder, which drops unnamed
 * members and stops at the nesting limit or, with a name list, at its value limit, while the
 * document is still being built. JSONObjectReader then looks members up in the finished document
 * by reference and hands them to the conversions in namespace json, along with the key path that a
 * DecodingError reports. The document must therefore outlive its readers.
 */
#include "VeltoCore/Support/JSON.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/PeerText.h"

namespace velto {

namespace {

template <class J>
std::string dump(const J& value) {
    // Strings we write are valid UTF-8 unless a caller built one from raw bytes; replace
    // rather than throw so a bad byte never takes a whole message down.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// "a/b" becomes "a\/b", which a JSON parser reads back as the same string.
std::string escapeSlashes(const std::string& text) {
    // Outside strings JSON text never holds "/", so every slash belongs to a string.
    std::string out;
    // Leaves room for one slash in sixteen characters; with more of them the string just grows
    // again.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// {"user", "id"} becomes "user.id". Keys are not escaped, so one that holds a dot looks like two
// steps; use the result for messages, not for lookups.
std::string describePath(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& key : path) {
        if (!text.empty()) text.push_back('.');
        text += key;
    }
    return text;
}

}  // namespace

std::string writeJSON(const JSON& value, JSONStyle style) {
    std::string text = dump(value);
    return style == JSONStyle::sortedKeysEscapedSlash ? escapeSlashes(text) : text;
}

std::string writeJSON(const OrderedJSON& value) { return dump(value); }

// Only views are stored, so the characters behind each name must outlive this object, as string
// literals do. Included lists are copied here and must already be constructed. Their names are
// taken over but not their maxValues: the limit of the list given to parseJSON is the one that
// counts.
JSONMemberNames::JSONMemberNames(std::initializer_list<std::string_view> names,
                                 std::initializer_list<const JSONMemberNames*> includes, std::size_t maxValues)
    : names_(names), maxValues_(maxValues) {
    for (const auto* include : includes)
        names_.insert(names_.end(), include->names_.begin(), include->names_.end());
    // contains() does a binary search and needs this order. A name may come from several lists,
    // and sorting puts the copies side by side, where unique can remove them.
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool JSONMemberNames::contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
}

namespace {

// Thrown by the builder through the parser to abandon the document; parseJSON turns it into a
// DecodingError.
struct TooManyValues {};

// Builds the document as the parser reads it, refusing deep nesting at once and never
// building the members that `members` does not name (nor anything inside them).
class BoundedDocumentBuilder {
public:
    // A null `members` keeps every member and also turns the value count off.
    explicit BoundedDocumentBuilder(const JSONMemberNames* members) : members_(members) {}

    bool null() { return put(JSON()); }
    bool boolean(bool value) { return put(JSON(value)); }
    bool number_integer(JSON::number_integer_t value) { return put(JSON(value)); }
    bool number_unsigned(JSON::number_unsigned_t value) { return put(JSON(value)); }
    bool number_float(JSON::number_float_t value, const JSON::string_t&) { return put(JSON(value)); }
    bool string(JSON::string_t& value) { return put(JSON(std::move(value))); }
    bool binary(JSON::binary_t&) { return put(JSON()); }  // never produced by the text parser

    bool start_object(std::size_t) { return open(JSON::value_t::object); }
    bool start_array(std::size_t) { return open(JSON::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(JSON::string_t& name) {
        if (skipping_ > 0) return true;
        // Names are matched without regard to depth, so one list has to cover the outer object and
        // the objects nested in it.
        if (members_ && !members_->contains(name)) {
            skipNext_ = true;
        } else {
            // The member exists as null until its value arrives. A repeated key finds the same
            // member again, so its last value wins.
            member_ = &open_.back()->get_ref<JSON::object_t&>()[std::move(name)];
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool tooDeep() const { return tooDeep_; }
    JSON& document() { return root_; }

private:
    // Whether the value that starts now is dropped; a dropped container drops all inside it.
    bool dropping() {
        // skipNext_ needs no look here: key() returns early inside a dropped container and so
        // never sets it there.
        if (skipping_ > 0) return true;
        if (!skipNext_) return false;
        // The flag stands for one value. Left set, it would drop the next member's value as well.
        skipNext_ = false;
        return true;
    }

    // Stores a kept value in the innermost open container and returns its final address, which
    // open() needs to go on filling it.
    JSON* place(JSON&& value) {
        // Exactly maxValues() values pass: with a limit of 3, {"a":1,"b":2} is accepted as one
        // object and two numbers, and one more kept value throws.
        if (members_ && ++values_ > members_->maxValues()) throw TooManyValues{};
        // With no container open this is the top-level value, which may also be a plain scalar.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        JSON* parent = open_.back();
        if (parent->is_array()) {
            auto& array = parent->get_ref<JSON::array_t&>();
            // Growing the array may move its elements, but no pointer in open_ refers to one of
            // them now: an element's container is closed before the next element arrives.
            array.push_back(std::move(value));
            return &array.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool put(JSON&& value) {
        if (!dropping()) place(std::move(value));
        return true;
    }

    bool open(JSON::value_t type) {
        // Counted before the drop test, so nesting inside dropped members is limited too. The
        // outermost container is level 1: 32 open at once pass, the 33rd ends the parse.
        if (++depth_ > maxJSONDepth) {
            tooDeep_ = true;
            return false;
        }
        // With "x" dropped, {"x":[1,{"y":2}],"a":3} goes as follows: the array uses up skipNext_
        // and sets skipping_ to 1, the inner object raises it to 2, the two ends bring it back to
        // 0, and "a" is kept again.
        if (skipping_ > 0 || dropping()) {
            ++skipping_;
        } else {
            open_.push_back(place(JSON(type)));
        }
        return true;
    }

    bool close() {
        --depth_;
        // Mirrors open(): a dropped container was never pushed, so popping for it would close its
        // kept parent instead.
        if (skipping_ > 0) {
            --skipping_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    const JSONMemberNames* members_;
    JSON root_;
    std::vector<JSON*> open_;  // the containers being filled, innermost last
    JSON* member_ = nullptr;   // the object member the next value goes into
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    std::size_t skipping_ = 0;  // depth inside a dropped container
    bool skipNext_ = false;
    bool tooDeep_ = false;
};

}  // namespace

JSON parseJSON(std::string_view text, const JSONMemberNames* members) {
    BoundedDocumentBuilder builder(members);
    bool parsed = false;
    try {
        // A callback that returns false makes sax_parse return false rather than throw; tooDeep()
        // then tells the nesting limit from a syntax error.
        parsed = JSON::sax_parse(text.begin(), text.end(), &builder);
    } catch (const TooManyValues&) {
        // `members` is not null here, since place() throws only when it has a list.
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "The given data holds more than " + std::to_string(members->maxValues()) + " values.");
    }
    if (!parsed) {
        if (builder.tooDeep()) {
            throw DecodingError(
                DecodingError::Kind::dataCorrupted, {},
                "The given data nests deeper than " + std::to_string(maxJSONDepth) + " levels.");
        }
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    }
    return std::move(builder.document());
}

JSON parseJSON(ByteView data, const JSONMemberNames* members) {
    return parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), members);
}

namespace json {

const char* typeName(const JSON& value) {
    switch (value.type()) {
        case JSON::value_t::null: return "null";
        case JSON::value_t::object: return "an object";
        case JSON::value_t::array: return "an array";
        case JSON::value_t::string: return "a string";
        case JSON::value_t::boolean: return "a boolean";
        // The parser picks among three number types by how a number is written; an error text
        // treats them as one.
        case JSON::value_t::number_integer:
        case JSON::value_t::number_unsigned:
        case JSON::value_t::number_float: return "a number";
        default: return "an unsupported value";
    }
}

std::vector<std::string> indexPath(std::vector<std::string> path, std::size_t index) {
    // `path` is a copy, so the caller can reuse its own for each element: {"items"} with index 2
    // gives {"items", "Index 2"}.
    path.push_back("Index " + std::to_string(index));
    return path;
}

void typeMismatch(const std::vector<std::string>& path, std::string_view expected, const JSON& found) {
    // Null is reported as a missing value, whichever type was expected.
    if (found.is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, path,
                            "Expected " + std::string(expected) + " value but found null instead.");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        "Expected to decode " + std::string(expected) + " but found " + typeName(found) +
                            " instead.");
}

std::string invalidCaseDescription(std::string_view typeName, std::string_view text) {
    return "Cannot initialize " + std::string(typeName) + " from invalid String value " +
           peerTextExcerpt(text);
}

std::string asString(const JSON& value, const std::vector<std::string>& path) {
    if (!value.is_string()) typeMismatch(path, "String", value);
    return value.get_ref<const std::string&>();
}

bool asBoolean(const JSON& value, const std::vector<std::string>& path) {
    if (!value.is_boolean()) typeMismatch(path, "Bool", value);
    return value.get<bool>();
}

std::int64_t asInt64(const JSON& value, const std::vector<std::string>& path) {
    // is_number_integer() is also true for unsigned values, hence the second test. The parser
    // stores -5 as signed and 5 as unsigned, so 5 takes the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(n);
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // An integral number written with a fraction part ("2.0") is still that integer.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return std::int64_t(d);
        }
    } else {
        typeMismatch(path, "Int64", value);
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Parsed JSON number <" + value.dump() + "> does not fit in Int64.");
}

std::uint64_t asUInt64(const JSON& value, const std::vector<std::string>& path, std::uint64_t max,
                       std::string_view typeName) {
    // Stays empty for a number that no UInt64 can hold, such as -1, 2.5 or 2^64, so these share
    // one error with values above `max`.
    std::optional<std::uint64_t> n;
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        if (value.get<std::int64_t>() >= 0) n = std::uint64_t(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) n = std::uint64_t(d);
    } else {
        typeMismatch(path, typeName, value);
    }
    if (!n || *n > max) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            "Parsed JSON number <" + value.dump() + "> does not fit in " + std::string(typeName) +
                                ".");
    }
    return *n;
}

JSON number(double value, const std::vector<std::string>& path) {
    if (!std::isfinite(value)) {
        throw EncodingError("Unable to encode " + std::to_string(value) + " directly in JSON.", path);
    }
    constexpr double exactIntegers = 9007199254740992.0;  // 2^53
    // Below 2^53 each integral double converts exactly. Negative zero stays a double because an
    // integer would lose its sign; larger integral values stay doubles too.
    if (std::trunc(value) == value && std::fabs(value) < exactIntegers && !(value == 0 && std::signbit(value))) {
        return JSON(std::int64_t(value));
    }
    return JSON(value);
}

double asNumber(const JSON& value, const std::vector<std::string>& path) {
    if (!value.is_number()) typeMismatch(path, "Double", value);
    return value.get<double>();
}

Bytes asBytes(const JSON& value, const std::vector<std::string>& path) {
    // A value that is not a string fails in asString as a type mismatch; only a string with bad
    // Base64 reaches the error below.
    auto decoded = base64Decode(asString(value, path));
    if (!decoded) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            "Encountered Data is not valid Base64.");
    }
    return *decoded;
}

}  // namespace json

// Keeps a reference to `value`, so never pass a temporary. The type check here lets the lookups
// below rely on having an object.
JSONObjectReader::JSONObjectReader(const JSON& value, std::vector<std::string> codingPath)
    : object_(value), codingPath_(std::move(codingPath)) {
    if (!value.is_object()) json::typeMismatch(codingPath_, "Dictionary", value);
}

std::vector<std::string> JSONObjectReader::pathTo(std::string_view key) const {
    auto path = codingPath_;
    if (!key.empty()) path.emplace_back(key);
    return path;
}

bool JSONObjectReader::has(std::string_view key) const { return optionalValue(key) != nullptr; }

const JSON* JSONObjectReader::optionalValue(std::string_view key) const {
    // A missing key and a null look the same to the caller; value() keeps them apart. The pointer
    // leads into the document.
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

const JSON& JSONObjectReader::value(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) {
        throw DecodingError(DecodingError::Kind::keyNotFound, pathTo(key),
                            "No value associated with key \"" + std::string(key) + "\" (" +
                                describePath(pathTo(key)) + ").");
    }
    if (it->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, pathTo(key),
                            "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    return *it;
}

std::string JSONObjectReader::string(std::string_view key) const { return json::asString(value(key), pathTo(key)); }

std::optional<std::string> JSONObjectReader::optionalString(std::string_view key) const {
    const JSON* v = optionalValue(key);
    // Only absence or null is excused: a present value of the wrong type still throws, as in the
    // other optional readers.
    if (!v) return std::nullopt;
    return json::asString(*v, pathTo(key));
}

bool JSONObjectReader::boolean(std::string_view key) const { return json::asBoolean(value(key), pathTo(key)); }

std::optional<bool> JSONObjectReader::optionalBoolean(std::string_view key) const {
    const JSON* v = optionalValue(key);
    if (!v) return std::nullopt;
    return json::asBoolean(*v, pathTo(key));
}

std::int64_t JSONObjectReader::int64(std::string_view key) const { return json::asInt64(value(key), pathTo(key)); }

std::optional<std::int64_t> JSONObjectReader::optionalInt64(std::string_view key) const {
    const JSON* v = optionalValue(key);
    if (!v) return std::nullopt;
    return json::asInt64(*v, pathTo(key));
}

std::int32_t JSONObjectReader::int32(std::string_view key) const {
    // Numbers outside Int64 already fail in int64() and are reported as such; 2147483648 gets
    // through it and fails the check below.
    std::int64_t n = int64(key);
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, pathTo(key),
                            "Parsed JSON number <" + std::to_string(n) + "> does not fit in Int32.");
    }
    return static_cast<std::int32_t>(n);
}

std::uint64_t JSONObjectReader::uint64(std::string_view key) const {
    return json::asUInt64(value(key), pathTo(key));
}

std::uint32_t JSONObjectReader::uint32(std::string_view key) const {
    // The limit passed along makes the narrowing cast lossless: 4294967295 passes, 4294967296
    // throws.
    return std::uint32_t(json::asUInt64(value(key), pathTo(key), std::numeric_limits<std::uint32_t>::max(), "UInt32"));
}

std::uint16_t JSONObjectReader::uint16(std::string_view key) const {
    return std::uint16_t(json::asUInt64(value(key), pathTo(key), std::numeric_limits<std::uint16_t>::max(), "UInt16"));
}

double JSONObjectReader::number(std::string_view key) const { return json::asNumber(value(key), pathTo(key)); }

std::optional<double> JSONObjectReader::optionalNumber(std::string_view key) const {
    const JSON* v = optionalValue(key);
    if (!v) return std::nullopt;
    return json::asNumber(*v, pathTo(key));
}

Bytes JSONObjectReader::bytes(std::string_view key) const { return json::asBytes(value(key), pathTo(key)); }

std::optional<Bytes> JSONObjectReader::optionalBytes(std::string_view key) const {
    const JSON* v = optionalValue(key);
    if (!v) return std::nullopt;
    return json::asBytes(*v, pathTo(key));
}

UUID JSONObjectReader::uuid(std::string_view key) const {
    auto parsed = UUID::fromString(string(key));
    if (!parsed) fail(key, "Attempted to decode UUID from invalid UUID string.");
    return *parsed;
}

std::optional<UUID> JSONObjectReader::optionalUUID(std::string_view key) const {
    // Only a missing or null member gives nullopt; a malformed UUID still throws from uuid().
    if (!has(key)) return std::nullopt;
    return uuid(key);
}

JSONObjectReader JSONObjectReader::object(std::string_view key) const {
    // The nested reader refers to the same document and extends the path, so its errors name the
    // full way from the root.
    return JSONObjectReader(value(key), pathTo(key));
}

const JSON::array_t& JSONObjectReader::array(std::string_view key) const {
    const JSON& v = value(key);
    if (!v.is_array()) json::typeMismatch(pathTo(key), "Array", v);
    // No copy is made and the elements are unchecked; the caller converts each one, with indexPath
    // for its errors.
    return v.get_ref<const JSON::array_t&>();
}

void JSONObjectReader::fail(std::string_view key, const std::string& description) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, pathTo(key), description);
}

}  // namespace velto
