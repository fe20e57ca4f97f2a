#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

TEST(RecoveringPairStoreTest, AsideNamesNeverRepeatWithinOneSecond) {
    EXPECT_EQ(RecoveringPairStore::asideName("paired-devices.json", "20261216T220000Z", 1),
              "paired-devices.json.damaged-20261216T220000Z");
    EXPECT_EQ(RecoveringPairStore::asideName("paired-devices.json", "20261216T220000Z", 2),
              "paired-devices.json.damaged-20261216T220000Z-2");
}

}  // namespace
}  // namespace velto::host
