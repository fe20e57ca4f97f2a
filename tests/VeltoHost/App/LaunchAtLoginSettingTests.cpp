// Launch at login over the XDG autostart folders of a temporary configuration: what the user's
// entry holds, what the setting shows and says, for each state the files can be in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/App/LaunchAtLoginSetting.h"
#include "VeltoHost/Platform/Autostart/XDGAutostartBackend.h"

namespace velto::host {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text instead of failing, so this can be called before any entry
// exists.
std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folders as a user's configuration has them.
enum class Files { none, userEntry, userHidden, userSwitchedOff, systemEntry, systemEntryAndUserHidden, unwritable };
enum class Action { refresh, enable, disable };
// What the user's folder holds afterwards.
enum class UserFile { absent, ours, hidden, untouched };

// `userFile` is about the user's folder alone, while `isEnabled` is the combined answer: with just
// a system entry the user's file is absent and the setting is still on. `failed` expects the
// failure text, otherwise no message at all.
struct LaunchCase {
    const char* name;
    Files files;
    Action action;
    UserFile userFile;
    bool isEnabled;
    bool failed;
};

class LaunchAtLoginTest : public ::testing::TestWithParam<LaunchCase> {
  protected:
    void SetUp() override {
        // A random name gives each test its own tree, so tests running side by side do not meet.
        // The system folder is created here but the user's is not: enabling has to make it.
        root = fs::temp_directory_path() / ("velto-autostart-" + UUID::random().uuidString());
        user = root / "config" / "autostart";
        system = root / "xdg" / "autostart";
        fs::create_directories(system);
    }
    void TearDown() override {
        std::error_code ignored;
        // Entries cannot be removed from a folder without write permission, so the rights taken by
        // the unwritable case are given back first. The error code keeps this from throwing when
        // `config` was never made.
        fs::permissions(root / "config", fs::perms::owner_all, fs::perm_options::replace, ignored);
        fs::remove_all(root, ignored);
    }
    void writeUser(const std::string& text) {
        fs::create_directories(user);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the setting reads it.
        std::ofstream(user / XDGAutostartBackend::entryName) << text;
    }

