#pragma once

#include <concepts>
#include <functional>
#include <memory>

#include "VeltoCore/Identity/DeviceSigner.h"
#include "VeltoCore/Identity/KeyStore.h"
#include "VeltoCore/Identity/SecureEnclaveDeviceSigner.h"

namespace velto {

// Loads the device's lasting signer from a key store, creating and storing one on first use.
// Blob: one tag byte (0x00 software key, 0x01 Secure Enclave key), then the key bytes.
struct DeviceIdentity {
    static constexpr std::uint8_t softwareKeyTag = 0x00;
    static constexpr std::uint8_t secureEnclaveKeyTag = 0x01;

    using SecureEnclaveSignerFactory = std::function<std::shared_ptr<SecureEnclaveDeviceSigner>()>;

    // The enclave factory is used only when preferred and available.
    static std::shared_ptr<DeviceSigner> load(KeyStore& from, bool preferSecureEnclave);

    // Throws the store's error, DeviceIdentityError for an unreadable blob, or the key's error
    // when the stored key cannot be restored. An empty factory means none.
    static std::shared_ptr<DeviceSigner> load(KeyStore& from,
                                              const SecureEnclaveSignerFactory& createSecureEnclaveSigner);

    // A lambda would convert to both `bool` and the factory; this picks the factory.
    template <std::invocable F>
        requires(!std::same_as<std::remove_cvref_t<F>, SecureEnclaveSignerFactory>)
    static std::shared_ptr<DeviceSigner> load(KeyStore& from, F&& createSecureEnclaveSigner) {
        return load(from, SecureEnclaveSignerFactory(std::forward<F>(createSecureEnclaveSigner)));
    }
};

}  // namespace velto
