// Upload and download of one large file through the file transfer worker, with SHA-256 alone
// as the reference, and the time to page through a folder of 100,000 entries.
//   FileTransferBench [--benchmark_filter=...]
// VELTO_BENCH_FILE_BYTES sets the file size (1 GiB unless set); VELTO_BENCH_DISK_FOLDER the
// folder on the build disk (the working directory unless set). tmpfs is /dev/shm.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Files/AuthorizedFileRoot.h"
#include "VeltoCore/Files/FileTransferWorker.h"
#include "support/EngineLoop.h"

namespace {

namespace asio = boost::asio;
using namespace velto;
using Browse = FileBrowserMessage;
using Frame = FileTransferMessage;

// The hash loop, the file written for the download and the upload all step by this size over one
// block, so a file is that block repeated with its last copy cut short: 1 GiB is 22,369 full
// chunks and one of 29,824 bytes.
constexpr std::size_t chunkBytes = 48000;

// Takes plain decimal bytes: strtoull stops at the first character that is not a digit, so "1G"
// reads as 1.
std::uint64_t fileBytes() {
    const char* text = std::getenv("VELTO_BENCH_FILE_BYTES");
    return text ? std::strtoull(text, nullptr, 10) : (1ull << 30);
}

// Counts the CPU time of every thread in the process, so the worker's pool thread is included;
// time spent waiting is not.
double processCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The fixed seed gives the same bytes in every run, so results compare.
Bytes block(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t state = 7;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the byte comes from bits
        // 16 to 23. The first state is 3429651764, which gives 108.
        b = std::uint8_t(state >> 16);
    }
    return bytes;
}

// A scratch folder on the chosen file system, removed afterwards.
struct Scratch {
    std::filesystem::path path;
    explicit Scratch(const std::filesystem::path& under) {
        std::string pattern = (under / "velto-bench-XXXXXX").string();
        // mkdtemp fills in the X's in place, hence the mutable string; the path copies the name
        // before that string goes.
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};

std::filesystem::path folderFor(int onTmpfs) {
    if (onTmpfs) return "/dev/shm";
    const char* disk = std::getenv("VELTO_BENCH_DISK_FOLDER");
    return disk ? disk : std::filesystem::current_path();
}

// The loop and the pool stand before the worker because its initializer takes executors from both.
struct Worker {
    EngineLoop loop;
    asio::thread_pool pool{1};
    std::shared_ptr<FileTransferWorker> worker = FileTransferWorker::make(loop.executor(), pool.get_executor());

    template <class T>
    T run(asio::awaitable<T> work) {
        return loop.await(std::move(work), std::chrono::hours(1));
    }
    // Joins while the loop and the worker still exist, since members are destroyed only after this
    // body.
    ~Worker() { pool.join(); }
};

void report(benchmark::State& state, std::uint64_t bytes, double cpuSeconds) {
    state.SetBytesProcessed(std::int64_t(bytes));
    // An MB here is 10^6 bytes: 2 s of CPU for 1 GiB in one iteration gives about 0.00186.
    state.counters["CPU_s_per_MB"] =
        benchmark::Counter(cpuSeconds / (double(bytes) / 1e6) / double(state.iterations()));
}

void BM_SHA256Alone(benchmark::State& state) {
    auto size = fileBytes();
    auto data = block(chunkBytes);
    double cpu = 0;
    for (auto _ : state) {
        auto before = processCPUSeconds();
        SHA256 hasher;
        for (std::uint64_t done = 0; done < size; done += chunkBytes) {
            hasher.update(ByteView(data).first(std::min<std::uint64_t>(chunkBytes, size - done)));
        }
        benchmark::DoNotOptimize(hasher.finalized());
        cpu += processCPUSeconds() - before;
    }
    report(state, size * state.iterations(), cpu);
}

void BM_Upload(benchmark::State& state) {
    auto size = fileBytes();
    auto data = block(chunkBytes);
    // Hashed before the timed loop, so the sender's own digest does not count in the result.
    SHA256 expected;
    for (std::uint64_t done = 0; done < size; done += chunkBytes) {
        expected.update(ByteView(data).first(std::min<std::uint64_t>(chunkBytes, size - done)));
    }
    auto digest = expected.finalized();
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before the worker, so the pool is joined before the folder is deleted.
        Scratch scratch(folderFor(int(state.range(0))));
        Worker w;
        auto root = w.run(w.worker->authorizeSharedFolder(scratch.path, UUID::random(), true));
        // This one ID ties the request, the start, the chunks and the completion together.
        auto id = UUID::random();
        w.run(w.worker->browser(Browse::UploadRequest{id, root.id}, true));
        state.ResumeTiming();
        auto before = processCPUSeconds();
        w.run(w.worker->receiveTransfer(Frame::Start{id, "big.bin", size, std::nullopt, digest}, "bench",
                                        true, 48000));
        for (std::uint64_t offset = 0; offset < size; offset += chunkBytes) {
            // The message takes ownership of its payload, so each chunk is a fresh copy, and that
            // copy is part of the measured cost.
            Bytes payload(data.begin(),
                          data.begin() + std::ptrdiff_t(std::min<std::uint64_t>(chunkBytes, size - offset)));
            w.run(w.worker->receiveTransfer(Frame::Chunk{id, offset, std::move(payload)}, "bench", true,
                                            48000));
        }
        auto done = w.run(w.worker->receiveTransfer(Frame::Complete{id}, "bench", true, 48000));
        if (!done || !done->get<Frame::Complete>()) state.SkipWithError("upload not completed");
        // Read before the worker and the folder are torn down: their teardown counts in the wall
        // time but not in this counter.
        cpu += processCPUSeconds() - before;
    }
    report(state, size * state.iterations(), cpu);
}

