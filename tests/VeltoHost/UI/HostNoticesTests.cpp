// The notice files of the about window: which files are listed and in what order, how a text
// is cut into chunks, and the window itself (offscreen) with good, missing and unreadable files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QThreadPool>

#include "VeltoHost/UI/HostNotices.h"
#include "VeltoHost/UI/HostNoticesWindowController.h"
#include "support/QtTestApplication.h"

namespace fs = std::filesystem;

namespace velto::host {
namespace {

// Gives each test a temporary folder of its own, named after the process and the test, so that
// test processes running side by side do not see each other's files.
class NoticeFolder : public ::testing::Test {
  public:
    void SetUp() override {
        folder =
            fs::temp_directory_path() / ("velto-notices-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run that had the same process id would add files to the
        // listing.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        std::error_code error;
        // Rights are given back first, since a folder without them cannot be emptied. Both calls
        // take an error code instead of throwing, which matters when a test has already removed
        // the folder itself.
        fs::permissions(folder, fs::perms::owner_all, error);
        fs::remove_all(folder, error);
    }
    fs::path write(const std::string& name, const std::string& text) {
        auto path = folder / name;
        // The stream is a temporary and closes at the end of this statement, so the content is in
        // the file before the path is returned. Binary mode keeps the bytes as given, which the
        // tests with invalid text rely on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        for (auto& document : loadNoticeDocuments(folder)) names.push_back(document.id());
        return names;
    }

    fs::path folder;
};

TEST_F(NoticeFolder, DependenciesFirstThenAsAFileManagerSortsThem) {
    // Written in no useful order, so that the expected order cannot come from the order of
    // creation.
    for (auto name : {"zlib.txt", "b10.txt", "B2.txt", "a.txt", "DEPENDENCIES.md", "LICENSE", "b1.txt",
                      "b02.txt", "Apache.txt"}) {
        write(name, "x");
    }
    // Letter case is ignored and digits compare as numbers, so 2 comes before 10. "B2" and "b02"
    // have the same number, and the one without the leading zero goes first. DEPENDENCIES.md leads
    // regardless of its letter.
    EXPECT_EQ(listed(), (std::vector<std::string>{"DEPENDENCIES.md", "a.txt", "Apache.txt", "b1.txt",
                                                  "B2.txt", "b02.txt", "b10.txt", "LICENSE", "zlib.txt"}));
}

TEST_F(NoticeFolder, OnlyRegularVisibleFilesDirectlyInTheFolder) {
    write("LICENSE-MIT.txt", "mit");
    write(".hidden", "secret");
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "inner.txt") << "inner";
    // A link is left out even when it points to a file that is itself listed; otherwise the same
    // text would appear twice.
    fs::create_symlink(folder / "LICENSE-MIT.txt", folder / "link.txt");
    // Creating a link does not require its target to exist. Listing must pass over such a link
    // without failing.
    fs::create_symlink(folder / "gone.txt", folder / "dangling.txt");
    EXPECT_EQ(listed(), (std::vector<std::string>{"LICENSE-MIT.txt"}));
}

TEST_F(NoticeFolder, MissingOrUnlistableFolderGivesNoDocuments) {
    EXPECT_TRUE(loadNoticeDocuments(std::nullopt).empty());
    EXPECT_TRUE(loadNoticeDocuments(folder / "absent").empty());
    write("file.txt", "x");
    // The path exists but is a regular file, so it cannot be listed; the result is empty, as for
    // an absent folder.
    EXPECT_TRUE(loadNoticeDocuments(folder / "file.txt").empty());
}

TEST_F(NoticeFolder, ReadingGivesTheTextOrNothing) {
    auto good = write("good.txt", "Copyright \xc2\xa9 2024\n");
    auto invalid = write("invalid.txt", std::string("caf\xe9\n"));
    auto empty = write("empty.txt", "");
    EXPECT_EQ(readNoticeText(good), "Copyright \xc2\xa9 2024\n");
    // An empty file is a text that was read, which must stay distinct from the nullopt of a failed
    // read.
    EXPECT_EQ(readNoticeText(empty), "");
    EXPECT_EQ(readNoticeText(invalid), std::nullopt);
    EXPECT_EQ(readNoticeText(folder / "removed.txt"), std::nullopt);
    EXPECT_EQ(readNoticeText(folder), std::nullopt);
    auto locked = write("locked.txt", "x");
    // Deleting the file in TearDown needs rights on the folder, not on the file, so it does not
    // have to be unlocked again.
    fs::permissions(locked, fs::perms::none);
    // Root reads every file whatever its mode.
    if (::geteuid() != 0) {
        EXPECT_EQ(readNoticeText(locked), std::nullopt);
    }
}

TEST(NoticesFolder, InstalledFolderBeforeTheBuildTreeOne) {
    auto root = fs::temp_directory_path() / ("velto-install-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    // The program file is not created in this test, so the lookup goes by its path alone. With
    // neither folder present there is no result.
    EXPECT_EQ(noticesFolderURL(root / "bin" / "morrowglint-host"), std::nullopt);
    fs::create_directories(root / "bin" / "Legal");
    EXPECT_EQ(noticesFolderURL(root / "bin" / "morrowglint-host"), root / "bin" / "Legal");
    // Added last, while bin/Legal still exists: only with both present does the result show which
    // one is preferred.
    fs::create_directories(root / "share" / "morrowglint-host" / "Legal");
    EXPECT_EQ(noticesFolderURL(root / "bin" / "morrowglint-host"),
              root / "share" / "morrowglint-host" / "Legal");
    fs::remove_all(root);
}

std::string lines(int count, const std::string& ending = "\n", bool finalNewline = false) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + std::to_string(i);
        if (i < count || finalNewline) text += ending;
    }
    return text;
}

TEST(NoticeChunks, LinesInGroupsOfSixty) {
    struct Case {
        const char* name;
        std::string text;
        int perChunk;
        std::vector<int> lineCounts;
    };
    const std::vector<Case> cases = {
        {"empty text: one empty chunk", "", 60, {1}},
        {"60 lines without a final newline", lines(60), 60, {60}},
        {"60 lines with a final newline: an empty 61st line", lines(60, "\n", true), 60, {60, 1}},
        {"121 lines", lines(121), 60, {60, 60, 1}},
        {"61 lines with CRLF endings", lines(61, "\r\n"), 60, {60, 1}},
        {"empty lines are lines", "\n\n\n", 2, {2, 2}},
        {"below one counts as one", "a\nb", 0, {1, 1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = noticeChunks(c.text, c.perChunk);
        std::vector<int> counts;
        for (auto& chunk : chunks) {
            // A chunk has newlines only between its lines, so it holds one line more than it has
            // newlines. Three newlines are four empty lines; with two per chunk they become two
            // chunks of one newline each, counted as {2, 2}.
            counts.push_back(static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n')) + 1);
            EXPECT_EQ(chunk.find('\r'), std::string::npos);
        }
        EXPECT_EQ(counts, c.lineCounts);
    }
    auto chunks = noticeChunks(lines(121), 60);
    EXPECT_EQ(chunks[0].substr(0, 7), "line 1\n");
    EXPECT_EQ(chunks[2], "line 121");
    // Only the pair "\r\n" becomes a newline. A carriage return on its own stays within its line.
    EXPECT_EQ(noticeChunks("a\r\nb\rc", 60), (std::vector<std::string>{"a\nb\rc"}));
}

TEST(NoticeVersion, VersionAndBuildOrQuestionMarks) {
    EXPECT_EQ(versionLine("0.1.0", "abc123"), "Version 0.1.0 (abc123)");
    EXPECT_EQ(versionLine("", ""), "Version ? (?)");
    // Without arguments the values are those of the build, so only the fixed eight characters in
    // front can be compared.
    EXPECT_EQ(versionLine().substr(0, 8), "Version ");
}

class AboutWindow : public NoticeFolder {
  public:
    void SetUp() override {
        // Checked before the folder is made, because a skip returns from here at once.
        if (!velto::testing::offscreenApplication())
            GTEST_SKIP() << "another Qt application without widgets runs in this process";
        NoticeFolder::SetUp();
    }
    void TearDown() override {
        delete controller.window();
        // No event loop runs in these tests, so deletions that Qt has put off are carried out
        // here, before the folder goes away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        NoticeFolder::TearDown();
    }
    // Until the shown document has been read.
    HostNoticeDocumentView* loadedDocument() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits for work in the thread pool for up to 50 milliseconds; the events processed
            // next let its result reach the view. The view is asked for again in each round, since
            // a new selection may have changed it, and after ten seconds the caller gets null
            // instead of a hanging test.
            QThreadPool::globalInstance()->waitForDone(50);
            QCoreApplication::processEvents();
            auto* view = controller.view()->documentView();
            if (view && view->loaded()) return view;
        }
        return nullptr;
    }
    bool visible(const char* name) {
        auto* widget = controller.window()->findChild<QWidget*>(name);
        // A widget that does not exist counts as not visible, so a false result does not tell
        // hidden from absent.
        return widget && widget->isVisibleTo(controller.window());
    }

    // The controller is constructed before SetUp has named the folder. The lambda therefore
    // captures the fixture and reads the folder only when it is called.
    HostNoticesWindowController controller{[this] { return std::optional<fs::path>(folder); }};
};

TEST_F(AboutWindow, FirstFileSelectedAndShownInChunks) {
    write("LICENSE-B.txt", lines(130));
    write("DEPENDENCIES.md", lines(3));
    controller.show();
    auto* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "About Morrowglint Host");
    // Selected without a choice being made, although it was written second: it is the first in the
    // list.
    EXPECT_EQ(controller.view()->selection(), "DEPENDENCIES.md");
    auto* document = loadedDocument();
    ASSERT_NE(document, nullptr);
    EXPECT_FALSE(document->failed());
    EXPECT_EQ(document->chunks().size(), 1u);

    controller.view()->select("LICENSE-B.txt");
    document = loadedDocument();
    ASSERT_NE(document, nullptr);
    // The earlier document was loaded as well, so the id is checked to be sure that the view
    // returned is the one for the new selection.
    EXPECT_EQ(document->document().id(), "LICENSE-B.txt");
    // 130 lines in groups of sixty make chunks of 60, 60 and 10 lines, and each gets a label of
    // its own.
    EXPECT_EQ(document->chunks().size(), 3u);
    EXPECT_EQ(document->findChildren<QLabel*>("chunk").size(), 3);
    EXPECT_FALSE(visible("notices-missing"));

    // Closing hides; showing again brings back the same window with the same selection.
    window->close();
    controller.show();
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(controller.view()->selection(), "LICENSE-B.txt");
}

TEST_F(AboutWindow, UnreadableOrVanishedFileShowsTheFailure) {
    // Neither byte can occur in UTF-8. The name sorts first, so this file is the one selected when
    // the window opens.
    write("a-invalid.txt", std::string("\xff\xfe"));
    auto vanishing = write("b-vanishing.txt", "soon gone");
    controller.show();
    auto* document = loadedDocument();
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(document->failed());
    EXPECT_TRUE(document->chunks().empty());
    EXPECT_NE(controller.window()->findChild<QWidget*>("notice-unreadable"), nullptr);

    // Removed only after the window has listed it, so it can still be selected and the failure
    // comes from reading it.
    fs::remove(vanishing);
    controller.view()->select("b-vanishing.txt");
    document = loadedDocument();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->document().id(), "b-vanishing.txt");
    EXPECT_TRUE(document->failed());
}

TEST_F(AboutWindow, NoFilesShowsTheMissingLabelAndTheHint) {
    // Removed before show(), so the window opens with nothing to list. It then has no selection,
    // and both the label and the hint are visible.
    fs::remove_all(folder);
    controller.show();
    EXPECT_TRUE(visible("notices-missing"));
    EXPECT_TRUE(visible("choose-notice"));
    EXPECT_EQ(controller.view()->selection(), std::nullopt);
}

}  // namespace
}  // namespace velto::host
