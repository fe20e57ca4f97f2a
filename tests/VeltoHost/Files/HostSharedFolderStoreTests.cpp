// The per-storeDevice records of shared folders: hostile record files, remembering, forgetting and
// restoring against real folders.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoHost/Files/HostSharedFolderStore.h"

namespace velto::host {
namespace {

using velto::testing::errorOf;
using velto::testing::readFile;
using velto::testing::TemporaryFolder;
using velto::testing::writeFile;
namespace fs = std::filesystem;

const std::string storeDevice = "0123456789abcdef0123456789abcdef";

class SharedFolderStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        auto folders = velto::testing::SharingFolders::makeIn(temp.path());
        records = folders.records;
        shared = folders.shared;
    }

    // Opening a store checks the records folder and can throw. Each call gives an independent
    // store over the same folder.
    HostSharedFolderStore store() {
        return HostSharedFolderStore(records, std::make_shared<SystemHostFolderBookmarkAccess>());
    }
    fs::path recordFile() const { return records / HostSharedFolderStore::recordFileName(storeDevice); }
    // Makes the folder if it is missing and otherwise leaves it alone, so calling it again after a
    // rename makes a new folder at the old place.
    fs::path folder(const std::string& name) {
        auto path = temp / name;
        fs::create_directories(path);
        return path;
    }
    // Every name in the records folder.
    std::vector<std::string> recordFolderNames() const {
        std::vector<std::string> names;
        // Hidden names are listed too, as the iterator skips only the two dot entries, so a
        // temporary file left behind by a save would show up here.
        for (const auto& entry : fs::directory_iterator(records)) names.push_back(entry.path().filename());
        return names;
    }
    // Writes past the store, with the mode the store accepts, so that a case is refused for its
    // content or for the one thing it changes afterwards.
    void writeRecords(const JSON& document) {
        writeFile(recordFile(), document.dump());
        ::chmod(recordFile().c_str(), 0600);
    }
    // A well-formed entry by default, so a case that changes one argument is refused for that
    // argument alone. bookmarkBytes counts the bytes before Base64 encoding.
    static JSON record(const std::string& id, const std::string& name = "Photos", std::size_t bookmarkBytes = 4) {
        return JSON{{"root", {{"id", id}, {"displayName", name}}},
                    {"bookmark", base64Encode(Bytes(bookmarkBytes, 7))},
                    {"device", 1},
                    {"inode", 2}};
    }

    TemporaryFolder temp;
    fs::path records;
    fs::path shared;
};

