#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/Pairing/RecoveringPairStore.h"

namespace velto::host {
namespace {

namespace fs = std::filesystem;

PairedDevice device(char digit, std::string name = "Phone") {
    return PairedDevice{*DeviceID::make(std::string(32, digit)), std::move(name), Bytes(65, std::uint8_t(digit)),
                        AuthorizationTier::full, PairingDate{100}};
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> keptAside(const fs::path& folder) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("paired-devices.json.damaged-")) kept.push_back(entry.path());
    }
    return kept;
}

// A damaged file (cut short, not JSON, not a list, a record that does not decode) is kept
// aside byte for byte; the store starts over empty and pairing works again at once.
TEST(RecoveringPairStoreTest, ADamagedFileIsKeptAsideAndAFreshListStarts) {
    const std::vector<std::string> damaged{
        R"([{"deviceID":"AAAA)",  // cut short by a crash
        "\x01\x02 not json",
        R"({"deviceID":"x"})",
        R"([{"name":"Phone"}])",
    };
    for (const auto& bytes : damaged) {
        SCOPED_TRACE(bytes);
        velto::testing::TemporaryFolder temp;
        auto file = temp.path() / "paired-devices.json";
        std::ofstream(file, std::ios::binary) << bytes;
        RecoveringPairStore store(file);

        EXPECT_TRUE(store.all().empty());
        auto kept = keptAside(temp.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(contents(kept[0]), bytes);
        EXPECT_FALSE(fs::exists(file));

        store.upsert(device('1'));
        ASSERT_EQ(store.all().size(), 1u);
        EXPECT_EQ(FilePairStore(file).all().size(), 1u) << "the fresh file is a good one";
        EXPECT_EQ(keptAside(temp.path()).size(), 1u);
    }
}

// Every operation recovers, also the first one after start; a second damage keeps both files.
TEST(RecoveringPairStoreTest, EachOperationRecoversAndEarlierDamagedFilesStay) {
    velto::testing::TemporaryFolder temp;
    auto file = temp.path() / "paired-devices.json";
    RecoveringPairStore store(file);

    std::ofstream(file, std::ios::binary) << "first damage";
    store.upsert(device('1', "Tablet"));
    EXPECT_EQ(store.device(device('1').deviceID)->name, "Tablet");

    std::ofstream(file, std::ios::binary) << "second damage";
    EXPECT_FALSE(store.device(device('1').deviceID).has_value());
    std::ofstream(file, std::ios::binary) << "third damage";
    EXPECT_NO_THROW(store.remove(device('1').deviceID));

    std::vector<std::string> texts;
    for (const auto& path : keptAside(temp.path())) texts.push_back(contents(path));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first damage", "second damage", "third damage"}));
}

// A list that cannot be read (a folder in its place, a file this user may not read) fails
// every operation and says why, naming the file and the cause; one in a folder this user may
// not write is read but keeps no new pairing. Nothing is set aside, replaced or changed. The
// owner and mode cases mean something only to an unprivileged user (CI runs them as one).
TEST(UnusablePairedDevicesTest, AListThatCannotBeReadOrSavedIsLeftAsItIsAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        bool readable;
        const char* cause;
        bool needsUnprivileged;
    };
    const std::vector<Case> cases{
        {"a folder in its place", [](const fs::path& file) { fs::create_directory(file); }, false, "Is a directory",
         false},
        {"a file this user may not read",
         [](const fs::path& file) {
             std::ofstream(file) << "[]";
             fs::permissions(file, fs::perms::none);
         },
         false, "Permission denied", true},
        {"a folder this user may not write",
         [](const fs::path& file) {
             std::ofstream(file) << "[]";
             fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         true, "cannot be written", true},
        {"a list that can be read and saved", [](const fs::path& file) { std::ofstream(file) << "[]"; }, true, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) {
            std::cout << "[ skipped ] " << c.name << ": root reads and writes anything\n";
            continue;
        }
        velto::testing::TemporaryFolder temp;
        auto folder = temp.path() / "VeltoHost";
        fs::create_directory(folder);
        auto file = folder / "paired-devices.json";
        c.make(file);
        const auto mode = fs::status(file).permissions();
        RecoveringPairStore store(file);
        auto why = store.whyNotWritable();
        if (!c.cause) {
            EXPECT_EQ(why, std::nullopt);
            continue;
        }
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find(file.string()), std::string::npos) << *why;
        EXPECT_NE(why->find(c.cause), std::string::npos) << *why;
        if (c.readable) {
            EXPECT_TRUE(store.all().empty());
        } else {
            EXPECT_THROW(store.all(), PairStoreError);
            EXPECT_THROW(store.device(device('1').deviceID), PairStoreError);
        }
        EXPECT_THROW(store.upsert(device('1')), PairStoreError);
        EXPECT_TRUE(keptAside(folder).empty());
        EXPECT_EQ(fs::status(file).permissions(), mode);
        fs::permissions(folder, fs::perms::owner_all);
        if (fs::is_regular_file(file)) {
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(contents(file), "[]");
        }
    }
}

TEST(RecoveringPairStoreTest, AsideNamesNeverRepeatWithinOneSecond) {
    EXPECT_EQ(RecoveringPairStore::asideName("paired-devices.json", "20261216T220000Z", 1),
              "paired-devices.json.damaged-20261216T220000Z");
    EXPECT_EQ(RecoveringPairStore::asideName("paired-devices.json", "20261216T220000Z", 2),
              "paired-devices.json.damaged-20261216T220000Z-2");
}

}  // namespace
}  // namespace velto::host
