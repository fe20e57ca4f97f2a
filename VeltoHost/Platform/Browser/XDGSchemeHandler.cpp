/*
 * Makes this program the user's handler of the sign-in scheme by writing a desktop entry and then
 * naming it in the list of default applications. registerHandler runs the whole sequence: it
 * refuses a program path that an entry cannot carry, writes the entry, then edits the list in
 * memory with GLib's key file parser. Both texts go to disk through writeIfChanged, which compares
 * them with the present content first. A list that does not parse stops the work after the entry
 * is written but before the list is touched.
 */
#include "VeltoHost/Platform/Browser/XDGSchemeHandler.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <glib.h>

#include "VeltoCore/Files/AtomicFile.h"
#include "VeltoHost/Platform/Browser/SignInCallbackSocket.h"
#include "VeltoHost/Platform/Desktop/XDGDesktopEntry.h"

namespace velto::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* defaultsGroup = "Default Applications";
constexpr const char* addedGroup = "Added Associations";

// A file that cannot be opened gives none, while an empty file gives an empty string;
// registerHandler relies on the difference to tell a new list from an existing one.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeIfChanged(const fs::path& path, const std::string& text, mode_t mode) {
    // None never equals a string, so a missing file is written even when the text is empty. When
    // the text is the same, the file's mode is left alone too.
    if (readFile(path) == text) return;
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) throw XDGSchemeHandler::Failure("create " + path.parent_path().string() + ": " + error.message());
    try {
        writeFileAtomically(path, text, mode);
    } catch (const std::system_error& failure) {
        throw XDGSchemeHandler::Failure(failure.what());
    }
}

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// A missing group or key gives a null list and so false; g_strfreev accepts that null.
bool isFirst(GKeyFile* file, const char* group, const char* key, const char* entry) {
    gsize count = 0;
    gchar** values = g_key_file_get_string_list(file, group, key, &count, nullptr);
    bool first = values && count > 0 && std::string_view(values[0]) == entry;
    g_strfreev(values);
    return first;
}

// The list of `key` in `group`, without `entry`, with `entry` put first.
void putFirst(GKeyFile* file, const char* group, const char* key, const char* entry) {
    // With the list "a;entry;b;" the result is "entry;a;b;": the old place of the entry is
    // dropped, so it never appears twice, and the others keep their order.
    std::vector<std::string> values{entry};
    gsize count = 0;
    if (gchar** old = g_key_file_get_string_list(file, group, key, &count, nullptr)) {
        for (gsize i = 0; i < count; ++i) {
            if (std::string_view(old[i]) != entry && *old[i] != '\0') values.emplace_back(old[i]);
        }
        g_strfreev(old);
    }
    // These pointers borrow from the strings in values, which must not change until GLib has taken
    // the list.
    std::vector<const gchar*> pointers;
    for (const auto& value : values) pointers.push_back(value.c_str());
    g_key_file_set_string_list(file, group, key, pointers.data(), pointers.size());
}

}  // namespace

XDGSchemeHandler::XDGSchemeHandler()
    : XDGSchemeHandler(xdgDataHome() / "applications", xdgConfigHome() / "mimeapps.list", runningProgramPath()) {}

XDGSchemeHandler::XDGSchemeHandler(fs::path applicationsFolder, fs::path mimeAppsFile, fs::path program)
    : applicationsFolder_(std::move(applicationsFolder)),
      mimeAppsFile_(std::move(mimeAppsFile)),
      program_(std::move(program)) {}

std::string XDGSchemeHandler::entryText(const fs::path& program) {
    // The launcher replaces %u with the one address being opened, so it arrives as the argument
    // right after the hand-off option. The path is part of the text, so a program that moved gets
    // a new entry at its next registration.
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Morrowglint Host sign-in\n"
                       "Comment=Brings a finished sign-in back to Morrowglint Host\n"
                       "Exec=") +
           desktopEntryQuotedPath(program.string()) + " " + SignInCallbackSocket::handOffOption +
           " %u\n"
           "MimeType=" + mimeType + ";\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

void XDGSchemeHandler::registerHandler() const {
    if (auto problem = desktopEntryProgramProblem(program_)) throw Failure(*problem);
    // The entry comes before the list, so that the list is not made to name an entry that could
    // not be written.
    writeIfChanged(entry(), entryText(program_), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);

    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    auto existing = readFile(mimeAppsFile_);
    if (existing) {
        GError* error = nullptr;
        // Without these flags GLib drops comments and translated keys while loading, and writing
        // the list back would lose them.
        auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
        if (!g_key_file_load_from_data(file.get(), existing->data(), existing->size(), flags, &error)) {
            // A file the desktop could not read either is left for the user to mend, not replaced.
            std::string message = error ? error->message : "unreadable";
            g_clear_error(&error);
            throw Failure(mimeAppsFile_.string() + ": " + message);
        }
    }
    // Returning here avoids turning the key file back into text, which could differ in layout from
    // the user's file and cause a needless write.
    if (existing && isFirst(file.get(), defaultsGroup, mimeType, entryName) &&
        isFirst(file.get(), addedGroup, mimeType, entryName)) {
        return;
    }
    putFirst(file.get(), defaultsGroup, mimeType, entryName);
    putFirst(file.get(), addedGroup, mimeType, entryName);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    std::string text(data ? data : "", length);
    g_free(data);
    mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    struct stat status {};
    // An existing list keeps its permission bits: the mask cuts the file type from st_mode, so
    // 0100600 becomes 0600. A new list gets 0644.
    if (existing && ::stat(mimeAppsFile_.c_str(), &status) == 0) mode = status.st_mode & 0777;
    writeIfChanged(mimeAppsFile_, text, mode);
}

}  // namespace velto::host
