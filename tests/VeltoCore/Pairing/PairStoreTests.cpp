/*
 * Tests the stores that keep paired devices by identifier, and the check that compares a peer's
 * hello with them. A shared contract runs against both the file store and the in-memory store; the
 * tests after it cover what only a file has, such as its exact text, permissions, replacement on
 * save, leftovers and damage. They work in a temporary folder and read or write the file directly
 * between store calls, because the store is expected to notice what others put there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "VeltoCore/Pairing/FilePairStore.h"
#include "VeltoCore/Pairing/InMemoryPairStore.h"
#include "VeltoCore/Pairing/PairCheck.h"

namespace velto {
namespace {

// The digit must make a valid identifier, as the lower-case letters a to f used here do, because
// the optional is dereferenced directly.
DeviceID id(char digit) { return *DeviceID::make(std::string(32, digit)); }

// The key is 65 bytes that all hold the digit's character code, so devices with different digits
// also differ in their keys. The date counts seconds since 2001.
PairedDevice device(char digit, double pairedAt, std::string name = "Phone") {
    return PairedDevice{id(digit), std::move(name), Bytes(65, std::uint8_t(digit)), AuthorizationTier::full,
                        PairingDate{pairedAt}};
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pair-store.XXXXXX").string();
        // Replaces the six X's in place, which is why the pattern is a writable string, and
        // creates a folder of its own for each object.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Reads in binary, so comparisons are byte for byte. A file that cannot be opened reads as empty
// text.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is complete before the
// next store call. An existing file is overwritten in place and keeps its inode.
void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The word struct is needed because a function has the same name. A failed call is recorded as a
// test failure and yields a zeroed result.
struct stat statOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// The behaviour both stores share.
class PairStoreContract : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the store: true for the file, false for memory. The VeltoHost folder
    // does not exist yet, so the file store has to create it.
    void SetUp() override {
        if (GetParam()) {
            store_ = std::make_unique<FilePairStore>(folder_.path() / "VeltoHost" / "paired-devices.json");
        } else {
            store_ = std::make_unique<InMemoryPairStore>();
        }
    }
    // Declared before the store and so destroyed after it: the folder outlasts the store that
    // writes there.
    TemporaryFolder folder_;
    std::unique_ptr<PairStore> store_;
};

TEST_P(PairStoreContract, UpsertReplacesRemoveForgetsAllSorts) {
    EXPECT_TRUE(store_->all().empty());
    EXPECT_EQ(store_->device(id('a')), std::nullopt);

    store_->upsert(device('b', 200));
    store_->upsert(device('a', 200));
    store_->upsert(device('c', 100));
    store_->upsert(device('f', 300.5));
    std::vector<char> order;
    for (const auto& d : store_->all()) order.push_back(d.deviceID.rawValue()[0]);
    // Sorted by pairing date, then by identifier: c has 100, a and b share 200 and come out as a,
    // b although b was stored first, and f has 300.5.
    EXPECT_EQ(order, (std::vector<char>{'c', 'a', 'b', 'f'}));

    // The same identifier replaces the whole record, date included: 50 moves it ahead of c's 100,
    // and the count stays at four.
    auto renamed = device('b', 50, "Renamed");
    renamed.tier = AuthorizationTier::viewOnly;
    store_->upsert(renamed);
    EXPECT_EQ(store_->device(id('b')), renamed);
    EXPECT_EQ(store_->all().size(), 4u);
    EXPECT_EQ(store_->all().front(), renamed);

    store_->remove(id('b'));
    // No device e was stored; removing it is not an error and changes nothing.
    store_->remove(id('e'));
    EXPECT_EQ(store_->device(id('b')), std::nullopt);
    EXPECT_EQ(store_->all().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, PairStoreContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

class FilePairStoreTest : public ::testing::Test {
protected:
    TemporaryFolder folder_;
    // Two folder levels are missing at first, so the tests can check how both are created. The
    // path is declared before the store because the store is built from it.
    std::filesystem::path url_ = folder_.path() / "data" / "VeltoHost" / "paired-devices.json";
    FilePairStore store_{url_};
};

TEST_F(FilePairStoreTest, MissingFileIsAnEmptyStoreAndNothingIsWritten) {
    EXPECT_TRUE(store_.all().empty());
    EXPECT_EQ(store_.device(id('a')), std::nullopt);
    // Removing from a store that has no file must not create one, nor even its folder.
    store_.remove(id('a'));
    EXPECT_FALSE(std::filesystem::exists(url_.parent_path()));
}

TEST_F(FilePairStoreTest, WritesTheGoldenFilePrivately) {
    auto phone = device('a', 760000000.25, "Anna/Phone");
    // These three bytes encode to "+/8B", which covers both special characters of standard Base64.
    // The file writes each slash as "\/", in the key as in the name.
    phone.publicKey = {0xFB, 0xFF, 0x01};
    store_.upsert(phone);
    EXPECT_EQ(contents(url_),
              R"([{"deviceID":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Anna\/Phone","pairedAt":760000000.25,)"
              R"("publicKey":"+\/8B","tier":"full"}])");
    // The mask keeps all the permission bits, so this demands access for the owner alone, and the
    // same is asked of both folders the store created.
    EXPECT_EQ(statOf(url_).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(url_.parent_path()).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(url_.parent_path().parent_path()).st_mode & 07777, 0700u);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(url_.parent_path()), {}), 1);

    // An upserted record moves to the end of the file.
    store_.upsert(device('b', 1));
    store_.upsert(device('a', 2));
    // Decodes the file itself, because all() sorts its result and would not show the order of the
    // records in the file.
    auto inFile = FilePairStore::decodeFile(bytesOf(contents(url_)));
    ASSERT_EQ(inFile.size(), 2u);
    EXPECT_EQ(inFile[0].deviceID, id('b'));
    EXPECT_EQ(inFile[1].deviceID, id('a'));
}

TEST_F(FilePairStoreTest, PairingDatesSurviveRewritesExactly) {
    // Has more digits than a double can hold. The three upserts that follow each rewrite the file,
    // so the value goes through repeated decoding and encoding and must come back bit for bit.
    const double awkward = 760123456.123456789;
    store_.upsert(device('a', awkward));
    for (char other : {'b', 'c', 'd'}) store_.upsert(device(other, 1));
    EXPECT_EQ(store_.device(id('a'))->pairedAt.secondsSince2001, awkward);

    // 978307200 is the start of 2001 in Unix seconds, so this moment is 100 on the store's scale.
    auto time = std::chrono::system_clock::time_point(std::chrono::seconds(978307200 + 100));
    EXPECT_EQ(PairingDate::from(time).secondsSince2001, 100);
    EXPECT_EQ(PairingDate{100}.timePoint(), time);
}

TEST_F(FilePairStoreTest, DatesBeyondTheClockLoadAndClamp) {
    using Time = std::chrono::system_clock::time_point;
    std::filesystem::create_directories(url_.parent_path());
    // Both dates are valid JSON numbers far outside the system clock's range. Converting them
    // clamps to the nearest end of that range, while sorting still puts the negative one first.
    put(url_, R"([{"deviceID":")" + std::string(32, 'a') +
                  R"(","name":"far","pairedAt":1e300,"publicKey":"","tier":"full"},{"deviceID":")" +
                  std::string(32, 'b') +
                  R"(","name":"early","pairedAt":-1e300,"publicKey":"","tier":"full"}])");
    auto stored = store_.all();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].name, "early");
    EXPECT_EQ(stored[0].pairedAt.timePoint(), Time::min());
    EXPECT_EQ(stored[1].pairedAt.timePoint(), Time::max());
    // The stored number itself is kept as it was.
    EXPECT_EQ(stored[1].pairedAt.secondsSince2001, 1e300);
    // Just inside the clock's range the conversion is exact to the second.
    const double nearEnd = 8.0e9;
    // The sum is 8978307200 seconds after 1970. A clock that counts nanoseconds in 64 bits ends
    // near 9223372036, so this still fits and must not be clamped.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(PairingDate{nearEnd}.timePoint().time_since_epoch())
            .count(),
        978307200 + 8000000000LL);
}

TEST_F(FilePairStoreTest, ASaveRemovesWhatSavesCutShortLeftBehind) {
    std::filesystem::create_directories(url_.parent_path());
    const auto folder = url_.parent_path();
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Leaves a partial file behind, dated an hour back if stale. Only a file that is old and also
    // has the save's name with a six-character ending may go; the other three each miss one of
    // these conditions.
    auto leave = [&](const std::string& name, bool stale) {
        put(folder / name, "[{\"partial");
        if (stale) std::filesystem::last_write_time(folder / name, old);
    };
    leave(".paired-devices.json.Ab3xYz", true);    // a save cut short
    leave(".paired-devices.json.q1w2e3", false);   // a save that may still be running
    leave(".paired-devices.json.toolong1", true);  // not a name a save gives
    leave("notes.txt", true);
    store_.upsert(device('a', 1));
    EXPECT_FALSE(std::filesystem::exists(folder / ".paired-devices.json.Ab3xYz"));
    EXPECT_TRUE(std::filesystem::exists(folder / ".paired-devices.json.q1w2e3"));
    EXPECT_TRUE(std::filesystem::exists(folder / ".paired-devices.json.toolong1"));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
    EXPECT_EQ(store_.all().size(), 1u);
}

TEST_F(FilePairStoreTest, RemovingAnUnknownIdentifierDoesNotRewrite) {
    store_.upsert(device('a', 1));
    // A save puts a new file in place of the old one, so an unchanged inode and modification time
    // show that nothing was written.
    auto before = statOf(url_);
    store_.remove(id('b'));
    auto after = statOf(url_);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    store_.remove(id('a'));
    EXPECT_NE(statOf(url_).st_ino, before.st_ino);
    // Removing the last device leaves an empty array and does not delete the file.
    EXPECT_EQ(contents(url_), "[]");
}

TEST_F(FilePairStoreTest, ReadsWhatAnotherWriterLeftAndIgnoresUnknownKeys) {
    std::filesystem::create_directories(url_.parent_path());
    // The keys come in another order than the store writes, and "note" is unknown to it. The key
    // text "AQI=" decodes to the bytes 1 and 2, and an empty name is accepted.
    put(url_, R"([{"tier":"viewOnly","publicKey":"AQI=","pairedAt":5,"name":"","deviceID":")" +
                  std::string(32, 'c') + R"(","note":true}])");
    auto stored = store_.all();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (PairedDevice{id('c'), "", Bytes{1, 2}, AuthorizationTier::viewOnly, PairingDate{5}}));
    // The store has already read the old content, so an empty result shows that it reads the file
    // anew.
    put(url_, "[]");
    EXPECT_TRUE(store_.all().empty());
}

TEST_F(FilePairStoreTest, CorruptFileFailsEveryOperationAndStaysUntouched) {
    std::filesystem::create_directories(url_.parent_path());
    const std::string valid = R"({"deviceID":")" + std::string(32, 'a') +
                              R"(","name":"n","pairedAt":1,"publicKey":"AQI=","tier":"full"})";
    // Returns a file with one record in which a single key is changed. The value is JSON text; an
    // empty one removes the key, so with("name", "") tests a missing name, not an empty one.
    auto with = [&](const std::string& key, const std::string& value) {
        auto record = parseJSON(valid);
        if (value.empty()) {
            record.erase(key);
        } else {
            record[key] = parseJSON(value);
        }
        return "[" + record.dump() + "]";
    };
    // Each entry must spoil the file as a whole. "AQI" lacks its Base64 padding, and the last
    // entry puts a bare number after a valid record, which must not be loaded alone.
    std::vector<std::string> corrupt = {
        "not json",
        R"({"deviceID":"x"})",
        with("tier", R"("owner")"),
        with("deviceID", "\"" + std::string(32, 'A') + "\""),
        with("deviceID", "\"" + std::string(31, 'a') + "\""),
        with("publicKey", R"("AQI")"),
        with("pairedAt", R"("2024-01-01")"),
        with("name", ""),
        "[" + valid + ",7]",
    };
    for (const auto& text : corrupt) {
        put(url_, text);
        auto inode = statOf(url_).st_ino;
        // The writing operations must fail as well; otherwise a save would replace the damaged
        // file and lose whatever could still be recovered from it.
        std::vector<std::function<void()>> operations = {
            [&] { store_.all(); },
            [&] { store_.device(id('a')); },
            [&] { store_.upsert(device('b', 1)); },
            [&] { store_.remove(id('a')); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                ADD_FAILURE() << "an operation succeeded on " << text;
            } catch (const PairStoreError& e) {
                EXPECT_EQ(e.errorCase(), PairStoreError::Case::corrupt) << text;
                EXPECT_NE(std::string(e.what()).find("paired-devices.json is damaged"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(contents(url_), text);
        EXPECT_EQ(statOf(url_).st_ino, inode);
    }
}

TEST_F(FilePairStoreTest, UnusableFolderIsAClearError) {
    std::filesystem::create_directories(url_.parent_path().parent_path());
    // Puts a plain file where the VeltoHost folder should be, so the store can neither create the
    // folder nor write into it.
    put(url_.parent_path(), "a file where the folder belongs");
    try {
        store_.upsert(device('a', 1));
        ADD_FAILURE() << "the store wrote through a file";
    } catch (const PairStoreError& e) {
        // Corrupt is reserved for damaged content; here the path is the problem, so the message
        // has to name it.
        EXPECT_NE(e.errorCase(), PairStoreError::Case::corrupt);
        EXPECT_NE(std::string(e.what()).find(url_.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(contents(url_.parent_path()), "a file where the folder belongs");
}

TEST(FilePairStoreLocation, FollowsXDGDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the text getenv points to. The pointer itself is
    // later tested only for null, to tell an unset variable from an empty one.
    std::string restore = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(FilePairStore::defaultLocation(), "/data/home/VeltoHost/paired-devices.json");
    if (saved) {
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

TEST(PairCheck, NeedsTheSameIdentifierAndKey) {
    InMemoryPairStore store;
    auto stored = device('a', 1);
    store.upsert(stored);
    auto helloWith = [](DeviceID deviceID, Bytes key, bool pinnedHost) {
        return Hello(deviceID, "Phone", std::move(key), 2, Bytes(32), pinnedHost);
    };
    Bytes changed = stored.publicKey;
    // Flips a single bit, so the key keeps its length and differs only in its last byte.
    changed.back() ^= 1;
    EXPECT_TRUE(PairCheck::isPaired(helloWith(id('a'), stored.publicKey, false), store));
    EXPECT_TRUE(PairCheck::isPaired(helloWith(id('a'), stored.publicKey, true), store));
    // The hello's own claim of a pinned host does not make up for a wrong key or an unknown
    // identifier.
    EXPECT_FALSE(PairCheck::isPaired(helloWith(id('a'), changed, true), store));
    EXPECT_FALSE(PairCheck::isPaired(helloWith(id('b'), stored.publicKey, true), store));

    TemporaryFolder folder;
    std::filesystem::create_directories(folder.path());
    // An object where the store expects an array. The check must pass the store's error on and not
    // report the device as unpaired.
    put(folder.path() / "paired-devices.json", "{}");
    FilePairStore corrupt(folder.path() / "paired-devices.json");
    EXPECT_THROW(PairCheck::isPaired(helloWith(id('a'), stored.publicKey, true), corrupt), PairStoreError);
}

}  // namespace
}  // namespace velto
