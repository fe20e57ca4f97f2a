// Loads this computer's device key from the session bus's keyring as the host does, making and
// storing one when none is there, and prints its device identifier. It first waits for its
// standard input to close, so that a test can let several start at the same moment.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "VeltoCore/Identity/DeviceID.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoHost/Platform/SecretService/SecretServiceKeyStore.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: velto_device_key_probe SERVICE\n";
        return 2;
    }
    while (std::getchar() != EOF) {
    }
    try {
        velto::host::SecretServiceKeyStore store(argv[1], "device-key", "Morrowglint Host device key");
        auto signer = velto::DeviceIdentity::load(store, true);
        std::cout << velto::DeviceID(signer->publicKey()).rawValue() << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
