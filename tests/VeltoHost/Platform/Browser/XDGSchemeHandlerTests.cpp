/*
 * Checks how XDGSchemeHandler registers the host as the desktop's handler for its sign-in scheme.
 * registerHandler() writes a desktop entry into the applications folder and then has to merge that
 * entry into mimeapps.list without losing what the user put there. Each test points the handler at
 * a temporary root, so the real user configuration stays out of it, and compares the files
 * afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "VeltoHost/Platform/Browser/XDGSchemeHandler.h"

namespace velto::host {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, so a missing entry fails the comparison
// instead of throwing.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct XDGSchemeHandlerTest : ::testing::Test {
    fs::path root;
    XDGSchemeHandlerTest() {
        std::string pattern = (fs::temp_directory_path() / "velto-scheme-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root = pattern;
    }
    ~XDGSchemeHandlerTest() override {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // The default path contains a space on purpose: the Exec line is only right if the program is
    // quoted there.
    XDGSchemeHandler handler(const fs::path& program = "/opt/Morrowglint Host/bin/morrowglint-host") const {
        return XDGSchemeHandler(root / "applications", root / "mimeapps.list", program);
    }
};

TEST_F(XDGSchemeHandlerTest, WritesTheEntryAndMakesItTheDefaultKeepingTheUsersOtherChoices) {
    // The list holds a comment, a default for another type, an older handler for the same scheme
    // and a second group, so a merge that drops or reorders one of them is noticed.
    std::ofstream(root / "mimeapps.list") << "# my choices\n"
                                            "[Default Applications]\n"
                                            "text/html=firefox.desktop;\n"
                                            "x-scheme-handler/morrowglint-host=old-handler.desktop;\n"
                                            "\n[Added Associations]\n"
                                            "image/png=gimp.desktop;\n";
    ::chmod((root / "mimeapps.list").c_str(), 0600);
    handler().registerHandler();

    EXPECT_EQ(read(root / "applications" / "morrowglint-host-sign-in.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Morrowglint Host sign-in\n"
              "Comment=Brings a finished sign-in back to Morrowglint Host\n"
              "Exec=\"/opt/Morrowglint Host/bin/morrowglint-host\" --sign-in-callback %u\n"
              "MimeType=x-scheme-handler/morrowglint-host;\n"
              "NoDisplay=true\n"
              "Terminal=false\n");
    auto list = read(root / "mimeapps.list");
    EXPECT_NE(list.find("# my choices"), std::string::npos);
    EXPECT_NE(list.find("text/html=firefox.desktop;"), std::string::npos);
    EXPECT_NE(list.find("image/png=gimp.desktop;"), std::string::npos);
    // The new entry goes in front because the first name in the list is preferred; the older
    // handler stays behind it as a fallback.
    EXPECT_NE(list.find("x-scheme-handler/morrowglint-host=morrowglint-host-sign-in.desktop;old-handler.desktop;"),
              std::string::npos);
    // Here the scheme had no line yet, so one is added at the end of the existing group and no
    // second group of that name is needed.
    EXPECT_NE(list.find("[Added Associations]\nimage/png=gimp.desktop;\n"
                        "x-scheme-handler/morrowglint-host=morrowglint-host-sign-in.desktop;"),
              std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat((root / "mimeapps.list").c_str(), &status), 0);
    // The mode was narrowed to 0600 before registering. A replacement file created with the usual
    // 0644 would open the user's list to others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Registered already: nothing is rewritten.
    auto before = fs::last_write_time(root / "mimeapps.list");
    handler().registerHandler();
    // Equal contents alone would not prove this, since writing the same text again would still
    // move the modification time.
    EXPECT_EQ(fs::last_write_time(root / "mimeapps.list"), before);
    EXPECT_EQ(read(root / "mimeapps.list"), list);
}

TEST_F(XDGSchemeHandlerTest, RefusesAnUnreadableListAndAProgramItCannotName) {
    std::ofstream(root / "mimeapps.list") << "this is no key file\n";
    // Text outside a group header is not valid in a key file. Registering must fail before it
    // writes the list, so the user's text is still there unchanged.
    EXPECT_THROW(handler().registerHandler(), XDGSchemeHandler::Failure);
    EXPECT_EQ(read(root / "mimeapps.list"), "this is no key file\n");

    EXPECT_THROW(handler("relative/morrowglint-host").registerHandler(), XDGSchemeHandler::Failure);
    EXPECT_THROW(handler("/opt/bin/morrow\nglint").registerHandler(), XDGSchemeHandler::Failure);
}

TEST_F(XDGSchemeHandlerTest, StartsAListWhereThereIsNone) {
    // Neither the list nor the applications folder exists at this point, so registering has to
    // create both.
    handler().registerHandler();
    auto list = read(root / "mimeapps.list");
    EXPECT_NE(list.find("[Default Applications]\nx-scheme-handler/morrowglint-host=morrowglint-host-sign-in.desktop;"),
              std::string::npos);
}

}  // namespace
}  // namespace velto::host
