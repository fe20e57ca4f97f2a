#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// The header fields of an HTTP request or answer, in the order set. Names compare without
// regard to case.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields);

    // Sets `name` to `value`, replacing any earlier value of that name.
    void set(std::string name, std::string value);
    // Adds a field without replacing (an answer may repeat a name).
    void add(std::string name, std::string value);
    // The first value of `name`.
    std::optional<std::string> value(std::string_view name) const;
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

private:
    std::vector<Field> fields_;
};

}  // namespace velto
