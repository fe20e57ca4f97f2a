/*
 * Exercises the life of a device key: making it, storing it as a tagged blob, loading it again and
 * checking its signatures. DeviceIdentity::load reads a KeyStore first; a blob found there decides
 * the key, and an empty store leads to a new key that is added and read back. The stores defined
 * here count calls, fail on demand or imitate a second process, so the tests can see which of
 * those steps ran. A blob is one tag byte followed by the key's own bytes, and the tests strip
 * that byte to rebuild the signer.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "VeltoCore/Crypto/CryptoError.h"
#include "VeltoCore/Identity/DeviceIdentity.h"
#include "VeltoCore/Identity/DeviceIdentityError.h"
#include "VeltoCore/Identity/DeviceSignature.h"
#include "VeltoCore/Identity/InMemoryKeyStore.h"
#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Identity/SoftwareDeviceSigner.h"
#include "VeltoCore/Support/Log.h"

namespace velto {
namespace {

// Records log lines for the duration of a test.
class LogCapture {
public:
    // The sink captures this object's address, so the capture has to stay in place until its
    // destructor puts the previous sink back. Without that, later log lines would be pushed into a
    // destroyed vector.
    LogCapture() {
        old_ = Log::setSink([this](const LogRecord& record) { records.push_back(record); });
    }
    ~LogCapture() { Log::setSink(old_); }
    std::vector<LogRecord> records;

private:
    Log::Sink old_;
};

// A store whose save fails until told otherwise.
class FailingSaveStore final : public KeyStore {
public:
    std::optional<Bytes> load() override {
        // Counted before the inner store is asked, so reads that find nothing count too.
        ++loads;
        return inner.load();
    }
    void save(ByteView bytes) override {
        // Thrown before the inner store is touched, so a failed save leaves no partial value
        // behind. The status also differs from duplicateItem, which a load treats as another
        // process having stored first.
        if (failSaves) throw KeychainError(KeychainError::interactionNotAllowed);
        inner.save(bytes);
    }
    void add(ByteView bytes) override {
        if (failSaves) throw KeychainError(KeychainError::interactionNotAllowed);
        inner.add(bytes);
    }
    void remove() override { inner.remove(); }
    InMemoryKeyStore inner;
    bool failSaves = true;
    int loads = 0;
};

TEST(DeviceSignature, ChecksOnlyWellFormedSignaturesOfTheMessage) {
    SoftwareDeviceSigner signer;
    Bytes message = bytesOf("offer payload");
    Bytes signature = signer.signature(message);
    EXPECT_TRUE(DeviceSignature::isValid(signature, message, signer.publicKey()));

    // An uncompressed key is 65 bytes: the prefix 0x04, 32 bytes of X and 32 bytes of Y. Dropping
    // the first byte leaves the bare coordinates, and 0x02 announces a compressed key, which would
    // be 33 bytes long.
    Bytes keyWithoutPrefix(signer.publicKey().begin() + 1, signer.publicKey().end());
    Bytes compressedPrefix = signer.publicKey();
    compressedPrefix[0] = 0x02;
    Bytes offCurve = signer.publicKey();
    // Index 64 is the last byte of Y. A given X fits at most two values of Y, so flipping one bit
    // moves the point off the curve while length and prefix stay right.
    offCurve[64] ^= 1;
    // Raw r || s in place of DER: the two integers of a real signature, 32 bytes each.
    Bytes rawRS(64, 0x11);
    struct Case {
        const char* name;
        Bytes signature, message, key;
    };
    for (const auto& c : std::vector<Case>{
             {"64-byte key", signature, message, keyWithoutPrefix},
             {"wrong prefix", signature, message, compressedPrefix},
             {"point off the curve", signature, message, offCurve},
             {"raw r||s", rawRS, message, signer.publicKey()},
             {"empty signature", {}, message, signer.publicKey()},
             {"other message", signature, bytesOf("offer payloaD"), signer.publicKey()},
             {"other key", signature, message, SoftwareDeviceSigner().publicKey()},
         }) {
        // Malformed keys and signatures must give false just as a mismatch does; an exception
        // would fail the test.
        EXPECT_FALSE(DeviceSignature::isValid(c.signature, c.message, c.key)) << c.name;
    }
}

TEST(SoftwareDeviceSigner, RestoresFromItsScalarAndRefusesOtherBytes) {
    SoftwareDeviceSigner signer;
    ASSERT_EQ(signer.publicKey().size(), 65u);
    EXPECT_EQ(signer.publicKey()[0], 0x04);
    SoftwareDeviceSigner restored(signer.rawRepresentation());
    EXPECT_EQ(restored.publicKey(), signer.publicKey());

    // The order of the P-256 group. A private scalar lies between 1 and this value minus one, so
    // the order itself is the smallest number that is too large.
    Bytes order = *bytesFromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // The first three have the wrong length; the other three are 32 bytes long but out of range:
    // zero, the order, and the largest 32-byte number.
    for (const Bytes& bad : {Bytes{}, Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), order, Bytes(32, 0xff)}) {
        EXPECT_THROW(SoftwareDeviceSigner{bad}, CryptoError) << hexString(bad);
    }
}

TEST(SoftwareDeviceSigner, NewKeysAreCompactRepresentable) {
    // Y must be the smaller of Y and p - Y.
    BIGNUM* prime = BN_new();
    BIGNUM* y = BN_new();
    BIGNUM* negated = BN_new();
    ASSERT_TRUE(BN_hex2bn(&prime, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"));
    // A random key meets the condition about half the time, so 16 unconstrained keys would pass by
    // luck roughly once in 65,536 runs.
    for (int i = 0; i < 16; ++i) {
        SoftwareDeviceSigner signer;
        // Offset 33 skips the prefix byte and the 32 bytes of X.
        ASSERT_TRUE(BN_bin2bn(signer.publicKey().data() + 33, 32, y));
        ASSERT_TRUE(BN_sub(negated, prime, y));
        EXPECT_LE(BN_cmp(y, negated), 0);
    }
    BN_free(prime);
    BN_free(y);
    BN_free(negated);
}

TEST(DeviceIdentity, CreatesASoftwareKeyOnceAndKeepsIt) {
    InMemoryKeyStore store;
    auto first = DeviceIdentity::load(store, false);
    auto stored = store.load();
    ASSERT_TRUE(stored);
    // One tag byte, 0x00 for a software key, and the 32-byte scalar.
    ASSERT_EQ(stored->size(), 33u);
    EXPECT_EQ(stored->front(), 0x00);
    auto second = DeviceIdentity::load(store, true);  // a stored blob decides the kind
    EXPECT_EQ(second->publicKey(), first->publicKey());
    EXPECT_EQ(store.load(), stored);
    Bytes message = bytesOf("m");
    // Signing with the reloaded key and verifying under the first one's public key shows that the
    // private half survived storage as well.
    EXPECT_TRUE(DeviceSignature::isValid(second->signature(message), message, first->publicKey()));
}

TEST(DeviceIdentity, PreferenceWithoutAnEnclaveGivesASoftwareKeySilently) {
    LogCapture log;
    InMemoryKeyStore store;
    // Having no enclave is an ordinary condition, so the preference gives way without a log line.
    // The next test covers creation that was attempted and failed, which does log.
    DeviceIdentity::load(store, true);
    EXPECT_EQ(store.load()->front(), 0x00);
    EXPECT_TRUE(log.records.empty());
}

TEST(DeviceIdentity, FailedEnclaveCreationLogsOnceAndFallsBackToSoftware) {
    LogCapture log;
    InMemoryKeyStore store;
    // This overload takes the function that makes the enclave key, so a failure can be provoked on
    // a machine of either kind.
    auto signer = DeviceIdentity::load(
        store, [] () -> std::shared_ptr<SecureEnclaveDeviceSigner> { throw CryptoError(CryptoError::Case::secureEnclaveUnavailable); });
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].level, LogLevel::error);
    EXPECT_EQ(log.records[0].subsystem, "dev.velto.core");
    EXPECT_EQ(log.records[0].category, "identity");
    EXPECT_EQ(log.records[0].message, "Secure Enclave key creation failed, using a software key: " +
                                          std::string(CryptoError(CryptoError::Case::secureEnclaveUnavailable).what()));
    auto stored = store.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 33u);
    EXPECT_EQ(stored->front(), 0x00);
    // The stored scalar must belong to the signer that was returned; otherwise the next load would
    // come up with a different identity.
    EXPECT_EQ(SoftwareDeviceSigner(ByteView(*stored).subspan(1)).publicKey(), signer->publicKey());
}

TEST(DeviceIdentity, UnreadableBlobsFailAndStayUntouched) {
    struct Case {
        Bytes blob;
        std::function<void(const std::exception_ptr&)> check;
    };
    // Builds a check for one expected error. The exception is rethrown to recover its type, and
    // the catch-all turns a wrong type into a test failure instead of letting it escape.
    auto identityError = [](DeviceIdentityError expected) {
        return [expected](const std::exception_ptr& thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const DeviceIdentityError& error) {
                EXPECT_EQ(error, expected);
            } catch (...) {
                ADD_FAILURE() << "expected DeviceIdentityError";
            }
        };
    };
    auto keyError = [](CryptoError::Case expected) {
        return [expected](const std::exception_ptr& thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const CryptoError& error) {
                EXPECT_EQ(error.errorCase(), expected);
            } catch (...) {
                ADD_FAILURE() << "expected CryptoError";
            }
        };
    };
    // The tag is judged before the key bytes: 0x02 and 0xff fail as unknown whatever follows. With
    // tag 0x00 the rest must be a 32-byte scalar, so no bytes at all and the 33 left of a 34-byte
    // blob are both invalid keys. Tag 0x01 asks for the enclave and does not fall back to
    // software.
    std::vector<Case> cases = {
        {{}, identityError(DeviceIdentityError::emptyBlob())},
        {{0x02}, identityError(DeviceIdentityError::unknownKeyTag(2))},
        {{0xff, 1, 2}, identityError(DeviceIdentityError::unknownKeyTag(0xff))},
        {{0x00}, keyError(CryptoError::Case::invalidKey)},
        {Bytes(34, 0x00), keyError(CryptoError::Case::invalidKey)},
        {{0x01, 9, 9, 9}, keyError(CryptoError::Case::secureEnclaveUnavailable)},
    };
    for (const auto& c : cases) {
        InMemoryKeyStore store;
        store.save(c.blob);
        std::exception_ptr thrown;
        try {
            DeviceIdentity::load(store, true);
        } catch (...) {
            thrown = std::current_exception();
        }
        ASSERT_TRUE(thrown) << hexString(c.blob);
        c.check(thrown);
        // Putting a new key in place of an unreadable blob would silently change the device's
        // identity, so the blob must remain byte for byte.
        EXPECT_EQ(store.load(), c.blob);
    }
    EXPECT_NE(DeviceIdentityError::unknownKeyTag(2), DeviceIdentityError::unknownKeyTag(3));
}

TEST(DeviceIdentity, FailedSaveFailsTheLoadAndTheNextLoadTriesAgain) {
    FailingSaveStore store;
    // The read finds nothing, a key is made, and storing it throws. The error comes out of load,
    // so no caller gets a signer whose key would be lost.
    EXPECT_THROW(DeviceIdentity::load(store, false), KeychainError);
    EXPECT_FALSE(store.inner.load());
    store.failSaves = false;
    // Read one was the failed attempt; this call makes read two, which finds nothing, and read
    // three after adding.
    auto signer = DeviceIdentity::load(store, false);
    // Each load reads the store afresh; the one that stored a key reads it back once.
    EXPECT_EQ(store.loads, 3);
    ASSERT_TRUE(store.inner.load());
    EXPECT_EQ(SoftwareDeviceSigner(ByteView(*store.inner.load()).subspan(1)).publicKey(), signer->publicKey());
}

// Two processes of one user make the device key at once. Whoever stores second finds the first
// one's key and signs with it, never overwriting it (the first may have shown it to a client);
// and a key read back after storing that is not the one just made (an older one the store
// prefers) is the one used.
TEST(DeviceIdentity, AKeyStoredByAnotherProcessFirstIsTheOneUsed) {
    class RacedStore final : public KeyStore {
    public:
        std::optional<Bytes> load() override {
            // The first read reports an empty store even when the inner one holds a key. That is
            // what a process sees when it looks just before the other one stores.
            if (std::exchange(firstLoad, false)) return std::nullopt;
            return readBack ? readBack : inner.load();
        }
        void save(ByteView bytes) override {
            // Counts overwriting saves; add goes past this counter, so the expected total stays
            // zero.
            ++saves;
            inner.save(bytes);
        }
        void add(ByteView bytes) override { inner.add(bytes); }
        void remove() override { inner.remove(); }
        InMemoryKeyStore inner;
        std::optional<Bytes> readBack;  // what a read after the store gives; none: the store
        bool firstLoad = true;
        int saves = 0;
    };
    struct Case {
        const char* name;
        bool storedByAnother;  // the other process's key is in the store before this one adds
        bool olderReadBack;    // the read after adding gives an older key
    };
    for (const auto& c : {Case{"the other process stored first", true, false},
                          Case{"an older key is read back", false, true}}) {
        SCOPED_TRACE(c.name);
        RacedStore store;
        InMemoryKeyStore otherStore;
        // The other process's key goes straight into the inner store, so the raced store's
        // first-read flag is still unspent. In the second row it goes into a separate store, whose
        // blob becomes the read-back value.
        auto other = DeviceIdentity::load(c.storedByAnother ? store.inner : otherStore, false);
        if (c.olderReadBack) store.readBack = otherStore.load();
        const auto before = store.inner.load();
        // In the first row the read is empty, the add is refused as a duplicate, and the next read
        // gives the other key. In the second row the add succeeds, but the read after it gives the
        // older blob, which wins over the key just made.
        auto signer = DeviceIdentity::load(store, false);
        EXPECT_EQ(signer->publicKey(), other->publicKey());
        EXPECT_EQ(store.saves, 0) << "nothing is ever written over";
        if (c.storedByAnother) {
            // Checked for the first row alone, since in the second the add does put a new blob
            // into the inner store.
            EXPECT_EQ(store.inner.load(), before);
        }
    }

    // Any other refusal still fails the load.
    FailingSaveStore failing;
    EXPECT_THROW(DeviceIdentity::load(failing, false), KeychainError);
}

TEST(KeyStores, InMemoryStoreIsSharedAndKeepsEmptyValues) {
    InMemoryKeyStore store;
    KeyStore& a = store;
    KeyStore& b = store;
    EXPECT_FALSE(a.load());
    // Removing from an empty store is not an error.
    a.remove();
    // An empty value still counts as stored: load must give a present but empty result, which
    // DeviceIdentity reports as an empty blob rather than as a missing key.
    a.save(Bytes{});
    ASSERT_TRUE(b.load());
    EXPECT_TRUE(b.load()->empty());
    a.save(bytesOf("A"));
    a.save(bytesOf("B"));
    EXPECT_EQ(b.load(), bytesOf("B"));
    // Adding keeps a value that is there and refuses.
    try {
        a.add(bytesOf("C"));
        ADD_FAILURE() << "added over a value";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::duplicateItem);
    }
    EXPECT_EQ(b.load(), bytesOf("B"));
    b.remove();
    EXPECT_FALSE(a.load());
    a.add(bytesOf("C"));
    EXPECT_EQ(b.load(), bytesOf("C"));
}

TEST(KeyStores, KeychainErrorTexts) {
    EXPECT_EQ(std::string(KeychainError(12345).what()), "Keychain error 12345: unknown error");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // the system's wording after it is left open.
    EXPECT_EQ(std::string(KeychainError(-25300).what()).rfind("Keychain error -25300: ", 0), 0u);
    EXPECT_EQ(KeychainError(-26275), KeychainError(KeychainError::decode));
    EXPECT_NE(KeychainError(-26275), KeychainError(-25300));
}

}  // namespace
}  // namespace velto
