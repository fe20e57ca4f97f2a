/*
 * Runs AuthorizedFileRoot against real folders on disk and checks what it lists, pages, sends and
 * refuses. Each test gets a new temporary tree with the shared folder one level down, so files
 * placed beside it are outside the share but removed with it. The root is built on first use and
 * then kept, because a cursor from one request has to go back to the same object. Time is a number
 * passed with each page request, so expiry needs no waiting. Failures are compared as the strings
 * errorOf returns, where "none" means the call succeeded.
 */
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "FileTestSupport.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/AuthorizedFileRoot.h"

namespace velto {
namespace {

using velto::testing::errorOf;
using velto::testing::writeFile;

// Keeps the order of the entries, so comparing the result checks sorting as well as content.
std::vector<std::string> namesOf(const std::vector<FileBrowserEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

class RootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        shared = tree / "Shared";
        std::filesystem::create_directory(shared);
    }

    // Built from the path on the first call, so a test that renames the folder must call this
    // beforehand. Later calls return the same object whatever the path then names.
    AuthorizedFileRoot& root() {
        if (!root_) root_ = std::make_unique<AuthorizedFileRoot>(shared, UUID::random());
        return *root_;
    }

    // Every page of a listing from the first request on, following each cursor at once.
    std::vector<std::string> listAll(const std::string& path, std::size_t* requests = nullptr) {
        std::vector<std::string> names;
        std::optional<UUID> cursor;
        std::size_t count = 0;
        // Ends on a missing cursor, not on an empty page, because a page may be empty and still
        // have a successor. The bound on count keeps an endless chain of cursors from hanging the
        // test.
        do {
            auto page = root().listPage(path, cursor, true, clock);
            EXPECT_LE(page.entries.size(), 32u);
            for (const auto& e : page.entries) names.push_back(e.name);
            cursor = page.nextCursor;
            ++count;
        } while (cursor && count < 100000);
        if (requests) *requests = count;
        return names;
    }