TEST_F(SharedFolderStoreTest, HostileRecordFilesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(SharedFolderStoreTest&)> make;
        // Compared as a prefix, so "other: " accepts an exception of another type whatever its
        // message says.
        std::string expected;
        bool needsRoot = false;
    };
    // Each id is random and so distinct, which leaves the count as the only thing wrong with a
    // list of 17.
    auto ids = [](std::size_t count) {
        JSON list = JSON::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back(record(UUID::random().uuidString()));
        return list;
    };
    const std::vector<Case> cases = {
        {"hard link",
         [](auto& t) {
             // The content is a valid empty list. What is refused is the second name for the same
             // file, through which it could be changed from outside the records folder.
             t.writeRecords(JSON::array());
             ::link(t.recordFile().c_str(), (t.temp / "second").c_str());
         },
         "integrity"},
        {"group-readable",
         [](auto& t) {
             t.writeRecords(JSON::array());
             ::chmod(t.recordFile().c_str(), 0640);
         },
         "integrity"},
        {"empty",
         [](auto& t) {
             writeFile(t.recordFile(), std::string());
             ::chmod(t.recordFile().c_str(), 0600);
         },
         "integrity"},
        {"over the size limit",
         [](auto& t) {
             // One byte over the limit gives integrity, while spaces of exactly the limit get as
             // far as the parser. The size is therefore checked before the content is read as
             // JSON.
             writeFile(t.recordFile(), std::string(HostSharedFolderStore::maximumFileBytes + 1, ' '));
             ::chmod(t.recordFile().c_str(), 0600);
         },
         "integrity"},
        // Exactly the limit passes the size check and fails as JSON.
        {"at the size limit",
         [](auto& t) {
             writeFile(t.recordFile(), std::string(HostSharedFolderStore::maximumFileBytes, ' '));
             ::chmod(t.recordFile().c_str(), 0600);
         },
         "other: "},
        {"a symbolic link in its place",
         [](auto& t) {
             // The target would pass as a record file by itself, with a valid list and mode 0600,
             // so the link is the only ground for the refusal.
             writeFile(t.temp / "elsewhere.json", std::string("[]"));
             ::chmod((t.temp / "elsewhere.json").c_str(), 0600);
             fs::create_symlink(t.temp / "elsewhere.json", t.recordFile());
         },
         "ioFailure"},
        {"a folder in its place", [](auto& t) { fs::create_directory(t.recordFile()); }, "integrity"},
        {"another user's file",
         [](auto& t) {
             t.writeRecords(JSON::array());
             ::chown(t.recordFile().c_str(), 65534, 65534);
         },
         "integrity", true},
        {"17 records", [&](auto& t) { t.writeRecords(ids(17)); }, "invalidManifest"},
        {"duplicate ids",
         [](auto& t) {
             auto id = UUID::random().uuidString();
             t.writeRecords(JSON::array({record(id), record(id)}));
         },
         "invalidManifest"},
        {"a bookmark over 64 KiB",
         [](auto& t) {
             // 65537 is one byte more than 64 KiB, which is 65536.
             t.writeRecords(JSON::array({record(UUID::random().uuidString(), "Photos", 65537)}));
         },
         "invalidManifest"},
        {"a display name over 255 bytes",
         [](auto& t) {
             t.writeRecords(JSON::array({record(UUID::random().uuidString(), std::string(256, 'a'))}));
         },
         "invalidManifest"},
        {"not an array", [](auto& t) { t.writeRecords(JSON::object()); }, "other: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a file to another user. For anyone else the chown would fail, the
        // file would stay valid and the case would wrongly expect an error.
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::error_code ignored;
        // The previous case may have left a file, a link or a folder here, and remove_all clears
        // each of them without following the link. The error code keeps a missing path from
        // throwing.
        fs::remove_all(recordFile(), ignored);
        fs::remove(temp / "second", ignored);
        c.make(*this);
        // symlink_status looks at the name itself, so a link or a folder gives empty bytes. The
        // comparison below is then skipped, as it is for the empty file.
        auto before = fs::is_regular_file(fs::symlink_status(recordFile())) ? readFile(recordFile()) : Bytes{};
        // Made outside errorOf, so opening a store must not fail because of a bad record file; the
        // error has to come from the calls that read it.
        auto s = store();
        EXPECT_EQ(errorOf([&] { s.contains(shared, storeDevice); }).substr(0, c.expected.size()), c.expected);
        // Remembering has to fail as well and not start over with a new list, or one damaged file
        // would silently cost the user all saved folders.
        EXPECT_EQ(errorOf([&] { s.remember(shared, storeDevice); }).substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(errorOf([&] { s.restore(storeDevice); }).substr(0, c.expected.size()), c.expected);
        // Nothing was repaired or replaced.
        if (!before.empty()) {
            EXPECT_EQ(readFile(recordFile()), before);
        }
        // The one name is the hostile entry itself; the refused calls may not leave anything
        // beside it.
        EXPECT_EQ(recordFolderNames().size(), 1u);
    }
    // An empty list is a valid file.
    fs::remove_all(recordFile());
    writeRecords(JSON::array());
    // Two bytes of empty list are accepted, while a file of no bytes at all was refused above.
    EXPECT_TRUE(store().restore(storeDevice).empty());
}

TEST_F(SharedFolderStoreTest, TheRecordsFolderMustBePrivate) {
    auto s = store();  // made 0700
    struct stat info {};
    ASSERT_EQ(::stat(records.c_str(), &info), 0);
    // st_mode also holds the file type, so the mask leaves only the permission bits for the
    // comparison.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::chmod(records.c_str(), 0750);
    // Access for the group is enough for a refusal, and it comes when the store is opened, before
    // any record is read.
    EXPECT_EQ(errorOf([&] { store(); }), "unauthorized");
    ::chmod(records.c_str(), 0700);
    // The mode is 0700 again at this point, so the link itself is what is refused and not the
    // folder behind it.
    auto link = temp / "linked";
    fs::create_directory_symlink(records, link);
    EXPECT_EQ(errorOf([&] { HostSharedFolderStore(link, std::make_shared<SystemHostFolderBookmarkAccess>()); }),
              "unauthorized");
    // A missing folder is made, with its parents, owner-only.
    auto fresh = temp / "a" / "b";
    HostSharedFolderStore(fresh, std::make_shared<SystemHostFolderBookmarkAccess>());
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SharedFolderStoreTest, RecordFileNamesHashTheDeviceIdentifier) {
    auto name = HostSharedFolderStore::recordFileName(storeDevice);
    // 64 hex digits and the five characters of ".json" make 69.
    EXPECT_EQ(name.size(), 69u);
    EXPECT_EQ(name.substr(64), ".json");
    // The first character outside the lowercase hex digits is the dot at index 64, so the name has
    // no separator or other part of the identifier in it.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_NE(HostSharedFolderStore::recordFileName(std::string(512, 'a')), name);
    // 512 characters are still accepted above; 513 and an empty identifier are refused.
    EXPECT_EQ(errorOf([] { HostSharedFolderStore::recordFileName(std::string(513, 'a')); }), "invalidManifest");
    EXPECT_EQ(errorOf([] { HostSharedFolderStore::recordFileName(""); }), "invalidManifest");
}

TEST_F(SharedFolderStoreTest, RememberingTheSameFolderKeepsItsRoot) {
    auto s = store();
    EXPECT_FALSE(s.contains(shared, storeDevice));
    auto first = s.remember(shared, storeDevice);
    EXPECT_EQ(first.displayName, "Photos");
    EXPECT_TRUE(s.contains(shared, storeDevice));
    // Records belong to one device, so another identifier does not see the folder.
    EXPECT_FALSE(s.contains(shared, "fedcba9876543210fedcba9876543210"));

    // Renamed by the user: the same folder, the first label.
    auto renamed = temp / "Pictures";
    // A rename keeps the inode, and the folder is known by its identity and not by its path. The
    // record goes on with its id and the label "Photos", while restore reports the new path.
    fs::rename(shared, renamed);
    EXPECT_EQ(s.remember(renamed, storeDevice), first);
    auto restored = s.restore(storeDevice);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], (HostSharedFolderStore::Restored{first, renamed, false}));

    struct stat info {};
    ASSERT_EQ(::stat(recordFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(recordFolderNames(), std::vector<std::string>{recordFile().filename()});
}

TEST_F(SharedFolderStoreTest, SixteenFoldersAtMost) {
    auto s = store();
    std::vector<fs::path> folders;
    for (int i = 0; i < 16; ++i) {
        folders.push_back(folder("f" + std::to_string(i)));
        s.remember(folders.back(), storeDevice);
    }
    EXPECT_EQ(errorOf([&] { s.remember(folder("seventeenth"), storeDevice); }), "conflict");
    // A folder that is already remembered needs no new record, so it is accepted even when all 16
    // places are taken.
    EXPECT_EQ(errorOf([&] { s.remember(folders[3], storeDevice); }), "none");
    EXPECT_EQ(s.restore(storeDevice).size(), 16u);
}

TEST_F(SharedFolderStoreTest, ForgettingRemovesOnlyThatRoot) {
    auto s = store();
    s.forget(UUID::random(), storeDevice);
    EXPECT_FALSE(fs::exists(recordFile()));  // nothing written for a storeDevice without records

    auto photos = s.remember(shared, storeDevice);
    auto music = s.remember(folder("Music"), storeDevice);
    auto before = readFile(recordFile());
    s.forget(UUID::random(), storeDevice);
    // An id that is not in the list leaves the file as it was, byte for byte.
    EXPECT_EQ(readFile(recordFile()), before);

    s.forget(photos.id, storeDevice);
    auto left = s.restore(storeDevice);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].root, music);
    s.forget(music.id, storeDevice);
    // Forgetting the last root leaves an empty list and does not delete the file.
    EXPECT_EQ(stringOf(readFile(recordFile())), "[]");
}

