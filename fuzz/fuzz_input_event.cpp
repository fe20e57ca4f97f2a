/*
 * Decodes the same bytes once as an InputEvent and once as a DesktopInput, and checks that
 * whatever decodes comes back equal after being encoded and decoded again. A DecodingError is an
 * accepted outcome.
 */
#include "FuzzCheck.h"
#include "VeltoCore/Protocol/DesktopInput.h"
#include "VeltoCore/Protocol/InputEvent.h"

// The "input" channel carries either form, so both readers see every input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    ByteView bytes(data, size);
    try {
        auto event = InputEvent::decode(bytes);
        VELTO_FUZZ_CHECK(InputEvent::decode(event.encoded()) == event);
    } catch (const DecodingError&) {
    }
    try {
        auto input = DesktopInput::decode(bytes);
        VELTO_FUZZ_CHECK(DesktopInput::decode(input.encoded()) == input);
    } catch (const DecodingError&) {
    }
    return 0;
}
