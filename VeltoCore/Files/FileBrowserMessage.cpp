/*
 * Converts file browser messages to and from a JSON object whose case key names the message and
 * holds its fields, as in {"denied": {"requestID": ...}}. For sending, encoded validates, lets a
 * visitor fill the body and wraps it under the name at the variant's index. For receiving, decode
 * finds the name, uses its index to choose which fields to read, and then validates the result.
 * Both directions therefore share one set of limits on size, counts, names and paths.
 */
#include "VeltoCore/Files/FileBrowserMessage.h"

#include "VeltoCore/Files/FileNameText.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Files/FileTransferMessage.h"
#include "VeltoCore/Support/JSON.h"

namespace velto {

namespace {

using BrowserMessage = FileBrowserMessage;

// Broken message rules surface as invalidManifest, whereas decode reports a missing or repeated
// case key as a DecodingError.
[[noreturn]] void invalid() {
    throw FileTransferError(FileTransferError::Case::invalidManifest);
}

// Names with a leading full stop are refused, in line with the listing code, which leaves hidden
// entries out.
bool validEntries(const std::vector<FileBrowserEntry>& entries) {
    if (entries.size() > BrowserMessage::maximumEntries) return false;
    for (const auto& entry : entries) {
        if (!FileTransferMessage::validName(entry.name) || fileNameText::beginsWithFullStop(entry.name))
            return false;
    }
    return true;
}

OrderedJSON entriesJSON(const std::vector<FileBrowserEntry>& entries) {
    OrderedJSON array = OrderedJSON::array();
    for (const auto& entry : entries) {
        OrderedJSON e;
        e["name"] = entry.name;
        e["isDirectory"] = entry.isDirectory;
        e["bytes"] = entry.bytes;
        array.push_back(std::move(e));
    }
    return array;
}

// Reads the fields only; the count and name limits apply later, when decode calls validate.
std::vector<FileBrowserEntry> readEntries(const JSONObjectReader& r) {
    std::vector<FileBrowserEntry> entries;
    const auto& array = r.array("entries");
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto path = json::indexPath(r.pathTo("entries"), i);
        JSONObjectReader e(array[i], path);
        entries.push_back({e.string("name"), e.boolean("isDirectory"), e.uint64("bytes")});
    }
    return entries;
}

std::vector<FileBrowserRoot> readRoots(const JSONObjectReader& r) {
    std::vector<FileBrowserRoot> roots;
    const auto& array = r.array("_0");
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto path = json::indexPath(r.pathTo("_0"), i);
        JSONObjectReader e(array[i], path);
        roots.push_back({e.uuid("id"), e.string("displayName")});
    }
    return roots;
}

// Indexed by the variant position in encoded and by the case numbers in decode. A new message must
// take the same place in the variant, this table and the switch; a shift would send it under
// another message's name.
constexpr std::string_view caseNames[] = {"uploadRequest",   "uploadAccepted",   "roots",
                                          "listPageRequest", "listPageResponse", "listRequest",
                                          "listResponse",    "downloadRequest",  "denied"};

}  // namespace

// Builds a display name from the last non-empty path element: /srv/share/ ends in an empty
// element, which is skipped, giving share.
std::string FileBrowserRoot::label(const std::filesystem::path& folder) {
    auto normal = folder.lexically_normal();
    std::string last;
    for (const auto& part : normal) {
        if (!part.empty()) last = part.string();
    }
    // A trailing separator leaves an empty last element; the root folder has no name of its own
    // and no volume name is available here, so it falls through to the fallback label.
    std::string label;
    if (last != "/") {
        for (char c : last) {
            if (c == '/')
                label += "\u2215";
            else if (c == '\\')
                label += "\u2216";
            else if (c != '\0')
                label += c;
        }
    }
    // Cut after the replacements, since a one-byte backslash becomes a character of three bytes in
    // UTF-8 and may push the label over the limit.
    label = fileNameText::truncatedToBytes(label, FileTransferMessage::maxNameBytes);
    if (!FileTransferMessage::validName(label) || !fileNameText::isValidUTF8(label)) return "Shared Folder";
    return label;
}

