#include "VeltoCore/Identity/DeviceIdentity.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "VeltoCore/Identity/DeviceIdentityError.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Support/Log.h"

namespace velto {

namespace {

// Wipes key bytes when they go out of scope, whatever way the load ends.
struct SecretBytes {
    Bytes bytes;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

SecretBytes blob(std::uint8_t tag, ByteView payload) {
    SecretBytes out;
    out.bytes.reserve(payload.size() + 1);
    out.bytes.push_back(tag);
    out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
    return out;
}

std::shared_ptr<DeviceSigner> restore(const Bytes& stored) {
    if (stored.empty()) throw DeviceIdentityError::emptyBlob();
    ByteView payload = ByteView(stored).subspan(1);
    switch (stored.front()) {
        case DeviceIdentity::secureEnclaveKeyTag: return std::make_shared<SecureEnclaveDeviceSigner>(payload);
        case DeviceIdentity::softwareKeyTag: return std::make_shared<SoftwareDeviceSigner>(payload);
        default: throw DeviceIdentityError::unknownKeyTag(stored.front());
    }
}

// Stores a key just made, only while no key is stored: when another process of this user
// stored one first, that key is the device's and this process signs with it too; never
// overwritten, since the other process may already have shown it to a client. Read back after
// the write, so the key signed with is the one every later load finds.
std::shared_ptr<DeviceSigner> storeNew(KeyStore& to, ByteView blob, std::shared_ptr<DeviceSigner> made) {
    bool added = true;
    try {
        to.add(blob);
    } catch (const KeychainError& error) {
        if (error.status() != KeychainError::duplicateItem) throw;
        added = false;
    }
    auto stored = to.load();
    if (!stored) {
        if (added) return made;
        throw KeychainError(KeychainError::duplicateItem);
    }
    SecretBytes held{std::move(*stored)};
    if (std::equal(held.bytes.begin(), held.bytes.end(), blob.begin(), blob.end())) return made;
    return restore(held.bytes);
}

}  // namespace

DeviceIdentityError::DeviceIdentityError(Case errorCase, std::uint8_t tag, const char* text)
    : std::runtime_error(text), case_(errorCase), tag_(tag) {}

DeviceIdentityError DeviceIdentityError::unknownKeyTag(std::uint8_t tag) {
    return DeviceIdentityError(Case::unknownKeyTag, tag, "The stored device key has an unknown key tag.");
}

DeviceIdentityError DeviceIdentityError::emptyBlob() {
    return DeviceIdentityError(Case::emptyBlob, 0, "The stored device key is empty.");
}

std::shared_ptr<DeviceSigner> DeviceIdentity::load(KeyStore& from, bool preferSecureEnclave) {
    SecureEnclaveSignerFactory factory;
    if (preferSecureEnclave && SecureEnclaveDeviceSigner::isAvailable()) {
        factory = [] { return std::make_shared<SecureEnclaveDeviceSigner>(); };
    }
    return load(from, factory);
}

std::shared_ptr<DeviceSigner> DeviceIdentity::load(KeyStore& from,
                                                   const SecureEnclaveSignerFactory& createSecureEnclaveSigner) {
    if (auto stored = from.load()) {
        SecretBytes held{std::move(*stored)};
        // The stored blob decides the kind; it is never rewritten or deleted here.
        return restore(held.bytes);
    }

    if (createSecureEnclaveSigner) {
        std::shared_ptr<SecureEnclaveDeviceSigner> enclave;
        try {
            enclave = createSecureEnclaveSigner();
        } catch (const std::exception& error) {
            Log(logsubsystem::core, "identity")
                .error(std::string("Secure Enclave key creation failed, using a software key: ") + error.what());
        } catch (...) {
            Log(logsubsystem::core, "identity")
                .error("Secure Enclave key creation failed, using a software key: unknown error");
        }
        if (enclave) return storeNew(from, blob(secureEnclaveKeyTag, enclave->dataRepresentation()).bytes, enclave);
    }

    auto software = std::make_shared<SoftwareDeviceSigner>();
    SecretBytes raw{software->rawRepresentation()};
    return storeNew(from, blob(softwareKeyTag, raw.bytes).bytes, software);
}

}  // namespace velto
