#include "FuzzCheck.h"
#include "VeltoCore/Cloud/CloudEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    try {
        auto envelope = CloudEnvelope::decode(ByteView(data, size));
        envelope.isValid(CloudEnvelope::Direction::serverToDevice);
        // Presence dates lose their fraction on the first rewrite; from then on writing and
        // reading must agree exactly, and the cleaned texts stay as they are.
        auto rewritten = CloudEnvelope::decode(envelope.encoded());
        VELTO_FUZZ_CHECK(CloudEnvelope::decode(rewritten.encoded()) == rewritten);
    } catch (const DecodingError&) {
    }
    return 0;
}
