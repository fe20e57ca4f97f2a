// Sharing and restoring folders through one authorization, with an injected chooser and the
// real file worker and store on temporary folders.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/EngineLoop.h"
#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoHost/Files/HostFileAuthorization.h"

namespace velto::host {
namespace {

using velto::testing::errorOf;
using velto::testing::TemporaryFolder;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Path = fs::path;

// The same identifier goes into every call, so all records of a test land in one record file.
const std::string device = "0123456789abcdef0123456789abcdef";

// Bookmarks of this system, with a hook that runs as a bookmark is made, and scopes that can
// be entered and are counted.
class CountingBookmarks final : public HostFolderBookmarkAccess {
public:
    bool requiresSecurityScope() const override { return false; }
    Bytes makeBookmark(const Path& url) override {
        // The hook runs before the real bookmark is made, which lets a case change the folder in
        // the middle of a share, after the first checks and before the grant.
        if (onMakeBookmark) onMakeBookmark(url);
        return system.makeBookmark(url);
    }
    Resolution resolveBookmark(ByteView bookmark) override { return system.resolveBookmark(bookmark); }
    bool startAccessing(const Path&) override {
        // The attempt is counted before the answer is given, so entered also grows when enters is
        // false.
        ++entered;
        return enters;
    }
    void stopAccessing(const Path&) override { ++left; }

    std::function<void(const Path&)> onMakeBookmark;
    bool enters = true;
    int entered = 0;
    int left = 0;

private:
    SystemHostFolderBookmarkAccess system;
};

class FolderSharingTest : public ::testing::Test {
public:
    void SetUp() override {
        auto folders = velto::testing::SharingFolders::makeIn(temp.path());
        records = folders.records;
        photos = folders.shared;
    }

    // A new store on each call, over the same records folder, so a check made through it sees what
    // was saved on disk and not what an earlier store held in memory.
    std::unique_ptr<HostSharedFolderStore> store() {
        return std::make_unique<HostSharedFolderStore>(records, bookmarks);
    }

    // Builds an authorization whose outside steps are under the test's control. The lambdas hold
    // this, so storeFails and forgetFails are read when a step runs and may be set later. The
    // bookmarks pointer is copied here, so a test that replaces bookmarks has to do so before this
    // call.
    std::shared_ptr<HostFileAuthorization> authorization(std::optional<Path> chosen) {
        HostFileAuthorization::Operations operations;
        // The captures belong to the closure and not to the coroutine frame, so the stored
        // operation has to stay alive until its awaitable is done. An empty chosen stands for a
        // user who cancels.
        operations.chooseFolder = [this, chosen]() -> asio::awaitable<std::optional<Path>> {
            ++chooserShown;
            co_return chosen;
        };
        operations.makeStore = [this] {
            if (storeFails) throw FileTransferError(FileTransferError::Case::unauthorized);
            return store();
        };
        // With forgetFails set, the throw comes before the store is touched, so the record stays
        // on disk as it would after a failed cleanup.
        operations.forgetRoot = [this](HostSharedFolderStore& s, const UUID& id, const std::string& deviceID) {
            if (forgetFails) throw FileTransferError(FileTransferError::Case::ioFailure);
            s.forget(id, deviceID);
        };
        operations.reportFailure = [](std::exception_ptr) -> asio::awaitable<void> { co_return; };
        operations.scopes = bookmarks;
        return std::make_shared<HostFileAuthorization>(std::move(operations));
    }

    // Runs the share on the main loop until it ends. A failure leaves the await as an exception,
    // which errorOf and alertTitle depend on.
    std::optional<FileBrowserRoot> share(const std::shared_ptr<HostFileAuthorization>& a, bool authorized = true) {
        return main.await(a->shareFolder(worker, authorized, device));
    }
    std::vector<FileBrowserRoot> restore(const std::shared_ptr<HostFileAuthorization>& a, bool authorized = true) {
        return main.await(a->restoreFolders(worker, authorized, device));
    }
    // What the host user is shown for a failed action.
    static std::string alertTitle(const std::function<void()>& action) {
        // The exception has to be turned into text inside the handler, as std::current_exception
        // is null outside it. An action that does not throw gives an empty title, which matches no
        // case.
        try {
            action();
        } catch (...) {
            return HostFileAuthorization::failureAlertText(std::current_exception()).title;
        }
        return "";
    }

    TemporaryFolder temp;
    Path records;
    Path photos;
    EngineLoop main;
    EngineLoop engine;
    // The initializer calls engine.executor(), so engine must stay declared above this line.
    // Members are destroyed in reverse order, so the fixture lets go of the worker before the loop
    // it runs on.
    std::shared_ptr<FileTransferWorker> worker = FileTransferWorker::make(engine.executor(), engine.executor());
    std::shared_ptr<CountingBookmarks> bookmarks = std::make_shared<CountingBookmarks>();
    int chooserShown = 0;
    bool storeFails = false;
    bool forgetFails = false;
};

TEST_F(FolderSharingTest, ASharedFolderIsRememberedGrantedAndGivenBack) {
    auto a = authorization(photos);
    auto root = share(a);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->displayName, "Photos");
    EXPECT_TRUE(store()->contains(photos, device));
    EXPECT_EQ(a->scopedURLs(), std::vector<Path>{photos});
    ASSERT_EQ(a->authorizedRoots().size(), 1u);
    EXPECT_EQ(a->authorizedRoots().at(root->id).url, photos);
    // Asking the worker by root id shows that the grant reached it and is not only noted in the
    // authorization.
    EXPECT_EQ(main.await(worker->receivedDirectory(root->id, true)), photos / ".velto-inbox");

