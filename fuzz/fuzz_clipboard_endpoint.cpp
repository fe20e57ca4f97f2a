/*
 * Splits the fuzz input at newlines, decodes each piece as a clipboard message and gives it to one
 * adapter, first as a request and then as content to apply. Adapter, backend and clock last for
 * the whole input, so later lines meet the state that earlier ones left. Replies and the backend's
 * contents are checked along the way.
 */
#include <unicode/utf8.h>

#include <memory>
#include <optional>

#include "FuzzCheck.h"
#include "VeltoCore/Clipboard/ExplicitClipboardAdapter.h"
#include "VeltoCore/Clipboard/InMemoryClipboardBackend.h"
#include "VeltoCore/Files/FileTransferError.h"

namespace {

// U8_NEXT moves i past one sequence and makes c negative when it is ill-formed, so a single bad
// sequence fails the text; empty data passes.
bool isWellFormedUTF8(const velto::Bytes& data) {
    const auto length = static_cast<std::int32_t>(data.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(data.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

// A client's side of a session, one JSON message a line, a quarter second apart, fed to a host
// endpoint over an in-memory clipboard.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    auto backend = std::make_shared<InMemoryClipboardBackend>(ClipboardSnapshot::Content{ClipboardType::text, bytesOf("host")});
    ExplicitClipboardAdapter adapter(backend);
    double now = 0;
    for (std::size_t start = 0; start < size;) {
        std::size_t end = start;
        while (end < size && data[end] != '\n') ++end;
        ByteView line(data + start, end - start);
        // Steps over the newline: "a\n\nb" gives "a", an empty line and "b", after which start
        // passes size and ends the loop.
        start = end + 1;
        // Time moves on before decoding, so a line that fails to decode still takes its quarter
        // second.
        now += 0.25;

        std::optional<ClipboardMessage> message;
        try {
            message = ClipboardMessage::decode(line);
        } catch (const DecodingError&) {
            continue;
        }

        try {
            if (auto reply = adapter.responseForRequest(*message, true, 45000, now)) {
                VELTO_FUZZ_CHECK(reply->get<ClipboardMessage::Response>() ||
                                 reply->get<ClipboardMessage::ResponseClear>() ||
                                 reply->get<ClipboardMessage::RequestDenied>());
                VELTO_FUZZ_CHECK(reply->encoded().size() <= ClipboardMessage::maxEncodedBytes);
            }
        } catch (const FileTransferError&) {
        }

        // Copied after the request step, so the comparison below judges apply alone.
        const auto before = backend->contents;
        bool applied = false;
        try {
            applied = adapter.apply(*message, true, 45000, now);
        } catch (const FileTransferError&) {
        }
        // A throw also leaves applied false, so a refused message must leave the contents
        // unchanged too.
        if (!applied) {
            VELTO_FUZZ_CHECK(backend->contents == before);
            continue;
        }
        // A message is applied once.
        try {
            VELTO_FUZZ_CHECK(!adapter.apply(*message, true, 45000, now));
        } catch (const FileTransferError&) {
        }
        // The clipboard only ever gets well-formed text, within the bound.
        if (const auto* content = backend->contents.get<ClipboardSnapshot::Content>()) {
            VELTO_FUZZ_CHECK(content->data.size() <= ClipboardMessage::maxBytes);
            if (content->type == ClipboardType::text) VELTO_FUZZ_CHECK(isWellFormedUTF8(content->data));
        }
    }
    return 0;
}
