#pragma once

#include <filesystem>
#include <stdexcept>

#include "VeltoCore/Support/Bytes.h"

namespace velto::host {

// How a shared folder is found again later: bookmarks made and resolved, and the security
// scope entered and left where the platform has one.
class HostFolderBookmarkAccess {
public:
    using Path = std::filesystem::path;

    struct Resolution {
        Path url;
        bool stale = false;
    };

    virtual ~HostFolderBookmarkAccess() = default;

    virtual bool requiresSecurityScope() const = 0;
    // Throws when no bookmark can be made for the folder.
    virtual Bytes makeBookmark(const Path& url) = 0;
    // Throws when the bookmark leads nowhere now (for example an unmounted volume).
    virtual Resolution resolveBookmark(ByteView bookmark) = 0;
    virtual bool startAccessing(const Path& url) = 0;
    virtual void stopAccessing(const Path& url) = 0;
};

// Thrown by bookmark making and resolution.
class HostFolderBookmarkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// This system has no security scopes: a bookmark is a small record of the folder's absolute
// path with its device and inode numbers. It resolves to that path while a folder is there
// (the store then compares the folder's identity and drops a record that leads to another
// folder); it never enters a scope.
class SystemHostFolderBookmarkAccess final : public HostFolderBookmarkAccess {
public:
    bool requiresSecurityScope() const override { return false; }
    Bytes makeBookmark(const Path& url) override;
    Resolution resolveBookmark(ByteView bookmark) override;
    bool startAccessing(const Path&) override { return false; }
    void stopAccessing(const Path&) override {}
};

}  // namespace velto::host
