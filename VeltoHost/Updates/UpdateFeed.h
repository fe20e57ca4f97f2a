#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "VeltoCore/Support/Bytes.h"

namespace velto::host {

// A release version: one to four dot-separated whole numbers ("1.4.2").
class UpdateVersion {
public:
    static std::optional<UpdateVersion> parse(std::string_view text);
    const std::string& text() const { return text_; }
    // Missing parts count as zero: "1.2" and "1.2.0" are the same release.
    friend std::strong_ordering operator<=>(const UpdateVersion& a, const UpdateVersion& b);
    friend bool operator==(const UpdateVersion& a, const UpdateVersion& b) { return (a <=> b) == 0; }

private:
    std::string text_;
    std::vector<std::uint64_t> parts_;
};

// The newest release that the feed offers. The feed document is read only after its
// detached signature was found valid (UpdateFeedVerifier).
//
// {"version": "1.4.2", "packageURL": "https://…/morrowglint-host_1.4.2_amd64.deb",
//  "packageLength": 123456, "packageSHA256": "<64 hex digits>",
//  "packageSignature": "<Base64 of the Ed25519 signature of the package>",
//  "releaseNotes": "…"}
struct UpdateFeedItem {
    static constexpr std::uint64_t maxPackageLength = 512ull * 1024 * 1024;
    static constexpr std::size_t maxReleaseNotesBytes = 64 * 1024;

    UpdateVersion version;
    boost::urls::url packageURL;
    std::uint64_t packageLength = 0;
    Bytes packageSHA256;
    Bytes packageSignature;
    std::string releaseNotes;

    // Throws DecodingError for a document that is not such an item: a package address that is
    // not a public HTTPS address, a length of 0 or above the limit, a digest that is not 32
    // bytes in hex, a signature that is not 64 bytes.
    static UpdateFeedItem decode(ByteView document);
    // The package's file name: the address's last segment when it is a plain file name.
    std::string packageFileName() const;
};

}  // namespace velto::host
