/*
 * Shows files to the user by asking the file manager over the bus, and starts the opener on each
 * path when that fails. showItems decides which way is taken: its false result, whatever the
 * cause, leads to open.
 */
#include "VeltoHost/Platform/DBus/FileManagerFileViewer.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "VeltoCore/Support/Log.h"
#include "VeltoCore/Support/PeerText.h"

extern char** environ;

namespace velto::host {

namespace {

const Log& filesLog() {
    static const Log files(logsubsystem::host, "files");
    return files;
}

}  // namespace

void FileManagerFileViewer::activateFileViewerSelectingURLs(const std::vector<std::filesystem::path>& urls) {
    if (urls.empty() || showItems(urls)) return;
    open(urls);
}

bool FileManagerFileViewer::showItems(const std::vector<std::filesystem::path>& urls) const {
    std::string why;
    // Each request opens its own connection, closed again on return. A time-out also counts as not
    // shown, so a slow file manager leads to the opener as well.
    auto connection = DBusConnection::open(bus_, &why);
    if (!connection) return false;
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::size_t added = 0;
    for (const auto& url : urls) {
        gchar* uri = g_filename_to_uri(url.c_str(), nullptr, nullptr);
        // A path that is not absolute has no URI and is skipped; the others are still shown.
        if (!uri) continue;
        g_variant_builder_add(&items, "s", uri);
        g_free(uri);
        ++added;
    }
    GVariant* parameters = g_variant_new("(ass)", &items, "");
    if (added == 0) {
        // g_variant_new has already consumed the builder, so the floating result is sunk and
        // released here instead of being leaked.
        g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    auto reply = connection->call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", parameters, "()", timeout);
    if (!reply)
        filesLog().notice("file manager did not show the received files: " + peerTextExcerpt(reply.error));
    return static_cast<bool>(reply);
}

bool FileManagerFileViewer::open(const std::vector<std::filesystem::path>& urls) const {
    bool all = true;
    for (const auto& url : urls) {
        std::string program = opener_;
        std::string argument = url.native();
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        // Success means only that the program started; its exit status is not looked at. One
        // failed start does not keep the remaining paths from being tried.
        if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            filesLog().notice("could not start " + program + " for the received files");
            all = false;
            continue;
        }
        // Reaped in the background so no zombie stays behind.
        std::thread([pid] {
            int status = 0;
            // A signal can interrupt the wait, so only EINTR tries again.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return all;
}

}  // namespace velto::host
