#include "FuzzCheck.h"
#include "VeltoCore/Protocol/SignalingMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    try {
        auto message = SignalingMessage::decode(ByteView(data, size));
        // Capabilities of a version other than 2 are read but never written, so the first
        // rewrite may drop them; from then on writing and reading must agree exactly.
        auto rewritten = SignalingMessage::decode(message.encoded());
        VELTO_FUZZ_CHECK(SignalingMessage::decode(rewritten.encoded()) == rewritten);
    } catch (const DecodingError&) {
    }
    return 0;
}
