/*
 * Checks which partial uploads FileTransferRetention deletes from an inbox to make room for a new
 * transfer: those too old, and then the oldest while there are too many or they take too much
 * space. The tests lay out part and manifest files with chosen ages, sweep against a fixed time
 * and look at what remains. Uploads in use, the transfer being resumed and files not recognised as
 * its own stay. When deleting cannot make enough room, the sweep throws backpressure.
 */
#include <sys/file.h>

#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Files/FileTransferRetention.h"
#include "VeltoCore/Files/InboxNames.h"

namespace velto {
namespace {

using velto::testing::errorOf;
using velto::testing::writeFile;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t budget = 10737418240;
// A fixed time, so ages are exact to the second and do not depend on the clock.
const Clock::time_point now = Clock::time_point(std::chrono::seconds(1800000000));

class RetentionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = FileDescriptor(::open(inbox.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_);
    }

    // A partial upload last touched `age` seconds before now, with a part of `partBytes` and a
    // manifest announcing `size`.
    UUID partial(std::int64_t age, std::uint64_t partBytes = 10,
                 std::optional<std::uint64_t> size = std::nullopt) {
        auto id = UUID::random();
        auto part = inbox / inboxNames::partName(id);
        writeFile(part, Bytes(partBytes, 1));
        auto manifest = inbox / inboxNames::manifestName(id);
        // The manifest carries the same identifier as its file name; one that differs does not
        // count. Without a given size it announces the length of the part.
        writeFile(manifest, R"({"peer":"p","id":")" + id.uuidString() + R"(","name":"n","size":)" +
                                std::to_string(size.value_or(partBytes)) + R"(,"hash":""})");
        // Ages are set after both files are written, since writing sets the modification time
        // anew.
        setAge(part, age);
        setAge(manifest, age);
        return id;
    }

    static void setAge(const std::filesystem::path& path, std::int64_t age) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - age;
        // Sets access and modification time alike.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    bool present(const UUID& id) const { return std::filesystem::exists(inbox / inboxNames::partName(id)); }

    // The default identifier is new and matches no file, so nothing is exempt. Each call builds a
    // new object, so no state passes from one sweep to the next.
    void sweep(const UUID& excluding = UUID::random(), std::uint64_t reserving = 0) {
        FileTransferRetention(folder_.get(), budget).sweep(excluding, reserving, now);
    }