    // Names run from prefix0 to prefix(count - 1). An existing name is simply opened again, so
    // adding files to a folder needs a different prefix.
    void makeFiles(const std::filesystem::path& in, std::size_t count, const std::string& prefix = "f") {
        for (std::size_t i = 0; i < count; ++i) {
            FileDescriptor made(
                ::open((in / (prefix + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
    }

    // Declared first and so destroyed last: root_ is gone before the tree is removed.
    velto::testing::TemporaryFolder tree;
    std::filesystem::path shared;
    double clock = 1000;
    std::unique_ptr<AuthorizedFileRoot> root_;
};

TEST_F(RootTest, ListsOnlyVisibleFoldersAndFilesInOrder) {
    for (const char* name : {"b", "B", "a", "10", "9", "Zeta", "\u00E9t\u00E9", "\u00E8"})
        writeFile(shared / name, "");
    std::filesystem::create_directory(shared / "Folder");
    std::filesystem::create_directory(shared / ".velto-inbox");
    writeFile(shared / ".hidden", "");
    // A legal file name on disk, but the relative path rule refuses backslashes, so it must not be
    // listed.
    writeFile(shared / "back\\slash", "");
    writeFile(tree / "outside.txt", "secret");
    // Both links have existing targets, so they are left out for being links, not for being
    // broken.
    std::filesystem::create_symlink(tree / "outside.txt", shared / "escape");
    std::filesystem::create_symlink(tree.path(), shared / "escape-folder");
    ASSERT_EQ(::mkfifo((shared / "pipe").c_str(), 0600), 0);
    // Names that are not UTF-8 have no JSON form and are left out.
    writeFile(shared / std::string("bad\xFF"), "");

    // Byte order, not numeric or alphabetical: "10" (0x31) comes before "9" (0x39), capitals
    // before small letters, and the accented names last, C3 A8 before C3 A9.
    std::vector<std::string> expected = {"10", "9", "B",      "Folder",       "Zeta",
                                         "a",  "b", "\u00E8", "\u00E9t\u00E9"};
    EXPECT_EQ(namesOf(root().list("", true)), expected);
    EXPECT_EQ(listAll(""), expected);
    auto entries = root().list("", true);
    auto folder =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "Folder"; });
    EXPECT_TRUE(folder->isDirectory);
}

TEST_F(RootTest, CanonicalTwinsAreBothListedByTheirBytes) {
    // The same word to a reader but two file names: 5 bytes ending in C3 A9, and 6 bytes ending in
    // 65 CC 81.
    std::string composed = "caf\u00E9", decomposed = "cafe\u0301";
    writeFile(shared / composed, "1");
    writeFile(shared / decomposed, "2");
    writeFile(shared / "cafe", "");
    writeFile(shared / "cag", "");
    // "cafe" < both twins (shorter NFC form) < "cag"; the twins by raw bytes: "e" (0x65) before 0xC3.
    std::vector<std::string> expected = {"cafe", decomposed, composed, "cag"};
    EXPECT_EQ(listAll(""), expected);
    EXPECT_EQ(namesOf(root().list("", true)), expected);
}

TEST_F(RootTest, NothingOutsideTheFolderCanBeReached) {
    writeFile(tree / "outside.txt", "secret");
    std::filesystem::create_directory(shared / "inner");
    // The target holds outside.txt, so "up/outside.txt" names a real file that an ordinary open
    // would reach.
    std::filesystem::create_symlink(tree.path(), shared / "up");
    std::filesystem::create_symlink(tree / "outside.txt", shared / "inner" / "file");
    ASSERT_EQ(::mkfifo((shared / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(shared / "folder");
    struct Case {
        std::string path;
        std::string listError;
        std::string downloadError;
    };
    // A path that breaks the path rule gives invalidManifest; a well-formed one that cannot be
    // opened as needed gives ioFailure. For downloads, a pipe or folder that exists but is no
    // regular file also counts as invalidManifest. The empty path is the share itself, which can
    // be listed but not sent.
    std::vector<Case> cases = {
        {"up", "ioFailure", "ioFailure"},              // a link to the parent
        {"up/outside.txt", "ioFailure", "ioFailure"},  // through a link mid-path
        {"inner/file", "ioFailure", "ioFailure"},      // a link as the last component
        {"../outside.txt", "invalidManifest", "invalidManifest"},
        {"missing", "ioFailure", "ioFailure"},
        {"pipe", "ioFailure", "invalidManifest"},  // never opened, so it never blocks
        {"folder", "none", "invalidManifest"},
        {"", "none", "invalidManifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(errorOf([&] { root().list(c.path, true); }), c.listError);
        EXPECT_EQ(errorOf([&] { root().listPage(c.path, std::nullopt, true, clock); }), c.listError);
        EXPECT_EQ(errorOf([&] { root().sender(c.path, UUID::random(), true); }), c.downloadError);
    }
    // With true, sender("folder") fails as invalidManifest above; "unauthorized" here shows that
    // the permission flag is decided before the kind of file.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { root().list("", false); }, [&] { root().listPage("", std::nullopt, false, clock); },
             [&] { root().sender("folder", UUID::random(), false); }}) {
        EXPECT_EQ(errorOf(call), "unauthorized");
    }
    // NaN needs its own case: it compares false with everything, so a check for now < 0 alone
    // would let it pass.
    EXPECT_EQ(errorOf([&] { root().listPage("", std::nullopt, true, -1); }), "invalidManifest");
    EXPECT_EQ(errorOf([&] { root().listPage("", std::nullopt, true, std::nan("")); }), "invalidManifest");

    // The shared folder itself as a link cannot become a root.
    std::filesystem::create_symlink(shared, tree / "link-to-shared");
    EXPECT_EQ(errorOf([&] { AuthorizedFileRoot(tree / "link-to-shared", UUID::random()); }), "ioFailure");
}

TEST_F(RootTest, DownloadsARegularFileBelowTheFolder) {
    std::filesystem::create_directories(shared / "a" / "b");
    auto content = velto::testing::patternBytes(70000);
    writeFile(shared / "a" / "b" / "c.bin", content);
    auto id = UUID::random();
    auto sender = root().sender("a/b/c.bin", id, true);
    auto start = sender->start(true);
    // Only the last path component is announced, never the folders above it, along with the size
    // and SHA-256 of the whole content.
    EXPECT_EQ(start, FileTransferMessage(
                         FileTransferMessage::Start{id, "c.bin", 70000, std::nullopt, sha256(content)}));
}

TEST_F(RootTest, FollowsTheFolderWhenItIsRenamed) {
    writeFile(shared / "kept.txt", "");
    // Must come before the rename, or the root would be built on the impostor folder.
    auto& held = root();
    EXPECT_TRUE(held.isSameDirectory(shared));
    EXPECT_TRUE(held.isSameDirectory(tree / "Shared" / "."));
    std::filesystem::rename(shared, tree / "Moved");
    std::filesystem::create_directory(shared);
    writeFile(shared / "impostor.txt", "");
    // The path is unchanged but now names another directory, so identity cannot rest on comparing
    // paths.
    EXPECT_FALSE(held.isSameDirectory(shared));
    EXPECT_TRUE(held.isSameDirectory(tree / "Moved"));
    EXPECT_FALSE(held.isSameDirectory(tree / "nowhere"));
    std::filesystem::create_symlink(tree / "Moved", tree / "link");
    // The link leads to the held directory, yet a link is not accepted in its place.
    EXPECT_FALSE(held.isSameDirectory(tree / "link"));
    EXPECT_EQ(namesOf(held.list("", true)), std::vector<std::string>{"kept.txt"});
    // The display name stays as it was when the root was created.
    EXPECT_EQ(held.descriptor().displayName, "Shared");
}

TEST_F(RootTest, PagesOfThirtyTwo) {
    EXPECT_EQ(listAll(""), std::vector<std::string>{});
    makeFiles(shared, 32);
    std::size_t requests = 0;
    EXPECT_EQ(listAll("", &requests).size(), 32u);
    // A page that is exactly full with nothing after it carries no cursor.
    EXPECT_EQ(requests, 1u);
    makeFiles(shared, 33, "g");
    auto first = root().listPage("", std::nullopt, true, clock);
    EXPECT_EQ(first.entries.size(), 32u);
    ASSERT_TRUE(first.nextCursor);
    // There are 65 files now; list has no cursor to offer and stops at the first 32.
    EXPECT_EQ(root().list("", true).size(), 32u);
}

TEST_F(RootTest, HugeFoldersPageCompletelyInOrder) {
    // Over 8192 visible entries plus hidden ones: every request reads at most 4096 records.
    makeFiles(shared, 9000);
    makeFiles(shared, 50, ".hidden");
    std::size_t requests = 0;
    // 9050 records at 4096 a request take at least three requests to read.
    auto names = listAll("", &requests);
    ASSERT_EQ(names.size(), 9000u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 9000u);
    // 281 full pages hold 8992 names, so the entries alone need 282 requests.
    EXPECT_GT(requests, 9000u / 32);
    // The first request could not see the end of the folder within its record budget.
    auto first = root().listPage("", std::nullopt, true, clock);
    // The smallest names are unknown until the whole folder is read, so an empty page with a
    // cursor means "ask again".
    EXPECT_TRUE(first.entries.empty());
    EXPECT_TRUE(first.nextCursor);
}

TEST_F(RootTest, CursorsServeOneRequestWithinAMinute) {
    // Four pages' worth, so a cursor is still left after the second page.
    makeFiles(shared, 100);
    std::filesystem::create_directory(shared / "sub");
    makeFiles(shared / "sub", 40);
    auto first = root().listPage("", std::nullopt, true, clock);
    ASSERT_TRUE(first.nextCursor);
    EXPECT_EQ(errorOf([&] { root().listPage("sub", first.nextCursor, true, clock); }), "unauthorized");
    EXPECT_EQ(errorOf([&] { root().listPage("", UUID::random(), true, clock); }), "unauthorized");
    // 61 is refused and 60 accepted below, which fixes the limit as inclusive. The late attempt
    // must not use up the cursor.
    EXPECT_EQ(errorOf([&] { root().listPage("", first.nextCursor, true, clock + 61); }), "unauthorized");
    // A refused cursor leaves the listing as it was.
    auto second = root().listPage("", first.nextCursor, true, clock + 60);
    EXPECT_EQ(second.entries.size(), 32u);
    // The successful request consumed the cursor, so it fails at the very same time.
    EXPECT_EQ(errorOf([&] { root().listPage("", first.nextCursor, true, clock + 60); }), "unauthorized");
    // A request without a cursor starts afresh and retires the old one.
    auto fresh = root().listPage("", std::nullopt, true, clock + 70);
    EXPECT_EQ(fresh.entries, first.entries);
    // This cursor is only 10 old, so it is refused because of the fresh listing, not its age.
    EXPECT_EQ(errorOf([&] { root().listPage("", second.nextCursor, true, clock + 70); }), "unauthorized");
}

TEST_F(RootTest, AChangedFolderEndsItsListing) {
    makeFiles(shared, 100);
    auto first = root().listPage("", std::nullopt, true, clock);
    ASSERT_TRUE(first.nextCursor);
    writeFile(shared / "added", "");
    EXPECT_EQ(errorOf([&] { root().listPage("", first.nextCursor, true, clock); }), "conflict");
    // The conflict already dropped the listing, so the same cursor is now unknown. The client has
    // to start over, as listAll does next.
    EXPECT_EQ(errorOf([&] { root().listPage("", first.nextCursor, true, clock); }), "unauthorized");
    EXPECT_EQ(listAll("").size(), 101u);
}

TEST_F(RootTest, PermissionsHoldForUnprivilegedUsers) {
    VELTO_SKIP_AS_ROOT();
    std::filesystem::create_directory(shared / "closed");
    writeFile(shared / "closed" / "x", "");
    writeFile(shared / "unreadable", "secret");
    ::chmod((shared / "closed").c_str(), 0);
    ::chmod((shared / "unreadable").c_str(), 0);
    EXPECT_EQ(errorOf([&] { root().list("closed", true); }), "ioFailure");
    EXPECT_EQ(errorOf([&] { root().sender("unreadable", UUID::random(), true); }), "ioFailure");
    // Listing names needs access to the parent only, so entries with mode 0 still appear.
    EXPECT_EQ(namesOf(root().list("", true)), (std::vector<std::string>{"closed", "unreadable"}));
}

}  // namespace
}  // namespace velto
