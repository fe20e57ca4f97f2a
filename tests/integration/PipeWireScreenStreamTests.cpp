// The PipeWire screen stream against a picture source of the test's own on the PipeWire server
// of the headless GNOME desktop that scripts/test starts: pictures come exactly when the test
// sends them, which a compositor never promises.

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "VeltoHost/Platform/PipeWire/PipeWireScreenStream.h"
#include "WaylandDesktop.h"

namespace velto::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int pictureWidth = 64;
constexpr int pictureHeight = 48;

// A PipeWire video source of BGRx pictures of one grey level each: it drives its own graph, so
// pictures come when the test says.
class PictureSource {
public:
    PictureSource() {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("velto-test-source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            events_.version = PW_VERSION_STREAM_EVENTS;
            events_.state_changed = &PictureSource::stateChanged;
            events_.param_changed = &PictureSource::paramChanged;
            events_.process = &PictureSource::process;
            stream_ = pw_stream_new(core_, "velto test pictures",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                                      PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
            pw_stream_add_listener(stream_, &listener_, &events_, this);
            std::uint8_t buffer[512];
            spa_pod_builder builder{};
            spa_pod_builder_init(&builder, buffer, sizeof buffer);
            spa_rectangle size{pictureWidth, pictureHeight};
            spa_fraction anyRate{0, 1};
            const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,  //
                SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),  //
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),  //
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),             //
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate)))};
            pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
                              1);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~PictureSource() {
        pw_thread_loop_lock(loop_);
        if (cycle_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), cycle_);
        if (stream_) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
        }
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    PictureSource(const PictureSource&) = delete;
    PictureSource& operator=(const PictureSource&) = delete;

    // Its node, once the server has it; 0 when it never comes.
    std::uint32_t node() {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            pw_thread_loop_lock(loop_);
            const std::uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
            pw_thread_loop_unlock(loop_);
            if (id != SPA_ID_INVALID) return id;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    // From now on shows pictures of this grey level (0-255 in each colour), a new one every
    // 5 ms like a busy compositor, until pause(). The server may hand a picture over a graph
    // cycle late, so a test never counts on one picture per trigger.
    void show(std::uint8_t grey) {
        pw_thread_loop_lock(loop_);
        grey_ = grey;
        if (!cycle_) cycle_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &PictureSource::cycle, this);
        if (cycle_) {
            timespec first{0, 1};
            timespec every{0, 5 * static_cast<long>(SPA_NSEC_PER_MSEC)};
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_), cycle_, &first, &every, false);
        }
        pw_thread_loop_unlock(loop_);
    }
    void pause() {
        pw_thread_loop_lock(loop_);
        if (cycle_) {
            timespec never{0, 0};
            pw_loop_update_timer(pw_thread_loop_get_loop(loop_), cycle_, &never, nullptr, false);
        }
        pw_thread_loop_unlock(loop_);
    }

private:
    static void stateChanged(void*, pw_stream_state, pw_stream_state, const char*) {}

    static void cycle(void* data, std::uint64_t) {
        auto* self = static_cast<PictureSource*>(data);
        if (self->stream_) pw_stream_trigger_process(self->stream_);
    }

    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PictureSource*>(data);
        if (!param || id != SPA_PARAM_Format) return;
        std::uint8_t buffer[256];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,  //
            SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(pictureWidth * 4 * pictureHeight),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(pictureWidth * 4),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemPtr)))};
        pw_stream_update_params(self->stream_, params, 1);
    }

    static void process(void* data) {
        auto* self = static_cast<PictureSource*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer) return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data && plane.maxsize >= std::uint32_t(pictureWidth * 4 * pictureHeight)) {
            std::memset(plane.data, self->grey_, std::size_t(pictureWidth) * 4 * pictureHeight);
            plane.chunk->offset = 0;
            plane.chunk->stride = pictureWidth * 4;
            plane.chunk->size = pictureWidth * 4 * pictureHeight;
            plane.chunk->flags = 0;
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    spa_source* cycle_ = nullptr;
    std::uint8_t grey_ = 0;
};

// The pictures a stream delivered, as the luma of their first pixel, with when each came.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, Clock::time_point>> pictures;

    ScreenStream::SampleHandler onSample() {
        return [this](CaptureSample sample) {
            if (!sample.imageBuffer) return;
            std::lock_guard lock(mutex);
            pictures.emplace_back(sample.imageBuffer->plane(0).data[0], Clock::now());
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pictures.size() >= count; });
    }
    std::vector<std::pair<int, Clock::time_point>> all() {
        std::lock_guard lock(mutex);
        return pictures;
    }
};

// BT.709 video-range luma of a grey level.
int lumaOf(int grey) { return 16 + (grey * 219 + 127) / 255; }

// At ten pictures a second, pictures that come sooner after the last one than a tenth of a
// second wait for their turn: the newest of them goes out then, the others never, and the last
// one of a burst arrives although nothing follows it.
TEST(WaylandDesktopPipeWireTest, APictureBeforeItsTurnWaitsForItAndTheNewestOfABurstIsNeverLost) {
    if (!waylandtest::gnomeBusAddress()) GTEST_SKIP() << "no headless GNOME desktop (scripts/test starts one)";
    PictureSource source;
    const auto node = source.node();
    ASSERT_NE(node, 0u) << "the test's picture source got no node";

    Delivered delivered;
    ScreenStreamConfiguration configuration;
    configuration.width = pictureWidth;
    configuration.height = pictureHeight;
    configuration.framesPerSecond = 10;
    PipeWireScreenStream stream(PipeWireSource{node, -1}, configuration, delivered.onSample(),
                                [](std::int64_t) {});
    stream.start();

    // The first picture, then quiet: any late or held one has come by then.
    source.show(40);
    ASSERT_TRUE(delivered.waitFor(1, 10s)) << "no picture came through the link";
    source.pause();
    auto before = delivered.all().size();
    for (int waits = 0; waits < 20; ++waits) {
        std::this_thread::sleep_for(300ms);
        const auto now = delivered.all().size();
        if (now == before) break;
        before = now;
    }

    // Its turn has come: the first new picture goes out at once. The rest come early; the
    // newest takes the others' place and goes out when its turn comes, although nothing
    // follows it.
    const auto burstStart = Clock::now();
    source.show(120);
    std::this_thread::sleep_for(10ms);
    source.show(160);
    std::this_thread::sleep_for(10ms);
    source.show(200);
    std::this_thread::sleep_for(15ms);
    source.pause();
    const auto burst = Clock::now() - burstStart;
    ASSERT_TRUE(delivered.waitFor(before + 2, 5s)) << "the newest picture of the burst never came";
    for (int waits = 0; waits < 20; ++waits) {
        const auto count = delivered.all().size();
        std::this_thread::sleep_for(300ms);
        if (delivered.all().size() == count) break;
    }
    stream.stop();

    const auto pictures = delivered.all();
    EXPECT_EQ(pictures.back().first, lumaOf(200)) << "the last picture of the burst was lost";
    for (std::size_t i = 1; i < pictures.size(); ++i)
        EXPECT_GE(pictures[i].second - pictures[i - 1].second, 90ms)
            << "picture " << i << " came before its turn";
    // Unless this machine held the test up past the first turn, the burst is one picture now
    // and one at its turn.
    if (burst < 80ms) {
        EXPECT_EQ(pictures.size(), before + 2);
        EXPECT_NE(pictures[before].first, lumaOf(200));
    }
}

}  // namespace
}  // namespace velto::host
