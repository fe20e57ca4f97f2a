#pragma once

#include <stdexcept>
#include <string>

namespace velto {

// A failure of a key or crypto operation. Texts never carry key material.
class CryptoError : public std::runtime_error {
public:
    enum class Case {
        invalidKey,                // bytes that are not a usable key of the expected kind
        secureEnclaveUnavailable,  // no hardware-bound key store on this machine
        randomSourceFailed,        // the system's secure random source reported a failure
        operationFailed,           // the crypto library refused an operation
    };

    explicit CryptoError(Case errorCase);
    CryptoError(Case errorCase, const std::string& description)
        : std::runtime_error(description), case_(errorCase) {}

    Case errorCase() const { return case_; }

    friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace velto