TEST_F(SharedFolderStoreTest, RestoreKeepsWhatMayComeBackAndDropsWhatLeadsElsewhere) {
    auto s = store();
    auto moved = s.remember(shared, storeDevice);
    auto replaced = s.remember(folder("Replaced"), storeDevice);
    auto kept = s.remember(folder("Kept"), storeDevice);
    // The inode serves as the sign of a rewrite: a save that puts a new file in place of the old
    // one would change it.
    struct stat before {};
    ASSERT_EQ(::stat(recordFile().c_str(), &before), 0);
    EXPECT_EQ(s.restore(storeDevice).size(), 3u);
    struct stat after {};
    ASSERT_EQ(::stat(recordFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // nothing changed, nothing written

    // Moved away: nothing at the bookmarked place, so it may come back later. Deleted and made
    // again: another folder at the same place, so the record goes.
    fs::rename(shared, temp / "Away");
    // (The old folder goes only after the new one exists, so the inode is not reused.)
    fs::rename(temp / "Replaced", temp / "Gone");
    folder("Replaced");
    fs::remove(temp / "Gone");
    auto restored = s.restore(storeDevice);
    // Of three records only Kept is usable now. The one for the moved folder is still saved though
    // not returned, and the one for the replaced folder is gone.
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].root, kept);
    fs::rename(temp / "Away", shared);
    restored = s.restore(storeDevice);
    // The moved folder is back under its old root and in its old position before Kept, so its
    // record had only been waiting.
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0].root, moved);
    EXPECT_EQ(restored[1].root, kept);
    (void)replaced;
}

TEST_F(SharedFolderStoreTest, AFailedSaveLeavesNoTemporaryFileAndTheOldRecords) {
    auto s = store();
    s.remember(shared, storeDevice);
    auto before = readFile(recordFile());
    // Writes beyond a few bytes now fail.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored during the save because its default action would end the test process.
    // With the signal ignored, the write fails with an error that the store can report.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges. A list with two records is far longer than 16 bytes.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and judged later, because the limit holds for the whole process and would
    // also hit test output that goes to a file.
    auto error = errorOf([&] { s.remember(folder("Music"), storeDevice); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(error, "ioFailure");
    EXPECT_EQ(readFile(recordFile()), before);
    EXPECT_EQ(recordFolderNames(), std::vector<std::string>{recordFile().filename()});
}

}  // namespace
}  // namespace velto::host
