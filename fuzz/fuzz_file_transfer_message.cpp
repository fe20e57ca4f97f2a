/*
 * Decodes the input as one file-transfer message, which must then encode within the size bound and
 * decode back equal. Start and chunk messages have their fields checked as well, and a
 * DecodingError ends the run without a finding.
 */
#include "FuzzCheck.h"
#include "VeltoCore/Files/FileTransferMessage.h"
#include "VeltoCore/Support/CodingError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    try {
        auto message = FileTransferMessage::decode(ByteView(data, size));
        // Whatever was read passes every write-side rule and reads back equal.
        auto encoded = message.encoded();
        VELTO_FUZZ_CHECK(encoded.size() <= FileTransferMessage::maxEncodedBytes);
        VELTO_FUZZ_CHECK(FileTransferMessage::decode(encoded) == message);
        if (const auto* start = message.get<FileTransferMessage::Start>()) {
            VELTO_FUZZ_CHECK(FileTransferMessage::validName(start->name));
            // A SHA-256 digest is 32 bytes, so a start message with any other length must not get
            // through decoding.
            VELTO_FUZZ_CHECK(start->sha256.size() == 32);
        }
        if (const auto* chunk = message.get<FileTransferMessage::Chunk>()) {
            VELTO_FUZZ_CHECK(chunk->data.size() <= FileTransferMessage::defaultChunkBytes);
        }
    } catch (const DecodingError&) {
    }
    return 0;
}
