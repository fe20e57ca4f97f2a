/*
 * Turns a feed document into a checked UpdateFeedItem. decode parses the JSON and reads it member
 * by member, stopping with an error at the first one that breaks a rule. Versions become lists of
 * numbers, so they compare by value and not as text. packageFileName later reduces the package
 * address to a name that fits a single folder entry.
 */
#include "VeltoHost/Updates/UpdateFeed.h"

#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>

#include "VeltoCore/Support/Bytes.h"

#include "VeltoCore/Cloud/CloudEndpoint.h"
#include "VeltoCore/Crypto/Ed25519.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Support/JSON.h"
#include "VeltoCore/Support/PeerText.h"

namespace velto::host {
namespace {

const JSONMemberNames feedMembers({"version", "packageURL", "packageLength", "packageSHA256", "packageSignature",
                                   "releaseNotes"},
                                  {}, 64);

}  // namespace

// "1.4.2" gives the parts 1, 4 and 2. An empty text, "1." and "1..2" each contain an empty part
// and are refused, as is a fifth part.
std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text) {
    UpdateVersion version;
    version.text_ = std::string(text);
    std::size_t start = 0;
    while (true) {
        auto end = text.find('.', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::uint64_t number = 0;
        // Nine digits reach at most 999999999, which cannot overflow the number, so the from_chars
        // result needs no check. Without the digit test, "4beta" would be read as 4.
        if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::from_chars(part.data(), part.data() + part.size(), number);
        version.parts_.push_back(number);
        if (version.parts_.size() > 4) return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return version;
}

std::strong_ordering operator<=>(const UpdateVersion& a, const UpdateVersion& b) {
    for (std::size_t i = 0; i < std::max(a.parts_.size(), b.parts_.size()); ++i) {
        auto x = i < a.parts_.size() ? a.parts_[i] : 0;
        auto y = i < b.parts_.size() ? b.parts_[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

UpdateFeedItem UpdateFeedItem::decode(ByteView document) {
    auto json = parseJSON(document, &feedMembers);
    if (!json.is_object()) json::typeMismatch({}, "Dictionary", json);
    JSONObjectReader reader(json);
    UpdateFeedItem item;
    auto versionText = reader.string("version");
    auto version = UpdateVersion::parse(versionText);
    // reader.fail throws, so the optional holds a value when it is dereferenced below; the address
    // and digest checks rely on this too.
    if (!version) reader.fail("version", "Not a release version: " + peerTextExcerpt(versionText));
    item.version = *version;
    auto address = reader.string("packageURL");
    auto packageURL = CloudEndpoint::productionURL(address);
    if (!packageURL) reader.fail("packageURL", "Not a public HTTPS address: " + peerTextExcerpt(address));
    item.packageURL = *packageURL;
    item.packageLength = reader.uint64("packageLength");
    // The limit itself, 536870912 bytes, is still accepted.
    if (item.packageLength == 0 || item.packageLength > maxPackageLength) {
        reader.fail("packageLength", "Package length out of range");
    }
    auto digest = bytesFromHex(reader.string("packageSHA256"));
    if (!digest || digest->size() != sha256Length) reader.fail("packageSHA256", "Not a SHA-256 digest in hex");
    item.packageSHA256 = *digest;
    // Just the size is checked here; whether the signature matches can be tested only once the
    // package has been downloaded.
    item.packageSignature = reader.bytes("packageSignature");
    if (item.packageSignature.size() != ed25519SignatureLength) {
        reader.fail("packageSignature", "Not an Ed25519 signature");
    }
    item.releaseNotes = reader.optionalString("releaseNotes").value_or("");
    // The limit counts UTF-8 bytes, not characters: "é" takes two. Missing notes have become an
    // empty text and pass.
    if (utf8ByteCount(item.releaseNotes) > maxReleaseNotesBytes) reader.fail("releaseNotes", "Release notes too long");
    return item;
}

std::string UpdateFeedItem::packageFileName() const {
    boost::urls::url_view view = packageURL;
    auto segments = view.segments();
    // Segments come percent-decoded, so "a%2Fb.deb" arrives as "a/b.deb" and fails the character
    // test. An address ending in "/" gives an empty name. Refusing a leading dot rules out "..",
    // and each refused name becomes "update-package".
    std::string name = segments.empty() ? std::string() : std::string(segments.back());
    bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                 std::all_of(name.begin(), name.end(), [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-' || c == '+';
                 });
    return plain ? name : std::string("update-package");
}

}  // namespace velto::host
