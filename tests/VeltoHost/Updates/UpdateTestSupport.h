#pragma once
// A signing key for update feeds and packages, and the documents a feed serves.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"

namespace velto::testing {

class UpdateSigningKey {
public:
    UpdateSigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &made);
        key_.reset(made);
    }

    std::string publicKeyBase64() const {
        Bytes raw(32);
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
        return base64Encode(raw);
    }

    Bytes sign(ByteView message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        Bytes signature(64);
        std::size_t length = signature.size();
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size());
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// A feed document offering `package` as `version` from `packageURL`, signed by `key`.
inline std::string feedDocument(const UpdateSigningKey& key, const std::string& version, const Bytes& package,
                                const std::string& packageURL) {
    JSON feed{{"version", version},
              {"packageURL", packageURL},
              {"packageLength", package.size()},
              {"packageSHA256", hexString(sha256(package))},
              {"packageSignature", base64Encode(key.sign(package))},
              {"releaseNotes", "Faster screens."}};
    return writeJSON(feed, JSONStyle::sortedKeys);
}

}  // namespace velto::testing
