// Cost of hostile 1 MiB signalling frames from a peer that has proved nothing yet: time and
// peak heap to refuse or decode each one, frame reassembly included. Targets: at most 16 MB
// of peak heap and 50 ms per frame. It reports; it never fails.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "VeltoCore/Protocol/FrameCodec.h"
#include "VeltoCore/Protocol/SignalingMessage.h"
#include "VeltoCore/Protocol/SignedSDP.h"

namespace {

// Heap in use and its peak, counted by the replaced global allocation functions below.
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    std::size_t now = heapInUse.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    heapInUse.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

constexpr std::size_t frameBytes = velto::FrameCodec::maxPayloadLength;
constexpr double targetPeakMB = 16;
constexpr double targetMilliseconds = 50;

std::string padTo(std::string text, std::string_view tail) {
    // Closes `text` with `tail` so that the whole is exactly one full frame.
    text.resize(frameBytes - tail.size(), ' ');
    return text + std::string(tail);
}

const std::string helloBody =
    R"("body":{"deviceID":"0123456789abcdef0123456789abcdef","name":"Phone","publicKey":"",)"
    R"("protocolVersion":2,"nonceCommitment":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","pinnedHost":false,)"
    R"("capabilities":{"audio":true,"clipboard":false,"fileTransfer":false,"displaySwitching":false,)"
    R"("maxFileChunkBytes":0,"maxClipboardBytes":0}})";

std::string deepNesting() { return std::string(frameBytes, '['); }

std::string manySmallMembers() {
    std::string text = R"({"type":"hello",)" + helloBody;
    for (std::size_t i = 0; text.size() < frameBytes - 32; ++i) text += ",\"m" + std::to_string(i) + "\":0";
    return padTo(text, "}");
}

std::string manySmallValues() {
    std::string text = R"({"type":"hello","body":{"name":[)";
    while (text.size() < frameBytes - 8) text += "0,";
    return padTo(text + "0", "]}}");
}

std::string hugeString() {
    std::string text = R"({"type":"bye","body":{"reason":")";
    return padTo(text + std::string(frameBytes - text.size() - 3, 'r'), "\"}}");
}

std::string hugeDescription() {
    // A well-formed offer of a megabyte of candidate lines, escaped as JSON writes them.
    const std::string fingerprint(95, 'A');
    std::string text = R"({"type":"offer","body":{"fingerprint":")" + fingerprint +
                       R"(","publicKey":"","signature":"","sdp":"v=0\r\na=fingerprint:sha-256 )" + fingerprint +
                       R"(\r\n)";
    const std::string line = R"(a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host\r\n)";
    while (text.size() + line.size() < frameBytes - 8) text += line;
    return padTo(text, "\"}}");
}

// One frame through the framing and the signalling reader, as a connection would take it; an
// offer is also verified, as the host does before it answers.
void takeFrame(const velto::Bytes& wire) {
    velto::FrameDecoder decoder;
    for (auto& payload : decoder.append(wire)) {
        try {
            auto message = velto::SignalingMessage::decode(payload);
            if (auto offer = message.get<velto::SignalingMessage::Offer>()) {
                benchmark::DoNotOptimize(offer->sdp.verify());
            }
        } catch (const velto::DecodingError&) {
        }
    }
}

void BM_HostileFrame(benchmark::State& state, std::string (*make)()) {
    const std::string text = make();
    if (text.size() > frameBytes) {
        state.SkipWithError("frame over the limit");
        return;
    }
    const velto::Bytes wire = velto::FrameCodec::encode(velto::bytesOf(text));
    std::size_t worstPeak = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse.load();
        heapPeak.store(before);
        takeFrame(wire);
        worstPeak = std::max(worstPeak, heapPeak.load() - before);
    }
    const double peakMB = double(worstPeak) / (1024.0 * 1024.0);
    state.counters["peak_heap_MB"] = peakMB;
    state.counters["target_peak_MB"] = targetPeakMB;
    state.counters["target_ms"] = targetMilliseconds;
    state.counters["peak_within_target"] = peakMB <= targetPeakMB ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_HostileFrame, deep_nesting, deepNesting)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileFrame, many_small_members, manySmallMembers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileFrame, many_small_values, manySmallValues)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileFrame, one_huge_string, hugeString)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileFrame, huge_offer, hugeDescription)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
