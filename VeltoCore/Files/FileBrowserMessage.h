#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/UUID.h"

namespace velto {

// One shared folder as the client sees it.
struct FileBrowserRoot {
    UUID id;
    std::string displayName;

    // The display name of a shared folder: its last path component (a volume's name for the
    // file system root), "/" and "\" shown as look-alikes, cut to 255 bytes on whole characters;
    // "Shared Folder" when nothing usable is left.
    static std::string label(const std::filesystem::path& folder);

    friend bool operator==(const FileBrowserRoot&, const FileBrowserRoot&) = default;
};

// One entry of a folder listing.
struct FileBrowserEntry {
    std::string name;
    bool isDirectory = false;
    std::uint64_t bytes = 0;

    friend bool operator==(const FileBrowserEntry&, const FileBrowserEntry&) = default;
};

// A browsing message of the "files" channel: a JSON object whose only key is the case name.
// Compact, "/" unescaped, no promised key order. Every broken rule is
// FileTransferError::invalidManifest; malformed JSON is the decoder's DecodingError.
class FileBrowserMessage {
  public:
    static constexpr std::size_t maxEncodedBytes = 65536;
    static constexpr std::size_t maximumEntries = 32;
    static constexpr std::size_t maximumRoots = 16;
    static constexpr std::size_t maxPathBytes = 1024;

    struct UploadRequest {
        UUID transferID;
        UUID rootID;
        friend bool operator==(const UploadRequest&, const UploadRequest&) = default;
    };
    struct UploadAccepted {
        UUID transferID;
        UUID rootID;
        friend bool operator==(const UploadAccepted&, const UploadAccepted&) = default;
    };
    struct Roots {
        std::vector<FileBrowserRoot> roots;
        friend bool operator==(const Roots&, const Roots&) = default;
    };
    struct ListPageRequest {
        UUID requestID;
        UUID rootID;
        std::string relativePath;
        std::optional<UUID> cursor;
        friend bool operator==(const ListPageRequest&, const ListPageRequest&) = default;
    };
    struct ListPageResponse {
        UUID requestID;
        std::vector<FileBrowserEntry> entries;
        std::optional<UUID> nextCursor;
        friend bool operator==(const ListPageResponse&, const ListPageResponse&) = default;
    };
    struct ListRequest {
        UUID requestID;
        UUID rootID;
        std::string relativePath;
        friend bool operator==(const ListRequest&, const ListRequest&) = default;
    };
    struct ListResponse {
        UUID requestID;
        std::vector<FileBrowserEntry> entries;
        friend bool operator==(const ListResponse&, const ListResponse&) = default;
    };
    struct DownloadRequest {
        UUID requestID;
        UUID rootID;
        std::string relativePath;
        friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
    };
    struct Denied {
        UUID requestID;
        friend bool operator==(const Denied&, const Denied&) = default;
    };
    using Value = std::variant<UploadRequest, UploadAccepted, Roots, ListPageRequest, ListPageResponse,
                               ListRequest, ListResponse, DownloadRequest, Denied>;

    template <class Case>
    requires std::is_constructible_v<Value, Case&&> FileBrowserMessage(Case&& value)
        : value_(std::forward<Case>(value)) {}

    const Value& value() const { return value_; }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value_);
    }

    friend bool operator==(const FileBrowserMessage&, const FileBrowserMessage&) = default;

    // The identifier a failed request is denied with; none for replies and `roots`.
    std::optional<UUID> requestID() const;

    // At most 1024 bytes, no leading "/", no "\" or NUL; every "/"-separated component a valid,
    // unhidden name. The empty path names the root folder.
    static bool validRelativePath(std::string_view path);

    // Throws FileTransferError::invalidManifest for the first broken rule.
    void validate() const;

    Bytes encoded() const;
    static FileBrowserMessage decode(ByteView data);

  private:
    Value value_;
};

}  // namespace velto
