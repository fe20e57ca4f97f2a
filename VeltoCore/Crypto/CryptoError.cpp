/*
 * Maps the failure case to a fixed English sentence, which becomes the exception's what() text,
 * and keeps the case beside it so that callers can branch on it without parsing text.
 */
#include "VeltoCore/Crypto/CryptoError.h"

namespace velto {

namespace {

const char* describe(CryptoError::Case errorCase) {
    switch (errorCase) {
        case CryptoError::Case::invalidKey: return "The key data is not a valid P-256 key.";
        case CryptoError::Case::secureEnclaveUnavailable: return "No Secure Enclave is available on this machine.";
        case CryptoError::Case::randomSourceFailed: return "The system's secure random source failed.";
        case CryptoError::Case::operationFailed: return "A cryptographic operation failed.";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "A cryptographic operation failed.";
}

}  // namespace

CryptoError::CryptoError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(errorCase) {}

}  // namespace velto
