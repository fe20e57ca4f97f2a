// The folder chooser and the save dialog open in the host user's home, never in the folder the
// program was started from, and next time where the user went last (while that still exists).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <QApplication>
#include <QFileDialog>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "VeltoCore/Files/FileTestSupport.h"
#include "VeltoHost/App/MainExecutor.h"
#include "VeltoHost/Platform/Qt/FolderSharingDialogs.h"
#include "support/QtTestApplication.h"

namespace velto::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs with HOME and the working folder pointing at two different temporary folders, so
// a dialog that opens in the wrong one is told apart from one that opens at home. The dialogs are
// real Qt widgets, driven from the test's own thread by turning the event loop by hand.
class FolderSharingDialogsTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!velto::testing::offscreenApplication())
            GTEST_SKIP() << "another Qt application without widgets runs in this process";
        if (const char* home = std::getenv("HOME")) savedHome = home;
        savedWorkingFolder = fs::current_path();
        fs::create_directories(temp / "home");
        fs::create_directories(temp / "started-here");
        fs::create_directories(temp / "projects" / "Photos");
        fs::create_directories(temp / "reports");
        setenv("HOME", (temp / "home").c_str(), 1);
        fs::current_path(temp / "started-here");
    }
    // This also runs after a skipped SetUp, when nothing was saved, hence both guards. The working
    // folder is moved back before the members are destroyed, so the process is not left standing
    // inside temp.
    void TearDown() override {
        if (savedHome) setenv("HOME", savedHome->c_str(), 1);
        if (!savedWorkingFolder.empty()) fs::current_path(savedWorkingFolder);
        // Objects handed to deleteLater wait for an event loop that may not run again, so their
        // deletion is forced here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Opens a dialog with `open`, gives the folder it shows first, then ends it with `choice`
    // (none: cancelled) and gives back what the awaiting side got.
    template <class Open>
    std::optional<fs::path> openAndChoose(Open open, std::optional<fs::path> choice, std::string& startedIn) {
        // The outer optional says whether the coroutine has finished, the inner one what it got. A
        // cancelled dialog therefore gives an outer value holding nullopt, which differs from no
        // answer yet.
        std::optional<std::optional<fs::path>> got;
        asio::co_spawn(
            main.executor(),
            [&]() -> asio::awaitable<void> {
                auto chosen = open();
                got = co_await std::move(chosen);
            },
            asio::detached);
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(runUntil([&] { return (dialog = openDialog()) != nullptr; }));
        if (!dialog) return std::nullopt;
        startedIn = fs::path(QFile::encodeName(dialog->directory().absolutePath()).toStdString()).string();
        if (choice) {
            // A folder is chosen from inside it, a file by its name.
            if (fs::is_directory(*choice)) {
                dialog->setDirectory(QFile::decodeName(choice->c_str()));
            } else {
                dialog->selectFile(QFile::decodeName(choice->c_str()));
            }
            // QFileDialog declares done as protected, so the call goes through QDialog, where it
            // is public; being virtual, it still reaches the file dialog's own version.
            static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
        } else {
            dialog->reject();
        }
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        return got ? *got : std::nullopt;
    }

    static QFileDialog* openDialog() {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
        }
        return nullptr;
    }
    template <class Done>
    static bool runUntil(Done done) {
        // Events are handled in short turns of about 10 ms, with the condition tested between
        // them. One that never holds gives false after 20 seconds instead of hanging the test.
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    velto::testing::TemporaryFolder temp;
    std::optional<std::string> savedHome;
    fs::path savedWorkingFolder;
    MainExecutor::Context main;
};

TEST_F(FolderSharingDialogsTest, TheFolderChooserStartsAtHomeThenWhereTheLastFolderWasChosen) {
    auto chooseFolder = [] { return chooseFolderWithOpenPanel("Share a folder", "Explained"); };
    std::string startedIn;
    EXPECT_EQ(openAndChoose(chooseFolder, std::nullopt, startedIn), std::nullopt);
    EXPECT_EQ(startedIn, (temp / "home").string()) << "not the folder the program was started from";
    // A cancelled choice changes nothing.
    EXPECT_EQ(openAndChoose(chooseFolder, temp / "projects" / "Photos", startedIn), temp / "projects" / "Photos");
    EXPECT_EQ(startedIn, (temp / "home").string());
    // With Photos chosen, what is remembered is its parent, projects. This dialog is cancelled
    // because only its starting folder matters.
    openAndChoose(chooseFolder, std::nullopt, startedIn);
    EXPECT_EQ(startedIn, (temp / "projects").string()) << "beside the folder shared last";
    // Gone since: home again.
    fs::remove_all(temp / "projects");
    openAndChoose(chooseFolder, std::nullopt, startedIn);
    EXPECT_EQ(startedIn, (temp / "home").string());
}

// The file to save need not exist: openAndChoose finds that the path is no folder and selects it
// by name. The next dialog then starts in reports, the parent of the saved file.
TEST_F(FolderSharingDialogsTest, TheSaveDialogStartsAtHomeThenInTheFolderSavedToLast) {
    auto chooseSave = [] { return chooseSaveLocationWithSavePanel("Morrowglint-support.json"); };
    std::string startedIn;
    openAndChoose(chooseSave, std::nullopt, startedIn);
    EXPECT_EQ(startedIn, (temp / "home").string());
    auto saved = openAndChoose(chooseSave, temp / "reports" / "Morrowglint-support.json", startedIn);
    EXPECT_EQ(saved, temp / "reports" / "Morrowglint-support.json");
    openAndChoose(chooseSave, std::nullopt, startedIn);
    EXPECT_EQ(startedIn, (temp / "reports").string());
}

}  // namespace
}  // namespace velto::host
