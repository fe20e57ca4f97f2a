/*
 * Finds a name to show for this computer by trying sources in turn and passing over any that fails
 * or is blank.
 */
#include "VeltoHost/Platform/DBus/LocalHostName.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>

namespace velto::host {

namespace {

std::string trimmed(std::string text) {
    // Control bytes count as blank, but bytes above 0x7f do not, so UTF-8 letters survive: "\t
    // Desk 2 \n" becomes "Desk 2".
    auto notBlank = [](unsigned char c) { return c > ' ' && c != 0x7f; };
    while (!text.empty() && !notBlank(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && !notBlank(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

}  // namespace

std::string localHostName(const DBusBus& systemBus) {
    if (auto bus = DBusConnection::open(systemBus)) {
        auto reply = bus->property("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                   "org.freedesktop.hostname1", "PrettyHostname", std::chrono::milliseconds(1000));
        // property does not check the inner type, and g_variant_get_string needs a string.
        if (reply && g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_STRING)) {
            auto pretty = trimmed(g_variant_get_string(reply.value.get(), nullptr));
            if (!pretty.empty()) return pretty;
        }
    }
    // The extra byte leaves room for the closing null.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) == 0) {
        auto host = trimmed(name);
        if (!host.empty()) return host;
    }
    return "Computer";
}

}  // namespace velto::host
