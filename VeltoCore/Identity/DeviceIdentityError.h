#pragma once

#include <cstdint>
#include <stdexcept>

namespace velto {

// A stored key blob that cannot be read.
class DeviceIdentityError : public std::runtime_error {
public:
    enum class Case { unknownKeyTag, emptyBlob };

    static DeviceIdentityError unknownKeyTag(std::uint8_t tag);
    static DeviceIdentityError emptyBlob();

    Case errorCase() const { return case_; }
    // The refused tag byte; 0 for emptyBlob.
    std::uint8_t tag() const { return tag_; }

    friend bool operator==(const DeviceIdentityError& a, const DeviceIdentityError& b) {
        return a.case_ == b.case_ && a.tag_ == b.tag_;
    }

private:
    DeviceIdentityError(Case errorCase, std::uint8_t tag, const char* text);

    Case case_;
    std::uint8_t tag_;
};

}  // namespace velto
