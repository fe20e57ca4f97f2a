#pragma once
// The licence and notice files that the about window lists: where they are, their order, how
// one is read and cut into the chunks the window lays out.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::host {

// One notice file. Its identity is the file name.
struct HostNoticeDocument {
    std::filesystem::path url;

    std::string id() const { return url.filename().string(); }
    bool operator==(const HostNoticeDocument&) const = default;
};

// Lines of text per displayed chunk.
inline constexpr int linesPerChunk = 60;

// The folder "Legal" installed with the program (share/morrowglint-host/Legal beside its bin
// folder), else the one this build put beside the program; none when neither exists.
std::optional<std::filesystem::path> noticesFolderURL();
// As above for a program at `executable` (tests give their own).
std::optional<std::filesystem::path> noticesFolderURL(const std::filesystem::path& executable);

// The regular files directly in the folder, not hidden and not links, in `noticeOrder`. An
// absent or unreadable folder gives the empty list.
std::vector<HostNoticeDocument> loadNoticeDocuments(const std::optional<std::filesystem::path>& from);

// "DEPENDENCIES.md" first; the others as a file manager lists them (letters without regard to
// case, runs of digits by value).
bool noticeOrder(const HostNoticeDocument& a, const HostNoticeDocument& b);

// "Version 0.1.0 (build)": the program's version and its build identifier, "?" for either
// when unknown.
std::string versionLine();
std::string versionLine(std::string_view shortVersion, std::string_view buildVersion);

// The whole file as UTF-8 text; none when it cannot be read or is not valid UTF-8. Blocking:
// never call it on the GUI thread.
std::optional<std::string> readNoticeText(const std::filesystem::path& url);

// The text's lines ("\n" splits; a "\r\n" pair stays inside its line, an empty line before the
// first, between two and after a final newline is kept) in groups of `linesPerChunk` (at least
// 1), each joined with "\n".
std::vector<std::string> noticeChunks(std::string_view text, int linesPerChunk);

}  // namespace velto::host
