/*
 * Creates, imports, exports and uses P-256 keys through OpenSSL. A key starts as a private scalar,
 * drawn at random or read from 32 bytes; the public point is computed from it, and both are packed
 * into the EVP key that signing and export later read. Verification stands apart: it builds a
 * temporary key from the caller's public bytes and answers false for bad input, where the signing
 * side throws.
 */
#include "VeltoCore/Crypto/P256SigningKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "VeltoCore/Crypto/CryptoError.h"

namespace velto {

namespace {

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;

// Must name the same curve as the NID in group(), because points computed there are imported under
// this name.
constexpr char groupName[] = "prime256v1";

[[noreturn]] void fail(CryptoError::Case errorCase = CryptoError::Case::operationFailed) {
    throw CryptoError(errorCase);
}

const EC_GROUP* group() {
    // Created once, on first use, and kept for the life of the process, so callers never free it.
    // If creation fails the null is kept too, and later calls throw as well.
    static const EC_GROUP* const shared = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!shared) fail();
    return shared;
}

Bytes encodePoint(const EC_POINT* point, BN_CTX* ctx) {
    Bytes out(p256PublicKeyLength);
    // The encoding is 0x04 followed by X and Y of 32 bytes each, 1 + 32 + 32 = 65. OpenSSL returns
    // 0 on failure, which the length comparison catches.
    if (EC_POINT_point2oct(group(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) !=
        out.size()) {
        fail();
    }
    return out;
}

PointPtr publicPoint(const BIGNUM* scalar, BN_CTX* ctx) {
    PointPtr point(EC_POINT_new(group()), EC_POINT_free);
    // The scalar sits in the generator's argument and the other point is null, so this computes
    // scalar times the curve's generator.
    if (!point || EC_POINT_mul(group(), point.get(), scalar, nullptr, nullptr, ctx) != 1) fail();
    return point;
}

// Builds the EVP key from a scalar already known to lie in [1, n).
std::shared_ptr<EVP_PKEY> makeKey(const BIGNUM* scalar, const Bytes& publicKey) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The caller must pass a public key computed from this same scalar; the two are pushed as
    // given.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) !=
            1) {
        fail();
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        fail();
    }
    // Copies of P256SigningKey share this pointer, and the last one to go frees the key.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Takes the same route as makeKey with the public half only, but returns null on failure so that
// verification can answer false instead of throwing.
std::shared_ptr<EVP_PKEY> makePublicKey(ByteView publicKey) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) !=
            1) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

P256SigningKey P256SigningKey::generate() {
    CtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
    BNPtr scalar(BN_secure_new(), BN_clear_free);
    if (!ctx || !scalar) fail();
    const BIGNUM* order = EC_GROUP_get0_order(group());
    do {
        // The draw lies in 0 <= d < n. Zero is no valid private key, so the loop draws again.
        if (BN_priv_rand_range(scalar.get(), order) != 1) fail(CryptoError::Case::randomSourceFailed);
    } while (BN_is_zero(scalar.get()));

    PointPtr point = publicPoint(scalar.get(), ctx.get());
    BNPtr y(BN_new(), BN_clear_free);
    BNPtr negatedY(BN_new(), BN_clear_free);
    const BIGNUM* prime = EC_GROUP_get0_field(group());
    if (!y || !negatedY || EC_POINT_get_affine_coordinates(group(), point.get(), nullptr, y.get(), ctx.get()) != 1 ||
        BN_sub(negatedY.get(), prime, y.get()) != 1) {
        fail();
    }
    // Compact-representable: when p - Y is smaller, use n - d, whose point is (X, p - Y).
    if (BN_cmp(negatedY.get(), y.get()) < 0) {
        // Negating the scalar mirrors the point, and n - d still lies in [1, n). With a toy prime
        // of 23 and Y = 15, p - Y is 8, so the scalar is replaced; with Y = 8 it stays. As p is
        // odd, the two values cannot be equal. The point is then recomputed so that the encoded
        // public key matches the new scalar.
        if (BN_sub(scalar.get(), order, scalar.get()) != 1) fail();
        point = publicPoint(scalar.get(), ctx.get());
    }
    Bytes publicKey = encodePoint(point.get(), ctx.get());
    auto key = makeKey(scalar.get(), publicKey);
    return P256SigningKey(std::move(key), std::move(publicKey));
}

P256SigningKey P256SigningKey::fromRawRepresentation(ByteView raw) {
    if (raw.size() != p256PrivateKeyLength) fail(CryptoError::Case::invalidKey);
    CtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
    BNPtr scalar(BN_secure_new(), BN_clear_free);
    if (!ctx || !scalar || !BN_bin2bn(raw.data(), static_cast<int>(raw.size()), scalar.get())) fail();
    // Scalars outside 1 <= d < n are refused and not reduced, so two different inputs cannot yield
    // the same key.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group())) >= 0) {
        fail(CryptoError::Case::invalidKey);
    }
    // The scalar is kept as given even when its Y is the larger one, unlike in generate(), so
    // exporting an imported key returns the same 32 bytes.
    PointPtr point = publicPoint(scalar.get(), ctx.get());
    Bytes publicKey = encodePoint(point.get(), ctx.get());
    auto key = makeKey(scalar.get(), publicKey);
    return P256SigningKey(std::move(key), std::move(publicKey));
}

Bytes P256SigningKey::rawRepresentation() const {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) fail();
    // OpenSSL allocated this number for the caller; the wrapper wipes it when freeing it.
    BNPtr scalar(raw, BN_clear_free);
    Bytes out(p256PrivateKeyLength);
    // Pads with leading zeros to the full width: a scalar of 1 becomes 31 zero bytes and 0x01.
    // Without the padding such a key would come out short and fromRawRepresentation would reject
    // it.
    if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(out.size())) != int(out.size())) fail();
    return out;
}

Bytes P256SigningKey::signature(ByteView message) const {
    MDCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
        fail();
    }
    Bytes out(length);
    if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) fail();
    // DER length varies with the two numbers in the signature, so the buffer is cut from the
    // maximum to the length actually written.
    out.resize(length);
    return out;
}

bool isValidP256Signature(ByteView signature, ByteView message, ByteView publicKey) {
    // A refused key or signature leaves entries on this thread's error queue; drop them.
    struct ClearErrors {
        // Runs on each return below. It empties the thread's whole queue, so OpenSSL errors from
        // before this call are lost too.
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    // Only the 65-byte uncompressed form, and only a point that lies on the curve.
    if (publicKey.size() != p256PublicKeyLength || publicKey[0] != 0x04 || signature.empty()) return false;
    PointPtr point(EC_POINT_new(group()), EC_POINT_free);
    // The decoded point serves only as the curve check; the key below is built from the same
    // bytes.
    if (!point || EC_POINT_oct2point(group(), point.get(), publicKey.data(), publicKey.size(), nullptr) != 1) {
        return false;
    }
    auto key = makePublicKey(publicKey);
    if (!key) return false;
    MDCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
        return false;
    }
    // 1 is valid; 0 is a wrong signature; below 0 a malformed one (OpenSSL also refuses
    // DER that does not re-encode to the same bytes).
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace velto
