/*
 * Finds the folder of licence and notice files, lists them in display order and turns one file
 * into blocks of text to lay out. The folder, worked out from the running executable, feeds the
 * listing; the path of a listed document then goes to the reader, and the text it returns can be
 * cut into chunks. File errors come back as empty values: no folder gives an empty list, an
 * unreadable file gives no text. Nothing is remembered between calls, so each call looks at the
 * disk again.
 */
#include "VeltoHost/UI/HostNotices.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <QString>

#include "VeltoCore/Files/FileNameText.h"
#include "VeltoHost/UI/BuildVersion.h"
#include "VeltoHost/UI/HostUserTexts.h"

namespace fs = std::filesystem;

namespace velto::host {

namespace {

constexpr std::string_view dependenciesFile = "DEPENDENCIES.md";

// The error_code overload returns false when the lookup fails, so an absent or inaccessible
// candidate is passed over instead of ending the search with an exception.
bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

std::optional<fs::path> noticesFolderURL(const fs::path& executable) {
    auto bin = executable.parent_path();
    // Tried in this order, the installed folder first. For /usr/bin/host the candidates are
    // /usr/bin/../share/morrowglint-host/Legal, returned as /usr/share/morrowglint-host/Legal, and
    // then /usr/bin/Legal.
    for (auto candidate : {bin / ".." / "share" / "morrowglint-host" / "Legal", bin / "Legal"}) {
        if (isDirectory(candidate)) return candidate.lexically_normal();
    }
    return std::nullopt;
}

std::optional<fs::path> noticesFolderURL() {
    std::error_code error;
    // On Linux this link names the running executable itself, so the result depends neither on the
    // working directory nor on how the program was started.
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return noticesFolderURL(executable);
}

std::vector<HostNoticeDocument> loadNoticeDocuments(const std::optional<fs::path>& from) {
    std::vector<HostNoticeDocument> documents;
    if (!from) return documents;
    std::error_code error;
    fs::directory_iterator entries(*from, error);
    if (error) return documents;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) return {};
        const auto& entry = *entries;
        auto name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code statusError;
        // symlink_status describes the entry itself, so a link is skipped even when it points to a
        // regular file.
        auto status = entry.symlink_status(statusError);
        if (statusError || status.type() != fs::file_type::regular) continue;
        documents.push_back(HostNoticeDocument{entry.path()});
    }
    // Directory iteration promises no order, so the list gets its order only here.
    std::stable_sort(documents.begin(), documents.end(), noticeOrder);
    return documents;
}

namespace {

// File-manager order of two names: runs of digits by their value, everything else without
// regard to letter case.
int compareNaturally(const QString& a, const QString& b) {
    // Each pass takes one run from both names. If only one name is at a digit, its text run is
    // empty and sorts first, so "1a" comes before "a".
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            auto startA = i, startB = j;
            while (i < a.size() && a[i].isDigit()) ++i;
            while (j < b.size() && b[j].isDigit()) ++j;
            auto digitsA = a.mid(startA, i - startA), digitsB = b.mid(startB, j - startB);
            while (digitsA.size() > 1 && digitsA.front() == u'0') digitsA.remove(0, 1);
            while (digitsB.size() > 1 && digitsB.front() == u'0') digitsB.remove(0, 1);
            // With leading zeros gone, the longer run is the larger number: "v2" precedes "v10"
            // because one digit is fewer than two. Nothing is converted to an integer, so a long
            // run of digits cannot overflow.
            if (digitsA.size() != digitsB.size()) return digitsA.size() < digitsB.size() ? -1 : 1;
            if (int order = digitsA.compare(digitsB)) return order;
            continue;
        }
        auto startA = i, startB = j;
        while (i < a.size() && !a[i].isDigit()) ++i;
        while (j < b.size() && !b[j].isDigit()) ++j;
        if (int order = a.mid(startA, i - startA).compare(b.mid(startB, j - startB), Qt::CaseInsensitive))
            return order;
    }
    // One name is used up and equal so far, so the one with text left comes later.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    // Equal but for letter case or leading zeros: a fixed order all the same.
    return a.compare(b);
}

}  // namespace

bool noticeOrder(const HostNoticeDocument& a, const HostNoticeDocument& b) {
    auto aName = a.id();
    auto bName = b.id();
    // A name never comes before itself, so that the order stays a strict one for sorting.
    if (aName == bName) return false;
    if (aName == dependenciesFile) return true;
    if (bName == dependenciesFile) return false;
    return compareNaturally(QString::fromStdString(aName), QString::fromStdString(bName)) < 0;
}

std::string versionLine(std::string_view shortVersion, std::string_view buildVersion) {
    auto orUnknown = [](std::string_view value) {
        return value.empty() ? QStringLiteral("?")
                             : QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    };
    // Both values go in with a single arg call, so a "%2" inside the first value is not taken for
    // a placeholder.
    return QString::fromStdString(uiText(texts::versionLine))
        .arg(orUnknown(shortVersion), orUnknown(buildVersion))
        .toStdString();
}

std::string versionLine() {
    return versionLine(buildVersion::shortVersion, buildVersion::buildVersion);
}

std::optional<std::string> readNoticeText(const fs::path& url) {
    std::string text;
    try {
        std::ifstream file(url, std::ios::binary);
        if (!file) return std::nullopt;
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) return std::nullopt;
    } catch (const std::exception&) {
        // A folder, or a read that failed half-way.
        return std::nullopt;
    }
    if (!fileNameText::isValidUTF8(text)) return std::nullopt;
    return text;
}

std::vector<std::string> noticeChunks(std::string_view text, int linesPerChunk) {
    // Lines end at "\n"; a "\r\n" ends one line too, without its carriage return, so that a
    // file written with either line ending reads the same and is cut into the same chunks.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        auto newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            // What follows the last newline counts as a line even when empty: "a\r\nb\n" gives
            // "a", "b" and "". Empty text gives one empty line, so there is at least one chunk.
            lines.push_back(text.substr(start));
            break;
        }
        auto end = newline;
        // The test against start keeps an empty first line from reading before the beginning of
        // the text.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = newline + 1;
    }
    // A step of 0 would keep the loop below from advancing, and a negative count would turn into a
    // huge unsigned one, so both become 1.
    std::size_t step = linesPerChunk < 1 ? 1 : static_cast<std::size_t>(linesPerChunk);
    std::vector<std::string> chunks;
    // With 130 lines and a step of 60 the chunks hold 60, 60 and 10 lines. The newline between two
    // chunks is in neither of them; placing them one below the other supplies that break.
    for (std::size_t first = 0; first < lines.size(); first += step) {
        std::string chunk;
        auto last = std::min(first + step, lines.size());
        for (auto i = first; i < last; ++i) {
            if (i > first) chunk += '\n';
            chunk += lines[i];
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace velto::host