    fs::path root, user, system;
    // The space in the path makes the rows work with a program that needs quoting.
    const fs::path program = "/opt/Morrowglint Host/bin/morrowglint-host";
};

TEST_P(LaunchAtLoginTest, FileFlagsAndMessage) {
    const auto& c = GetParam();
    const std::string hidden = "[Desktop Entry]\nType=Application\nHidden=true\n";
    // A second way to be off: this entry is not hidden, but its autostart key is false.
    const std::string off = "[Desktop Entry]\nType=Application\nExec=/usr/bin/x\nX-GNOME-Autostart-enabled=false\n";
    switch (c.files) {
    case Files::none: break;
    case Files::userEntry: writeUser(XDGAutostartBackend::entryText(program)); break;
    case Files::userHidden: writeUser(hidden); break;
    case Files::userSwitchedOff: writeUser(off); break;
    case Files::systemEntry:
        // The system entry starts another program than the user's, so a copy of it could not pass
        // for our own entry.
        std::ofstream(system / XDGAutostartBackend::entryName) << XDGAutostartBackend::entryText("/usr/bin/morrowglint-host");
        break;
    case Files::systemEntryAndUserHidden:
        std::ofstream(system / XDGAutostartBackend::entryName) << XDGAutostartBackend::entryText("/usr/bin/morrowglint-host");
        writeUser(hidden);
        break;
    case Files::unwritable:
        fs::create_directories(root / "config");
        // Without write permission on `config`, the `autostart` folder below it cannot be created,
        // so enabling fails before any entry exists.
        fs::permissions(root / "config", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        break;
    }
    // Taken after the files are laid out and before the setting acts; rows that expect an
    // untouched file compare with this.
    std::string before = fileText(user / XDGAutostartBackend::entryName);
    // Permission bits do not stop root, so the write would succeed and the expected failure would
    // not come.
    if (c.files == Files::unwritable && ::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";

    // Built after the files, because the state is read at creation. The first system folder does
    // not exist, so the search has to go past it to reach the second.
    LaunchAtLoginSetting setting(std::make_shared<XDGAutostartBackend>(user, std::vector<fs::path>{root / "none", system}, program));
    int notified = 0;
    setting.addObserver([&] { ++notified; });
    switch (c.action) {
    case Action::refresh: setting.refresh(); break;
    case Action::enable: setting.setEnabled(true); break;
    case Action::disable: setting.setEnabled(false); break;
    }

    auto entry = user / XDGAutostartBackend::entryName;
    switch (c.userFile) {
    case UserFile::absent: EXPECT_FALSE(fs::exists(entry)); break;
    case UserFile::ours: EXPECT_EQ(fileText(entry), XDGAutostartBackend::entryText(program)); break;
    // Just the deciding line is required here, whereas our own entry has to match in full.
    case UserFile::hidden: EXPECT_NE(fileText(entry).find("Hidden=true"), std::string::npos) << fileText(entry); break;
    case UserFile::untouched: EXPECT_EQ(fileText(entry), before); break;
    }
    EXPECT_EQ(setting.isEnabled(), c.isEnabled);
    EXPECT_FALSE(setting.needsApproval()) << "the desktop asks for no approval";
    if (c.failed) {
        EXPECT_EQ(setting.errorMessage(), std::optional<std::string>(LaunchAtLoginSetting::failureText));
    } else {
        EXPECT_EQ(setting.errorMessage(), std::nullopt);
    }
    if (c.action == Action::refresh) {
        EXPECT_EQ(notified, 0) << "a refresh of the state read at creation tells nobody";
    }
    // No temporary file is left beside the entry.
    if (fs::exists(user)) {
        // Iterating a missing folder would throw, hence the check that it exists.
        for (const auto& file : fs::directory_iterator(user)) {
            EXPECT_EQ(file.path().filename(), XDGAutostartBackend::entryName);
        }
    }
}

// Disabling has two outcomes. With the user's entry alone, the file is removed. With a system
// entry, removing the user's file would let the system one apply again, so a hidden entry is
// written over it. Enabling replaces such a hidden entry with ours.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchAtLoginTest,
    ::testing::Values(
        LaunchCase{"NothingIsOff", Files::none, Action::refresh, UserFile::absent, false, false},
        LaunchCase{"OwnEntryIsOn", Files::userEntry, Action::refresh, UserFile::ours, true, false},
        LaunchCase{"HiddenEntryIsOff", Files::userHidden, Action::refresh, UserFile::untouched, false, false},
        LaunchCase{"SwitchedOffEntryIsOff", Files::userSwitchedOff, Action::refresh, UserFile::untouched,
                   false, false},
        LaunchCase{"SystemEntryIsOn", Files::systemEntry, Action::refresh, UserFile::absent, true, false},
        LaunchCase{"SystemEntryHiddenByUserIsOff", Files::systemEntryAndUserHidden, Action::refresh,
                   UserFile::untouched, false, false},
        LaunchCase{"EnableWritesTheEntry", Files::none, Action::enable, UserFile::ours, true, false},
        LaunchCase{"EnableReplacesAHiddenEntry", Files::userHidden, Action::enable, UserFile::ours, true,
                   false},
        LaunchCase{"EnableOverASystemEntryWritesOurs", Files::systemEntryAndUserHidden, Action::enable,
                   UserFile::ours, true, false},
        LaunchCase{"EnableTwiceKeepsOneEntry", Files::userEntry, Action::enable, UserFile::ours, true, false},
        LaunchCase{"DisableRemovesTheEntry", Files::userEntry, Action::disable, UserFile::absent, false,
                   false},
        LaunchCase{"DisableWithoutEntryIsNoFailure", Files::none, Action::disable, UserFile::absent, false,
                   false},
        LaunchCase{"DisableOverASystemEntryHidesIt", Files::systemEntry, Action::disable, UserFile::hidden,
                   false, false},
        LaunchCase{"EnableIntoAnUnwritableFolderFails", Files::unwritable, Action::enable, UserFile::absent,
                   false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchAtLoginSettingTest, AFailureShowsTheMessageUntilTheNextSuccess) {
    auto root = fs::temp_directory_path() / ("velto-autostart-" + UUID::random().uuidString());
    // A program whose path is unknown cannot be registered.
    auto broken = std::make_shared<XDGAutostartBackend>(root / "autostart", std::vector<fs::path>{}, fs::path());
    LaunchAtLoginSetting setting(broken);
    setting.setEnabled(true);
    EXPECT_EQ(setting.errorMessage(), std::optional<std::string>(LaunchAtLoginSetting::failureText));
    EXPECT_FALSE(setting.isEnabled());
    setting.refresh();
    EXPECT_TRUE(setting.errorMessage().has_value()) << "a refresh alone keeps the message";
    // Turning it off needs no program path and finds no entry to remove, so it succeeds even with
    // this backend.
    setting.setEnabled(false);
    EXPECT_EQ(setting.errorMessage(), std::nullopt) << "the next successful change clears it";
    fs::remove_all(root);
}

TEST(XDGAutostartBackendTest, TheCommandIsTheAbsoluteProgramQuotedForTheDesktopEntry) {
    auto text = XDGAutostartBackend::entryText("/opt/My \"Host\"/100%/morrowglint-host");
    // Two layers of escaping meet here. Inside the quoted argument a quote gets a backslash, and
    // the desktop entry's string rules double that backslash, so the file holds `\\"Host\\"`. A
    // lone percent sign would begin a field code, so `100%` becomes `100%%`. The space needs
    // nothing more than the surrounding quotes.
    EXPECT_NE(text.find("Exec=\"/opt/My \\\\\"Host\\\\\"/100%%/morrowglint-host\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::host
