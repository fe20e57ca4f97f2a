/*
 * Decodes the input as one file-browser message and stops early if it is rejected, where a
 * FileTransferError must be the invalidManifest case. An accepted message is validated again
 * outside any try block, so an exception there ends the run as a finding. Paths in its requests
 * are then checked, and the message must encode and decode back equal unless encoding refuses it.
 */
#include "FuzzCheck.h"
#include "VeltoCore/Files/FileBrowserMessage.h"
#include "VeltoCore/Files/FileTransferError.h"
#include "VeltoCore/Support/CodingError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    std::optional<FileBrowserMessage> message;
    try {
        message = FileBrowserMessage::decode(ByteView(data, size));
    } catch (const DecodingError&) {
        return 0;
    } catch (const FileTransferError& e) {
        VELTO_FUZZ_CHECK(e.errorCase() == FileTransferError::Case::invalidManifest);
        return 0;
    }
    // A delivered message obeys its rules; a path never names the parent or an empty component.
    message->validate();
    // Cuts the path at each slash: "a/b" yields "a" and "b", while "/a" and "a/" each yield an
    // empty component and fail.
    auto checkPath = [](const std::string& path) {
        VELTO_FUZZ_CHECK(path.size() <= FileBrowserMessage::maxPathBytes);
        // The empty path is allowed, and must leave here because the loop would see it as one
        // empty component.
        if (path.empty()) return;
        std::size_t start = 0;
        while (true) {
            auto end = path.find('/', start);
            auto component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            VELTO_FUZZ_CHECK(!component.empty() && component != "." && component != ".." &&
                             component.find('\\') == std::string::npos);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    };
    if (const auto* m = message->get<FileBrowserMessage::ListRequest>()) checkPath(m->relativePath);
    if (const auto* m = message->get<FileBrowserMessage::ListPageRequest>()) checkPath(m->relativePath);
    if (const auto* m = message->get<FileBrowserMessage::DownloadRequest>()) checkPath(m->relativePath);
    try {
        auto encoded = message->encoded();
        VELTO_FUZZ_CHECK(FileBrowserMessage::decode(encoded) == *message);
    } catch (const FileTransferError& e) {
        // Numbers written short ("1e19") may come out longer than the bound; nothing else fails.
        VELTO_FUZZ_CHECK(e.errorCase() == FileTransferError::Case::invalidManifest && size > 60000);
    }
    return 0;
}
