/*
 * Checks that input accepted as a control message survives encoding and decoding unchanged; a
 * DecodingError counts as ordinary rejection.
 */
#include "FuzzCheck.h"
#include "VeltoCore/Protocol/ControlMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    try {
        auto message = ControlMessage::decode(ByteView(data, size));
        VELTO_FUZZ_CHECK(ControlMessage::decode(message.encoded()) == message);
    } catch (const DecodingError&) {
    }
    return 0;
}
