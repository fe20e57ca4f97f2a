/*
 * Computes SHA-256, HMAC-SHA256 and HKDF-SHA256 through OpenSSL's EVP interfaces and turns a
 * refused call into CryptoError(operationFailed). The one-shot functions create and free their
 * OpenSSL objects within the call, while the running hash owns one heap-allocated digest context.
 * Reading the running digest finishes a copy of that context, so feeding can go on. The MAC check
 * recomputes the code with the same function that creates it.
 */
#include "VeltoCore/Crypto/Digests.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "VeltoCore/Crypto/CryptoError.h"

namespace velto {

namespace {

void check(bool ok) {
    if (!ok) throw CryptoError(CryptoError::Case::operationFailed);
}

// OpenSSL takes non-const pointers for read-only parameters.
void* mutableData(ByteView bytes) {
    // An empty view may hold a null pointer, and EVP_MAC_init reads a null key as "no key given"
    // instead of a key of length 0. A real address paired with size 0 keeps the empty key an
    // actual key.
    static unsigned char empty = 0;
    return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes digest(sha256Length);
    unsigned int length = 0;
    check(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1);
    check(length == sha256Length);
    return digest;
}

struct SHA256::Context {
    EVP_MD_CTX* md = nullptr;
};

SHA256::SHA256() : context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so both allocations are released by
        // hand. EVP_MD_CTX_free accepts null, which lets one branch serve both failures.
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw CryptoError(CryptoError::Case::operationFailed);
    }
}

SHA256::~SHA256() {
    // The context is null after a move out of this object.
    if (context_ != nullptr) EVP_MD_CTX_free(context_->md);
    delete context_;
}

SHA256::SHA256(const SHA256& other) : context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_MD_CTX_copy_ex(context_->md, other.context_->md) != 1) {
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw CryptoError(CryptoError::Case::operationFailed);
    }
}

SHA256& SHA256::operator=(const SHA256& other) {
    if (this != &other) {
        // The copy is complete before anything here changes, so a throw leaves this object as it
        // was. After the swap the local holds the old context and frees it.
        SHA256 copy(other);
        std::swap(context_, copy.context_);
    }
    return *this;
}

// The source is left without a context. It can be destroyed or assigned to, but must not be
// finalized, copied or fed data before that.
SHA256::SHA256(SHA256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

SHA256& SHA256::operator=(SHA256&& other) noexcept {
    // The old context passes to `other` and lives until that object is destroyed or assigned
    // again.
    std::swap(context_, other.context_);
    return *this;
}

void SHA256::update(ByteView data) {
    if (data.empty()) return;
    check(EVP_DigestUpdate(context_->md, data.data(), data.size()) == 1);
}

Bytes SHA256::finalized() const {
    // EVP_DigestFinal_ex closes a context to further updates, so it runs on a copy.
    SHA256 copy(*this);
    Bytes digest(sha256Length);
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(copy.context_->md, digest.data(), &length) == 1);
    check(length == sha256Length);
    return digest;
}

Bytes hmacSHA256(ByteView key, ByteView message) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    check(mac != nullptr);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    check(ctx != nullptr);
    char digestName[] = "SHA256";
    // Size 0 tells OpenSSL to measure the zero-terminated string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    check(EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(mutableData(key)), key.size(), params) == 1);
    check(EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1);
    Bytes out(sha256Length);
    std::size_t length = 0;
    check(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1);
    check(length == sha256Length);
    return out;
}

bool isValidHMACSHA256(ByteView mac, ByteView key, ByteView message) {
    // The comparison below reads 32 bytes from both buffers, so the length must be settled first.
    if (mac.size() != sha256Length) return false;
    Bytes expected = hmacSHA256(key, message);
    return CRYPTO_memcmp(expected.data(), mac.data(), sha256Length) == 0;
}

Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    check(kdf != nullptr);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    check(ctx != nullptr);
    char digestName[] = "SHA256";
    // Five slots hold digest, key, salt, info and the end marker. Without a salt n stops one lower
    // and four are used.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(inputKeyMaterial),
                                                    inputKeyMaterial.size());
    // RFC 5869: no salt is the same as a salt of HashLen zero bytes, which OpenSSL uses itself.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(outputLength);
    // HKDF can expand to at most 255 blocks of 32 bytes, so a request above 8160 bytes fails here
    // and throws.
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1);
    return out;
}

}  // namespace velto
