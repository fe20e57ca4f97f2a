#pragma once
// A signing key for update feeds and packages, and the documents a feed serves.

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoHost/Updates/HostUpdater.h"
#include "VeltoHost/Updates/SoftwareInstaller.h"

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

    // The key of a fixed 32-byte private key, for a build that carries its public half.
    explicit UpdateSigningKey(ByteView privateKey) {
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()));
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

// The host service's side of the updater's three closures.
struct HostServiceFake {
    bool sessionLive = false;
    bool updatesInstalling = false;
    int prepared = 0;
    int cancelled = 0;

    // An updater over this service whose update layer is made from `dependencies` (the
    // configuration comes from `entries`).
    std::unique_ptr<host::HostUpdater> makeUpdater(const host::BuildInfoDictionary& entries, bool testHost,
                                                   host::HostUpdateController::Dependencies dependencies,
                                                   TaskSleeper& sleeper) {
        host::HostUpdater::Framework framework;
        framework.mainExecutor = dependencies.mainExecutor;
        framework.sleeper = &sleeper;
        dependencies.sleeper = &sleeper;
        framework.makeController = [dependencies](const host::HostUpdateConfiguration& configuration,
                                                  host::UpdaterDelegate& delegate) {
            auto d = dependencies;
            d.configuration = configuration;
            return host::HostUpdateController::make(std::move(d), &delegate);
        };
        return std::make_unique<host::HostUpdater>(
            entries, testHost, [this] { return !sessionLive && !updatesInstalling; },
            [this] {
                if (sessionLive) return false;
                updatesInstalling = true;
                ++prepared;
                return true;
            },
            [this] {
                updatesInstalling = false;
                ++cancelled;
            },
            std::move(framework));
    }
};

// One way a check is refused: how the fixture serves it, and what the check must leave: only
// `expectedPaths` asked for, the one error the user read, admission reopened `expectedCancels`
// times.
template <class Fixture>
struct RefusalRow {
    std::string name;
    std::function<void(Fixture&)> serve;
    std::vector<std::string> expectedPaths;
    std::string expectedError;
    int expectedCancels;
};

// Nothing of a refused feed or package reached the installer or stayed on disk.
template <class Fixture>
void expectRefused(const RefusalRow<Fixture>& row, const std::vector<std::string>& requestedPaths, bool nothingStored,
                   const host::RecordingSoftwareInstaller& installer, const host::RecordingUpdateUserDriver& driver,
                   const HostServiceFake& host) {
    EXPECT_EQ(requestedPaths, row.expectedPaths) << row.name;
    EXPECT_TRUE(installer.handOffs().empty()) << row.name;
    EXPECT_TRUE(nothingStored) << row.name;
    EXPECT_EQ(driver.errors, std::vector<std::string>{row.expectedError}) << row.name;
    EXPECT_EQ(host.cancelled, row.expectedCancels) << row.name;
    EXPECT_FALSE(host.updatesInstalling) << row.name;
}

// A build's update settings: this feed and key, both flags on.
inline host::BuildInfoDictionary updateSettings(const std::string& feedURL, const std::string& key) {
    return {{host::updateinfo::feedURL, feedURL},
            {host::updateinfo::publicEDKey, key},
            {host::updateinfo::requireSignedFeed, true},
            {host::updateinfo::verifyBeforeExtraction, true}};
}

}  // namespace velto::testing