void BM_Download(benchmark::State& state) {
    auto size = fileBytes();
    auto data = block(chunkBytes);
    Scratch scratch(folderFor(int(state.range(0))));
    {
        // Written once, ahead of the timed loop, and shared by all iterations.
        int fd = ::open((scratch.path / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        for (std::uint64_t done = 0; done < size; done += chunkBytes) {
            auto n = std::min<std::uint64_t>(chunkBytes, size - done);
            if (::write(fd, data.data(), n) != ssize_t(n)) state.SkipWithError("could not write the file");
        }
        ::close(fd);
    }
    double cpu = 0;
    for (auto _ : state) {
        Worker w;
        auto root = w.run(w.worker->authorizeSharedFolder(scratch.path, UUID::random(), true));
        auto before = processCPUSeconds();
        auto requestID = UUID::random();
        w.run(w.worker->browser(Browse::DownloadRequest{requestID, root.id, "big.bin"}, true));
        w.run(w.worker->preparedStart(true));
        std::uint64_t received = 0;
        // An acknowledgement carries the total received so far and its reply is the next chunk, so
        // one chunk is in flight at a time. Zero fetches the first; after 48,000 bytes the next
        // says 48,000.
        auto next = w.run(w.worker->receiveTransfer(Frame::Ack{requestID, 0}, "bench", true, 48000));
        while (next && next->get<Frame::Chunk>()) {
            received += next->get<Frame::Chunk>()->data.size();
            next = w.run(w.worker->receiveTransfer(Frame::Ack{requestID, received}, "bench", true, 48000));
        }
        // The loop also ends on an empty or different reply, so only the byte count shows that the
        // whole file came.
        if (received != size) state.SkipWithError("download incomplete");
        cpu += processCPUSeconds() - before;
    }
    report(state, size * state.iterations(), cpu);
}

void BM_ListHundredThousandEntries(benchmark::State& state) {
    Scratch scratch(folderFor(1));
    for (int i = 0; i < 100000; ++i) {
        int fd = ::open((scratch.path / ("entry-" + std::to_string(i))).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ::close(fd);
    }
    AuthorizedFileRoot root(scratch.path, UUID::random());
    std::size_t requests = 0;
    for (auto _ : state) {
        std::size_t entries = 0;
        std::optional<UUID> cursor;
        // The first request has no cursor, and a page without a next cursor is the last, so the
        // body must run before the test.
        do {
            auto page = root.listPage("", cursor, true, 1);
            entries += page.entries.size();
            cursor = page.nextCursor;
            ++requests;
        } while (cursor);
        if (entries != 100000) state.SkipWithError("listing incomplete");
    }
    // Pages per full listing: 1,000 entries a page would give 100.
    state.counters["requests"] = benchmark::Counter(double(requests) / double(state.iterations()));
}

}  // namespace

// Argument: 1 for tmpfs, 0 for the build disk.
BENCHMARK(BM_SHA256Alone)->Unit(benchmark::kMillisecond)->Iterations(1);
// Real time, because the work also runs on the pool thread and the library's default CPU time
// covers only the benchmark's own thread.
BENCHMARK(BM_Upload)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Download)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ListHundredThousandEntries)->Unit(benchmark::kMillisecond)->Iterations(1);
