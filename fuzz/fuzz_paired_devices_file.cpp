/*
 * Reads arbitrary bytes as a file of paired devices; whatever decodes must give equal records
 * after being encoded and decoded again.
 */
#include "FuzzCheck.h"
#include "VeltoCore/Pairing/FilePairStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    try {
        auto devices = FilePairStore::decodeFile(ByteView(data, size));
        // Rewriting the file keeps every record exactly.
        VELTO_FUZZ_CHECK(FilePairStore::decodeFile(FilePairStore::encodeFile(devices)) == devices);
    } catch (const DecodingError&) {
    }
    return 0;
}
