// Throughput of reassembling local-network frames from received chunks.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "VeltoCore/Protocol/FrameCodec.h"

namespace {

using velto::Bytes;
using velto::ByteView;
using velto::FrameCodec;
using velto::FrameDecoder;

// A signalling-like stream: `count` frames of `payloadSize` bytes back to back.
Bytes makeStream(std::size_t payloadSize, std::size_t count) {
    Bytes payload(payloadSize, 'x');
    Bytes frame = FrameCodec::encode(payload);
    Bytes stream;
    stream.reserve(frame.size() * count);
    for (std::size_t i = 0; i < count; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    return stream;
}

// Arguments: payload size, chunk size (0: one whole frame per call).
void BM_FrameDecoderAppend(benchmark::State& state) {
    auto payloadSize = std::size_t(state.range(0));
    auto chunkSize = std::size_t(state.range(1));
    // Sizes the stream to about 4 MiB whatever the payload, counting 4 bytes of framing per frame:
    // 512-byte payloads give 4194304 / 516 = 8128 frames. The lower bound of 1 keeps a payload too
    // large for that budget from giving an empty stream.
    const std::size_t frames = std::max<std::size_t>(1, (4u << 20) / (payloadSize + 4));
    Bytes stream = makeStream(payloadSize, frames);
    if (chunkSize == 0) chunkSize = payloadSize + 4;

    std::size_t delivered = 0;
    for (auto _ : state) {
        // A fresh decoder per pass starts with no bytes left from the previous one; its
        // construction and destruction are timed too.
        FrameDecoder decoder;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunkSize) {
            // The last chunk is cut to what remains: 8128 frames of 516 bytes in chunks of 1500
            // end with one of 48.
            auto chunk = ByteView(stream).subspan(offset, std::min(chunkSize, stream.size() - offset));
            auto payloads = decoder.append(chunk);
            delivered += payloads.size();
            benchmark::DoNotOptimize(payloads.data());
        }
    }
    // `delivered` runs across all iterations, hence the product. Only the number of payloads is
    // checked, not their contents.
    if (delivered != frames * std::size_t(state.iterations())) state.SkipWithError("lost frames");
    state.SetBytesProcessed(std::int64_t(stream.size()) * state.iterations());
    state.counters["frames"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
}

// Each pair must keep the order payload, chunk, since the benchmark reads them by position.
void chunkings(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"payload", "chunk"});
    for (std::int64_t payload : {std::int64_t(512), std::int64_t(4096), std::int64_t(65536), std::int64_t(FrameCodec::maxPayloadLength)}) {
        for (std::int64_t chunk : {0, 1500, 64}) bench->Args({payload, chunk});
    }
}

}  // namespace

BENCHMARK(BM_FrameDecoderAppend)->Apply(chunkings);