    velto::testing::TemporaryFolder inbox;
    FileDescriptor folder_;
};

TEST_F(RetentionTest, DeletesUploadsOlderThanSevenDays) {
    // Seven days are 7 * 86400 = 604800 seconds. An upload of exactly that age is kept; one second
    // more and it goes.
    auto kept = partial(604800);
    auto gone = partial(604801);
    writeFile(inbox / "published.txt", "finished");
    // Far older than the limit, yet kept: the age rule does not touch published files.
    setAge(inbox / "published.txt", 9999999);
    sweep();
    EXPECT_TRUE(present(kept));
    EXPECT_FALSE(present(gone));
    EXPECT_FALSE(std::filesystem::exists(inbox / inboxNames::manifestName(gone)));
    EXPECT_TRUE(std::filesystem::exists(inbox / "published.txt"));
}

TEST_F(RetentionTest, KeepsAtMostSevenBesideTheNewTransfer) {
    std::vector<UUID> ids;
    // Ages run from 1000 down to 930 seconds, so ids[0] is the one too many.
    for (int i = 0; i < 8; ++i) ids.push_back(partial(1000 - i * 10));  // the first is oldest
    sweep();
    EXPECT_FALSE(present(ids[0]));
    for (int i = 1; i < 8; ++i) EXPECT_TRUE(present(ids[static_cast<std::size_t>(i)]));

    // The transfer being resumed is never counted or deleted, whatever its age.
    auto resumed = partial(99999999);
    // Seven are left from before and this one makes eight without the resumed transfer, so ids[1],
    // now the oldest, goes.
    partial(10);
    sweep(resumed);
    EXPECT_TRUE(present(resumed));
    EXPECT_FALSE(present(ids[1]));
}

TEST_F(RetentionTest, SparesUploadsInUse) {
    std::vector<UUID> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(partial(1000 - i * 10));
    FileDescriptor held(::open((inbox / inboxNames::partName(ids[0])).c_str(), O_RDONLY | O_CLOEXEC));
    // A lock on the part marks the upload as in use. The sweep passes over it and deletes the next
    // oldest instead.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    sweep();
    EXPECT_TRUE(present(ids[0]));
    EXPECT_FALSE(present(ids[1]));

    // Eight, all in use: nothing can make room.
    auto newest = partial(0);
    // Keeps the descriptors open until the test ends; closing one would release its lock.
    std::vector<FileDescriptor> locks;
    for (const auto& id : {ids[2], ids[3], ids[4], ids[5], ids[6], ids[7], newest}) {
        locks.emplace_back(::open((inbox / inboxNames::partName(id)).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(locks.back().get(), LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(errorOf([&] { sweep(); }), "backpressure");
    EXPECT_TRUE(present(ids[0]));
    EXPECT_TRUE(present(newest));
}

TEST_F(RetentionTest, BudgetCountsTheLargerOfPartAndManifest) {
    // Counts as half the budget although only 10 bytes are written.
    auto announced = partial(300, 10, budget / 2);  // the manifest's size counts
    auto written = partial(200, 10);
    // A manifest of another identifier, or too large to read, does not count; its part does.
    auto mismatched = partial(100, 10);
    // If this size counted, it would fill the budget by itself and the first sweep would have to
    // delete uploads.
    writeFile(inbox / inboxNames::manifestName(mismatched),
              R"({"id":")" + UUID::random().uuidString() + R"(","size":)" + std::to_string(budget) + "}");
    auto oversized = partial(50, 10);
    writeFile(inbox / inboxNames::manifestName(oversized), R"({"id":")" + oversized.uuidString() +
                                                               R"(","size":)" + std::to_string(budget) + "," +
                                                               R"("pad":")" + std::string(9000, ' ') + "\"}");
    // Half the budget announced, 30 bytes in the other three parts and this reservation come to 70
    // bytes under the budget, so all stay.
    sweep(UUID::random(), budget / 2 - 100);
    EXPECT_TRUE(present(announced));
    EXPECT_TRUE(present(written));
    EXPECT_TRUE(present(mismatched));
    EXPECT_TRUE(present(oversized));
    // A little more for the new transfer and the announced one must go, oldest first.
    sweep(UUID::random(), budget / 2);
    EXPECT_FALSE(present(announced));
    EXPECT_TRUE(present(written));

    // Sizes near the top of the range saturate instead of wrapping around.
    auto huge = partial(10, 1, std::numeric_limits<std::uint64_t>::max());
    sweep();
    EXPECT_FALSE(present(huge));

    // More than the budget on an empty inbox cannot be made room for.
    EXPECT_EQ(errorOf([&] { sweep(UUID::random(), budget + 1); }), "backpressure");
}

TEST_F(RetentionTest, IgnoresEverythingButItsOwnFiles) {
    auto id = UUID::random();
    std::string lower = ".velto-" + id.uuidString() + ".part";
    // File names carry the identifier in upper case; the lower-case spelling is not taken for a
    // part file.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.replace(0, 7, ".velto-");
    writeFile(inbox / lower, "x");
    // A hard-linked part and a symbolic link under a reserved name: never counted, never deleted.
    auto linkedID = UUID::random();
    writeFile(inbox / "outside", "y");
    ASSERT_EQ(::link((inbox / "outside").c_str(), (inbox / inboxNames::partName(linkedID)).c_str()), 0);
    auto symlinkID = UUID::random();
    std::filesystem::create_symlink(inbox / "outside", inbox / inboxNames::partName(symlinkID));
    for (const auto& name : {lower, inboxNames::partName(linkedID), inboxNames::partName(symlinkID)}) {
        // One second after the epoch, so the age rule would delete these files if they were
        // recognised.
        struct timespec old[2] = {{1, 0}, {1, 0}};
        ::utimensat(AT_FDCWD, (inbox / name).c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
    EXPECT_EQ(FileTransferRetention::transferID(lower), std::nullopt);
    EXPECT_EQ(FileTransferRetention::transferID(inboxNames::partName(id)), id);
    EXPECT_EQ(FileTransferRetention::transferID(".velto-" + id.uuidString() + ".tmp"), std::nullopt);
    // Eight more uploads bring the count rule into play, so the three files are tested against it
    // too.
    for (int i = 0; i < 8; ++i) partial(100);
    sweep();
    EXPECT_TRUE(std::filesystem::exists(inbox / lower));
    EXPECT_TRUE(std::filesystem::exists(inbox / inboxNames::partName(linkedID)));
    EXPECT_TRUE(std::filesystem::is_symlink(inbox / inboxNames::partName(symlinkID)));
    // Neither link may lead the sweep to the file behind it.
    EXPECT_EQ(velto::testing::readFile(inbox / "outside"), bytesOf("y"));
}

TEST_F(RetentionTest, NeverCountsFilesOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    auto foreign = partial(99999999);
    // Both files change owner, and their age is far past seven days, so only the owner check keeps
    // them.
    for (const auto& name : {inboxNames::partName(foreign), inboxNames::manifestName(foreign)}) {
        ASSERT_EQ(::chown((inbox / name).c_str(), 65534, 65534), 0);
    }
    sweep();
    EXPECT_TRUE(present(foreign));
}

}  // namespace
}  // namespace velto
