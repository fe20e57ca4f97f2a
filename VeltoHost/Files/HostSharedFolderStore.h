#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Files/FileBrowserMessage.h"
#include "VeltoCore/Files/FileDescriptor.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoCore/Support/UUID.h"
#include "VeltoHost/Files/HostFolderBookmarkAccess.h"

namespace velto::host {

// The folders the host user shared with each paired device, remembered so a later session can
// offer them again: one JSON file of records per device in a private folder, re-read by every
// operation and replaced atomically. A record file is trusted only when it is a regular file
// with one link, of this user, owner-only and of sane size. Main thread only. Failures are
// FileTransferError cases, except the platform's and the JSON coder's own errors.
class HostSharedFolderStore {
public:
    using Path = std::filesystem::path;

    static constexpr std::size_t maximumRecords = 16;
    static constexpr std::size_t maximumBookmarkBytes = 65536;
    static constexpr std::size_t maximumDisplayNameBytes = 255;
    static constexpr std::size_t maximumFileBytes = 1500000;
    static constexpr std::size_t maximumDeviceIDBytes = 512;

    // A folder brought back from a record.
    struct Restored {
        FileBrowserRoot root;
        Path url;
        // A security scope was entered for `url`; whoever takes the entry over must leave it.
        bool scoped = false;

        friend bool operator==(const Restored&, const Restored&) = default;
    };

    // Opens (creating it 0700 when missing) `directory`, or the default folder when none; the
    // folder must belong to this user and be closed to group and others, else `unauthorized`.
    HostSharedFolderStore(std::optional<Path> directory, std::shared_ptr<HostFolderBookmarkAccess> bookmarks);

    // $XDG_DATA_HOME/VeltoHost/SharedFolders (or ~/.local/share/...).
    static Path defaultDirectory();
    // The SHA-256 of the identifier in lowercase hexadecimal, then ".json".
    static std::string recordFileName(const std::string& deviceID);

    bool contains(const Path& url, const std::string& deviceID);
    // Adds the folder, or renews the bookmark of the record that already holds it (keeping its
    // root); the root it is shared under.
    FileBrowserRoot remember(const Path& url, const std::string& deviceID);
    void forget(const UUID& rootID, const std::string& deviceID);
    // The device's folders that can be found now, in record order; records that now lead to
    // another folder are dropped from the file.
    std::vector<Restored> restore(const std::string& deviceID);

private:
    struct Record {
        FileBrowserRoot root;
        Bytes bookmark;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    struct Resolved {
        std::optional<Restored> restored;
        std::optional<Record> kept;
    };

    std::vector<Record> load(const std::string& deviceID);
    void save(const std::vector<Record>& records, const std::string& deviceID);
    static Identity folderIdentity(const Path& url);
    Resolved resolve(const Record& record);

    FileDescriptor directory_;
    std::shared_ptr<HostFolderBookmarkAccess> bookmarks_;
};

}  // namespace velto::host
