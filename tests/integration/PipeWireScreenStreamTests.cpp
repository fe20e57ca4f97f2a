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

// A PipeWire video source of BGRx pictures of one grey level each, sent when told: it drives
// its own graph, so each send is one picture at once.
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

    // Sends a picture of this grey level (0-255 in each colour) and returns once it is on its
    // way; false when it could not be. A trigger that comes while the graph is still busy is
    // lost, so it is repeated.
    bool send(std::uint8_t grey) {
        pw_thread_loop_lock(loop_);
        grey_ = grey;
        sent_ = false;
        for (int tries = 0; tries < 100 && !sent_; ++tries) {
            pw_stream_trigger_process(stream_);
            timespec due{};
            pw_thread_loop_get_time(loop_, &due, 5 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(loop_, &due);
        }
        const bool sent = sent_;
        pw_thread_loop_unlock(loop_);
        return sent;
    }

private:
    static void stateChanged(void*, pw_stream_state, pw_stream_state, const char*) {}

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
            self->sent_ = true;
        }
        pw_stream_queue_buffer(self->stream_, buffer);
        pw_thread_loop_signal(self->loop_, false);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    std::uint8_t grey_ = 0;
    bool sent_ = false;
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
    PipeWireScreenStream stream(PipeWireSource{node, -1}, configuration, delivered.onSample(), [](std::int64_t) {});
    stream.start();

    // The link may need a few sends before it carries a picture.
    for (int tries = 0; tries < 50 && !delivered.waitFor(1, 100ms); ++tries) source.send(40);
    ASSERT_TRUE(delivered.waitFor(1, 5s));
    std::this_thread::sleep_for(300ms);  // any repeat of the first picture has had its turn
    const auto before = delivered.all().size();

    // Its turn has come: it goes out at once. The next two come early; the newer takes the
    // older's place and goes out when its turn comes, although nothing follows it.
    ASSERT_TRUE(source.send(120));
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(source.send(160));
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(source.send(200));
    ASSERT_TRUE(delivered.waitFor(before + 2, 5s)) << "the last picture of the burst was lost";
    std::this_thread::sleep_for(300ms);
    stream.stop();

    const auto pictures = delivered.all();
    ASSERT_EQ(pictures.size(), before + 2);
    EXPECT_EQ(pictures[before].first, lumaOf(120));
    EXPECT_EQ(pictures[before + 1].first, lumaOf(200));
    EXPECT_GE(pictures[before + 1].second - pictures[before].second, 90ms);
}

}  // namespace
}  // namespace velto::host
