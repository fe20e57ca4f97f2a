/*
 * Both clipboardText overloads build on clipboardDataText for content, and the message overload
 * also turns request identifiers into names through a ClipboardNames. Use the same ClipboardNames
 * that made or was told the identifiers, or they print as "?". Formatting never adds a name.
 */
#pragma once
// Short texts for clipboard messages and snapshots, so that clipboard tests compare what was
// said the way a reader would write it down: "content text 'alpha' #2", "requestDenied B".

#include <map>
#include <string>
#include <variant>

#include "VeltoCore/Clipboard/ClipboardSnapshot.h"
#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Support/Overloaded.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// Request identifiers by name; a new name gets a new random identifier.
class ClipboardNames {
public:
    // The blank identifier is replaced only on first use, so a repeated name gives the same
    // identifier.
    UUID id(const std::string& name) {
        auto [it, inserted] = ids_.try_emplace(name, UUID{});
        if (inserted) it->second = UUID::random();
        return it->second;
    }
    // Binds an identifier made elsewhere, replacing what the name stood for.
    void name(const std::string& name, const UUID& id) { ids_[name] = id; }
    // Searches in alphabetical order, so the first of two names sharing an identifier wins.
    std::string nameOf(const UUID& uuid) const {
        for (const auto& [name, value] : ids_)
            if (value == uuid) return name;
        return "?";
    }

private:
    std::map<std::string, UUID> ids_;
};

// Short printable data is quoted, anything else is counted.
inline std::string clipboardDataText(ClipboardType type, const Bytes& data) {
    // Empty data counts as printable and gives ''. 25 letters, or 5 bytes with a line break among
    // them, give only their count.
    bool printable = data.size() <= 24;
    for (auto b : data) printable = printable && b >= 0x20 && b < 0x7F;
    return std::string(toString(type)) + " " +
           (printable ? "'" + stringOf(data) + "'" : std::to_string(data.size()) + " bytes");
}

inline std::string clipboardText(const ClipboardSnapshot& snapshot) {
    if (const auto* content = snapshot.get<ClipboardSnapshot::Content>())
        return clipboardDataText(content->type, content->data);
    return snapshot.get<ClipboardSnapshot::Empty>() ? "empty" : "unsupported";
}

inline std::string clipboardText(const ClipboardMessage& message, const ClipboardNames& names) {
    auto sequence = [](std::uint64_t n) { return " #" + std::to_string(n); };
    // There is no catch-all case, so a new message kind fails to compile until it gets one here.
    // Every case must return std::string, as std::visit needs one common type.
    return std::visit(
        Overloaded{
            [&](const ClipboardMessage::Request& m) { return "request " + names.nameOf(m.requestID); },
            [&](const ClipboardMessage::Response& m) {
                return "response " + names.nameOf(m.requestID) + " " + clipboardDataText(m.type, m.data) +
                       sequence(m.sequence);
            },
            [&](const ClipboardMessage::ResponseClear& m) {
                return "responseClear " + names.nameOf(m.requestID) + sequence(m.sequence);
            },
            [&](const ClipboardMessage::RequestDenied& m) { return "requestDenied " + names.nameOf(m.requestID); },
            [&](const ClipboardMessage::Content& m) {
                return "content " + clipboardDataText(m.type, m.data) + sequence(m.sequence);
            },
            [&](const ClipboardMessage::Clear& m) { return "clear" + sequence(m.sequence); },
            [&](const ClipboardMessage::PermissionDenied&) { return std::string("permissionDenied"); },
        },
        message.value());
}

}  // namespace velto