    a->releaseAll();
    a->releaseAll();
    // Both calls are counted, but the scope is left only once: the second releaseAll finds nothing
    // more to give back.
    EXPECT_EQ(a->releaseCount(), 2);
    EXPECT_TRUE(a->authorizedRoots().empty());
    EXPECT_EQ(bookmarks->left, 1);

    // The same folder again, in a later action: the same root.
    auto again = authorization(photos);
    // Equality covers the whole root. It holds because releaseAll ends the grant but leaves the
    // saved record, which the second share finds again.
    EXPECT_EQ(share(again), root);
}

TEST_F(FolderSharingTest, NothingHappensWithoutPermissionOrAChoice) {
    auto a = authorization(photos);
    EXPECT_EQ(errorOf([&] { share(a, false); }), "unauthorized");
    EXPECT_EQ(errorOf([&] { restore(a, false); }), "unauthorized");
    // Still zero after both refusals, so permission is checked before the user is asked for a
    // folder.
    EXPECT_EQ(chooserShown, 0);

    auto cancelled = authorization(std::nullopt);
    // A cancelled choice is an empty result and not an error. It ends before a scope is entered
    // and before a record file is written.
    EXPECT_EQ(share(cancelled), std::nullopt);
    EXPECT_EQ(chooserShown, 1);
    EXPECT_EQ(bookmarks->entered, 0);
    EXPECT_FALSE(fs::exists(records / HostSharedFolderStore::recordFileName(device)));
}

// Each failing step, for a folder the device already has and for a new one: the error the host
// user is shown and what the store holds afterwards.
TEST_F(FolderSharingTest, AFailedShareGivesEverythingBack) {
    struct Case {
        const char* name;
        bool known;
        // Takes the fixture as an argument because it is run twice for a case, each time on
        // folders that have just been made anew.
        std::function<void(FolderSharingTest&)> breakStep;
        std::string error;
        std::string title;
        bool rememberedAfter;
    };
    // The inbox appears with mode 0755 only while the bookmark is being made. The folder therefore
    // passes the worker's first look, and the refusal comes at the grant, when there is already a
    // record to take back. The separate chmod is needed because the umask can narrow the mode of a
    // new folder.
    auto inboxOpenToOthers = [](FolderSharingTest& t) {
        t.bookmarks->onMakeBookmark = [](const Path& url) {
            fs::create_directory(url / ".velto-inbox");
            ::chmod((url / ".velto-inbox").c_str(), 0755);
        };
    };
    const std::vector<Case> cases = {
        {"store cannot be made, new", false, [](auto& t) { t.storeFails = true; }, "unauthorized", "Folder not shared",
         false},
        {"store cannot be made, known", true, [](auto& t) { t.storeFails = true; }, "unauthorized",
         "Folder not shared", true},
        {"records unreadable, new", false,
         [](auto& t) { ::chmod((t.records / HostSharedFolderStore::recordFileName(device)).c_str(), 0644); },
         "integrity", "Folder not shared", false},
        {"worker refuses the folder, new", false,
         [](auto& t) {
             // Here the inbox is open to others before the share starts, so the worker refuses the
             // folder before anything is remembered.
             fs::create_directory(t.photos / ".velto-inbox");
             ::chmod((t.photos / ".velto-inbox").c_str(), 0755);
         },
         "unauthorized", "Folder not shared", false},
        {"store full, new", false,
         [](auto& t) {
             auto s = t.store();
             // Fifteen folders and the "Other" record from prepare make 16, the most a device may
             // have, so Photos would be the seventeenth and is refused with conflict.
             for (int i = 0; i < 15; ++i) {
                 auto other = t.temp / ("f" + std::to_string(i));
                 fs::create_directory(other);
                 s->remember(other, device);
             }
         },
         "conflict", "Folder not shared", false},
        {"worker refuses the grant, known", true, inboxOpenToOthers, "unauthorized", "Folder not shared", true},
        {"worker refuses the grant, new", false, inboxOpenToOthers, "unauthorized", "Folder not shared", false},
        {"worker refuses the grant and the record stays, new", false,
         [&](auto& t) {
             inboxOpenToOthers(t);
             // The grant fails as in the case above, and then the removal of the new record fails
             // too. That second failure decides the error and the title, and the record is still
             // there afterwards.
             t.forgetFails = true;
         },
         "other: savedPermissionCleanupFailed", "Saved folder permission needs attention", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FileBrowserRoot> known;
        // Puts the folders, the counters and the flags back to a known state and then breaks one
        // step. The break has to come last: the records written before it need a working store,
        // and a hook set earlier would already fire for them.
        auto prepare = [&] {
            fs::remove_all(records);
            ::mkdir(records.c_str(), 0700);
            fs::remove_all(photos);
            fs::create_directory(photos);
            bookmarks = std::make_shared<CountingBookmarks>();
            storeFails = forgetFails = false;
            // A record for another folder, so the file exists in every case.
            fs::create_directories(temp / "Other");
            store()->remember(temp / "Other", device);
            if (c.known) known = store()->remember(photos, device);
            c.breakStep(*this);
        };
        prepare();
        // Made after prepare, so that it holds the new bookmarks object whose counts are checked
        // below.
        auto a = authorization(photos);
        EXPECT_EQ(errorOf([&] { share(a); }), c.error);
        bookmarks->onMakeBookmark = nullptr;
        storeFails = false;
        // One entry and one exit in every case, even where the store cannot be made. The scope is
        // thus entered before the store is opened, and each later failure must leave it exactly
        // once.
        EXPECT_EQ(bookmarks->entered, 1);
        EXPECT_EQ(bookmarks->left, 1);
        EXPECT_TRUE(a->scopedURLs().empty());
        EXPECT_TRUE(a->authorizedRoots().empty());
        ::chmod((records / HostSharedFolderStore::recordFileName(device)).c_str(), 0600);
        // The mode is 0600 again by now. Without that, the case that set 0644 would throw
        // integrity here instead of giving an answer.
        EXPECT_EQ(store()->contains(photos, device), c.rememberedAfter);
        // A known folder keeps its root whatever failed.
        if (known) {
            // The check above already demands that a known folder's record is there. This loop
            // demands that its root is the one handed out before the failed share.
            for (const auto& r : store()->restore(device)) {
                if (r.url == photos) {
                    EXPECT_EQ(r.root, *known);
                }
            }
        }
        // The first run used up the broken state, and errorOf kept only the name of the error, so
        // the case is built again to get the title.
        prepare();
        EXPECT_EQ(alertTitle([&] { share(authorization(photos)); }), c.title);
    }
}

TEST_F(FolderSharingTest, RestoreGrantsTheRememberedFoldersInOrder) {
    // Nothing remembered: the worker is asked with an empty list and nothing comes back.
    EXPECT_TRUE(restore(authorization(std::nullopt)).empty());

    auto b = temp / "B";
    auto a = temp / "A";
    fs::create_directory(b);
    fs::create_directory(a);
    // B is remembered before A so that the two orders differ: restore answers in the order of
    // remembering, while sortedRoots puts A first.
    auto rootB = store()->remember(b, device);
    auto rootA = store()->remember(a, device);
    auto restoring = authorization(std::nullopt);
    EXPECT_EQ(restore(restoring), (std::vector<FileBrowserRoot>{rootB, rootA}));
    EXPECT_EQ(restoring->sortedRoots(), (std::vector<FileBrowserRoot>{rootA, rootB}));
    EXPECT_EQ(restoring->authorizedRoots().at(rootB.id).url, b);
    EXPECT_EQ(chooserShown, 0);

    // The worker refuses (the same root ids, now for other folders): nothing is held.
    auto otherWorker = FileTransferWorker::make(engine.executor(), engine.executor());
    // This worker already knows B's root id as the Photos folder, so granting that id for folder B
    // is a conflict. A's id is free, yet A is not held either: a restore is granted as a whole or
    // not at all.
    main.await(otherWorker->authorizeRoots({{photos, rootB.id}}, true));
    auto refused = authorization(std::nullopt);
    EXPECT_EQ(errorOf([&] { main.await(refused->restoreFolders(otherWorker, true, device)); }), "conflict");
    EXPECT_TRUE(refused->authorizedRoots().empty());
    EXPECT_TRUE(refused->scopedURLs().empty());
}

TEST_F(FolderSharingTest, AlertTexts) {
    auto text = [](std::exception_ptr e) { return HostFileAuthorization::failureAlertText(e); };
    using Case = FileTransferError::Case;
    EXPECT_EQ(text(std::make_exception_ptr(HostFileAuthorization::RestoreError())).text,
              "No saved folders could be restored for this device. Use Share a Folder to choose one again.");
    auto conflict = text(std::make_exception_ptr(FileTransferError(Case::conflict)));
    EXPECT_EQ(conflict.title, "Folder not shared");
    // Only a part of the text is compared, the part that tells the user about the limit of 16.
    EXPECT_NE(conflict.text.find("16 are already shared"), std::string::npos);
    EXPECT_EQ(text(std::make_exception_ptr(FileTransferError(Case::ioFailure))).text,
              "Morrowglint could not prepare that folder. Choose a folder you can write to. Existing shares are "
              "unchanged.");
    // An exception of an unknown type gets the general text, and its own message "x" is not shown
    // to the user.
    EXPECT_EQ(text(std::make_exception_ptr(std::runtime_error("x"))).text,
              "Morrowglint could not share that folder. Existing shares are unchanged.");
}

}  // namespace
}  // namespace velto::host
