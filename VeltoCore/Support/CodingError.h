#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace velto {

// A failure to read a value from its wire form. `what()` is the description.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch, valueNotFound };

    DecodingError(Kind kind, std::vector<std::string> codingPath, const std::string& description)
        : std::runtime_error(description), kind_(kind), codingPath_(std::move(codingPath)) {}

    Kind kind() const { return kind_; }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    // The last key of the path, or "" at the top level.
    std::string key() const { return codingPath_.empty() ? std::string() : codingPath_.back(); }
    std::string description() const { return what(); }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
};

// A value that refuses to be written. `what()` is the description.
class EncodingError : public std::runtime_error {
public:
    enum class Kind { invalidValue };

    explicit EncodingError(const std::string& description, std::vector<std::string> codingPath = {})
        : std::runtime_error(description), codingPath_(std::move(codingPath)) {}

    Kind kind() const { return Kind::invalidValue; }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    std::string description() const { return what(); }

private:
    std::vector<std::string> codingPath_;
};

const char* toString(DecodingError::Kind kind);

}  // namespace velto
