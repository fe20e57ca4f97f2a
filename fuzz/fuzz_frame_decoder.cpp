#include "FuzzCheck.h"
#include "VeltoCore/Protocol/FrameCodec.h"

// The first byte cuts the rest into chunks of 1 to 64 bytes, so reassembly across splits is
// exercised as well as the headers themselves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t(data[0] % 64) + 1;
    ByteView stream(data + 1, size - 1);
    FrameDecoder decoder;
    std::size_t delivered = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        try {
            for (const auto& payload : decoder.append(stream.subspan(offset, std::min(chunk, stream.size() - offset)))) {
                VELTO_FUZZ_CHECK(payload.size() <= FrameCodec::maxPayloadLength);
                delivered += FrameCodec::headerLength + payload.size();
            }
        } catch (const FrameError& e) {
            VELTO_FUZZ_CHECK(e.length() > std::int64_t(FrameCodec::maxPayloadLength));
            return 0;
        }
    }
    VELTO_FUZZ_CHECK(delivered + decoder.pending().size() <= stream.size());
    return 0;
}