// Gives an id only for messages that ask for something; an upload request uses its transfer ID.
// The other cases yield none, even where they carry an id of their own, as a list response does.
std::optional<UUID> FileBrowserMessage::requestID() const {
    if (const auto* m = get<UploadRequest>()) return m->transferID;
    if (const auto* m = get<ListPageRequest>()) return m->requestID;
    if (const auto* m = get<ListRequest>()) return m->requestID;
    if (const auto* m = get<DownloadRequest>()) return m->requestID;
    return std::nullopt;
}

// The empty path is valid and means the root itself. Components are checked one by one, so a/../b
// fails at its second component because .. begins with a full stop. Code that walks an accepted
// path relies on this to stay below the root.
bool FileBrowserMessage::validRelativePath(std::string_view path) {
    if (utf8ByteCount(path) > maxPathBytes) return false;
    if (!path.empty() && path.front() == '/') return false;
    // The explicit length 2 keeps the null character in the search set; built from the literal
    // alone, the view would end before it.
    if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
    if (path.empty()) return true;
    std::size_t start = 0;
    while (true) {
        auto end = path.find('/', start);
        auto component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!FileTransferMessage::validName(component) || fileNameText::beginsWithFullStop(component)) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Runs before encoding and after decoding. The cases not handled here are made up of ids alone, so
// they have nothing to check.
void FileBrowserMessage::validate() const {
    if (const auto* m = get<Roots>()) {
        if (m->roots.size() > maximumRoots) invalid();
        for (const auto& root : m->roots) {
            // A leading full stop is not tested here, unlike for entry names.
            if (!FileTransferMessage::validName(root.displayName)) invalid();
        }
    } else if (const auto* m = get<ListPageResponse>()) {
        if (!validEntries(m->entries)) invalid();
    } else if (const auto* m = get<ListResponse>()) {
        if (!validEntries(m->entries)) invalid();
    } else if (const auto* m = get<ListPageRequest>()) {
        if (!validRelativePath(m->relativePath)) invalid();
    } else if (const auto* m = get<ListRequest>()) {
        if (!validRelativePath(m->relativePath)) invalid();
    } else if (const auto* m = get<DownloadRequest>()) {
        if (!validRelativePath(m->relativePath)) invalid();
    }
}

Bytes FileBrowserMessage::encoded() const {
    validate();
    OrderedJSON body;
    struct Writer {
        OrderedJSON& o;
        void operator()(const UploadRequest& m) const {
            o["transferID"] = m.transferID.uuidString();
            o["rootID"] = m.rootID.uuidString();
        }
        void operator()(const UploadAccepted& m) const {
            o["transferID"] = m.transferID.uuidString();
            o["rootID"] = m.rootID.uuidString();
        }
        void operator()(const Roots& m) const {
            OrderedJSON array = OrderedJSON::array();
            for (const auto& root : m.roots) {
                OrderedJSON r;
                r["id"] = root.id.uuidString();
                r["displayName"] = root.displayName;
                array.push_back(std::move(r));
            }
            o["_0"] = std::move(array);
        }
        void operator()(const ListPageRequest& m) const {
            o["requestID"] = m.requestID.uuidString();
            o["rootID"] = m.rootID.uuidString();
            o["relativePath"] = m.relativePath;
            // An absent cursor is left out instead of written as null. In listPage, a request
            // without one opens a new listing.
            if (m.cursor) o["cursor"] = m.cursor->uuidString();
        }
        void operator()(const ListPageResponse& m) const {
            o["requestID"] = m.requestID.uuidString();
            o["entries"] = entriesJSON(m.entries);
            // Left out on the last page, which tells the receiver to stop asking.
            if (m.nextCursor) o["nextCursor"] = m.nextCursor->uuidString();
        }
        void operator()(const ListRequest& m) const {
            o["requestID"] = m.requestID.uuidString();
            o["rootID"] = m.rootID.uuidString();
            o["relativePath"] = m.relativePath;
        }
        void operator()(const ListResponse& m) const {
            o["requestID"] = m.requestID.uuidString();
            o["entries"] = entriesJSON(m.entries);
        }
        void operator()(const DownloadRequest& m) const {
            o["requestID"] = m.requestID.uuidString();
            o["rootID"] = m.rootID.uuidString();
            o["relativePath"] = m.relativePath;
        }
        void operator()(const Denied& m) const { o["requestID"] = m.requestID.uuidString(); }
    };
    // Must come before the visit, as Writer fills body through its reference.
    body = OrderedJSON::object();
    std::visit(Writer{body}, value_);
    OrderedJSON outer;
    outer[std::string(caseNames[value_.index()])] = std::move(body);
    std::string text;
    try {
        text = writeJSON(outer);
    } catch (const nlohmann::json::exception&) {
        invalid();  // text that is not UTF-8 has no JSON form
    }
    // Measured on the finished text, because key names and escapes add to the length of the
    // fields.
    if (text.size() > maxEncodedBytes) invalid();
    return bytesOf(text);
}

FileBrowserMessage FileBrowserMessage::decode(ByteView data) {
    // Checked before parsing, so oversized input costs no parsing work.
    if (data.size() > maxEncodedBytes) invalid();
    JSON document = parseJSON(data);
    JSONObjectReader outer(document);
    // Ends up empty when no known key is present, the key's index for exactly one, or the table's
    // size, 9, for several: with roots and denied both present it becomes 2, then 9. Keys outside
    // the table are not counted.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < std::size(caseNames); ++i) {
        if (!document.contains(std::string(caseNames[i]))) continue;
        if (found)
            found = std::size(caseNames);  // more than one case key
        else
            found = i;
    }
    if (!found || *found == std::size(caseNames)) {
        throw DecodingError(DecodingError::Kind::typeMismatch, {},
                            "Invalid number of keys found, expected one.");
    }
    auto r = outer.object(caseNames[*found]);
    auto message = [&]() -> FileBrowserMessage {
        // The numbers are positions in caseNames. The default branch stands for 8, denied, since
        // an empty or out-of-range value was turned away above.
        switch (*found) {
            case 0: {
                auto transferID = r.uuid("transferID");
                return UploadRequest{transferID, r.uuid("rootID")};
            }
            case 1: {
                auto transferID = r.uuid("transferID");
                return UploadAccepted{transferID, r.uuid("rootID")};
            }
            case 2:
                return Roots{readRoots(r)};
            case 3: {
                ListPageRequest m;
                m.requestID = r.uuid("requestID");
                m.rootID = r.uuid("rootID");
                m.relativePath = r.string("relativePath");
                m.cursor = r.optionalUUID("cursor");
                return m;
            }
            case 4: {
                ListPageResponse m;
                m.requestID = r.uuid("requestID");
                m.entries = readEntries(r);
                m.nextCursor = r.optionalUUID("nextCursor");
                return m;
            }
            case 5: {
                ListRequest m;
                m.requestID = r.uuid("requestID");
                m.rootID = r.uuid("rootID");
                m.relativePath = r.string("relativePath");
                return m;
            }
            case 6: {
                ListResponse m;
                m.requestID = r.uuid("requestID");
                m.entries = readEntries(r);
                return m;
            }
            case 7: {
                DownloadRequest m;
                m.requestID = r.uuid("requestID");
                m.rootID = r.uuid("rootID");
                m.relativePath = r.string("relativePath");
                return m;
            }
            default:
                return Denied{r.uuid("requestID")};
        }
    }();
    // Applies the limits used for sending to received data too, so a returned message holds no
    // overlong entry list and no path that climbs out through a .. component.
    message.validate();
    return message;
}

}  // namespace velto
