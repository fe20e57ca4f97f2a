/*
 * Decodes the input as one clipboard message; whatever is accepted must encode within the size
 * bound and decode back equal, while a DecodingError is ordinary rejection.
 */
#include "FuzzCheck.h"
#include "VeltoCore/Protocol/ClipboardMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    try {
        auto message = ClipboardMessage::decode(ByteView(data, size));
        auto encoded = message.encoded();
        VELTO_FUZZ_CHECK(encoded.size() <= ClipboardMessage::maxEncodedBytes);
        VELTO_FUZZ_CHECK(ClipboardMessage::decode(encoded) == message);
    } catch (const DecodingError&) {
    }
    return 0;
}
