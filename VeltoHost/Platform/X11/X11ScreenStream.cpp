/*
 * Captures one monitor of an X server into shared memory and hands out converted frames with the
 * cursor drawn in. start() checks the monitor, sets up the server objects and starts a thread;
 * run() then loops until stop() wakes it or a failure is reported through the stop handler. Each
 * pass gathers damage and pointer moves, waits until a grab is allowed, reads the changed rows,
 * draws the cursor, converts, and takes the cursor out again. The shared image is kept from frame
 * to frame, so it must stay a true copy of the screen without the cursor.
 */
#include "VeltoHost/Platform/X11/X11ScreenStream.h"
#include "VeltoHost/Platform/X11/X11ScreenCaptureBackend.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "VeltoCore/Capture/CaptureStopCode.h"
#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Capture/CanvasGrabClock.h"
#include "VeltoHost/Capture/GrabPacing.h"
#include "VeltoHost/Capture/ScreenFrameConversion.h"
#include "VeltoHost/HostLogs.h"
#include "VeltoHost/Platform/X11/X11Connection.h"
#include "VeltoHost/Platform/X11/X11MonitorDirectory.h"

namespace velto::host {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t monotonicMilliseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The X server's 32-bit millisecond time, placed on the full monotonic millisecond clock.
std::uint64_t unwrapServerTime(Time serverTime, std::uint64_t nowMs) {
    // The upper half of the local clock is joined to the server's lower half. If that lies in the
    // future, the server's time is from before the last wrap: now 0x100000005 with server time
    // 0xfffffffe first gives 0x1fffffffe, then 0xfffffffe, 7 ms ago. The second test keeps the
    // subtraction from going below zero.
    std::uint64_t value = (nowMs & ~0xffffffffULL) | (static_cast<std::uint64_t>(serverTime) & 0xffffffffULL);
    if (value > nowMs && value >= (1ULL << 32)) value -= (1ULL << 32);
    return value;
}

// The last cursor image fetched, one 32-bit value per pixel with alpha in the top byte. The hot
// spot is the pixel of the image that sits at the pointer's position.
struct Cursor {
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
    std::vector<std::uint32_t> argb;  // premultiplied
};

// Past this many changed rectangles a grab takes the whole monitor.
constexpr std::size_t maxChangedRects = 64;
// Bands of rows closer than this are grabbed as one.
constexpr int bandGap = 16;

// The rows that `changed` covers, as few bands as sensible, in order.
std::vector<std::pair<int, int>> rowBands(std::vector<PictureRect> changed) {
    // Sorted by first row, so each rectangle need only be compared with the last band. Rows 0 to
    // 10 and 20 to 30 become one band, as 20 is within 10 + 16; a rectangle from row 50 starts a
    // new one, as 50 is past 30 + 16.
    std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.y < b.y; });
    std::vector<std::pair<int, int>> bands;  // first row, end row
    for (const auto& rect : changed) {
        if (!bands.empty() && rect.y <= bands.back().second + bandGap) {
            bands.back().second = std::max(bands.back().second, rect.y + rect.height);
        } else {
            bands.emplace_back(rect.y, rect.y + rect.height);
        }
    }
    return bands;
}

}  // namespace

// What the stream holds on the server and in shared memory. start() fills it step by step and may
// throw between any two, so the destructor releases only what was really made.
struct X11ScreenStream::Resources {
    std::unique_ptr<X11Connection> connection;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    bool attached = false;
    Damage damage = 0;
    XserverRegion region = 0;
    // The server assigns extension event numbers at run time: an event's type is this base plus
    // the extension's own number.
    int damageEventBase = 0;
    int fixesEventBase = 0;
    bool hasDamage = false;
    bool hasFixes = false;
    DesktopRect area;

    ~Resources() {
        Display* display = connection ? connection->display() : nullptr;
        // On a lost connection there is nobody left to tell, and the server drops a gone client's
        // objects by itself.
        if (display && !connection->isLost()) {
            if (region) XFixesDestroyRegion(display, region);
            if (damage) XDamageDestroy(display, damage);
            if (attached) XShmDetach(display, &shm);
            // Sends the requests and waits until the server has handled them, before the memory is
            // unmapped below.
            XSync(display, False);
        }
        if (image) {
            // XDestroyImage frees the data it finds, but these pixels are shared memory and not
            // from malloc, so the pointer is cleared first.
            image->data = nullptr;
            XDestroyImage(image);
        }
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        connection.reset();
    }
};

X11ScreenStream::X11ScreenStream(std::string displayName, CaptureDisplay display,
                                 ScreenStreamConfiguration configuration, SampleHandler onSample, StopHandler onStop)
    : displayName_(std::move(displayName)),
      display_(std::move(display)),
      configuration_(configuration),
      onSample_(std::move(onSample)),
      onStop_(std::move(onStop)) {}

X11ScreenStream::~X11ScreenStream() { stop(); }

// Does nothing when the stream has started or was stopped. Each failure throws before started_ is
// set, and the local Resources then cleans up whatever was made so far.
void X11ScreenStream::start() {
    std::lock_guard guard(lock_);
    if (started_ || stopped_) return;

    auto resources = std::make_unique<Resources>();
    resources->connection = X11Connection::open(displayName_);
    if (!resources->connection) throw CaptureStreamError(CaptureStopCode::connectionLost, "the X display cannot be opened");
    Display* display = resources->connection->display();

    auto monitors = X11MonitorDirectory::list(display);
    if (!monitors) throw CaptureStreamError(CaptureStopCode::monitorListUnavailable, "the monitor list cannot be read");
    auto found = std::find_if(monitors->begin(), monitors->end(), [&](const CaptureDisplay& d) { return d.id == display_.id; });
    // The display was listed earlier, over another connection, so it is looked up again here:
    // capturing at old bounds would show the wrong part of the root window.
    if (found == monitors->end() || found->bounds != display_.bounds) {
        throw CaptureStreamError(CaptureStopCode::displayGone, "the monitor is gone or has moved");
    }
    resources->area = display_.bounds;

    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) {
        throw CaptureStreamError(CaptureStopCode::fatal, "the X server has no shared-memory images");
    }
    const int width = static_cast<int>(display_.bounds.width);
    const int height = static_cast<int>(display_.bounds.height);
    const int screen = DefaultScreen(display);
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, &resources->shm, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height));
    if (!image) throw CaptureStreamError(CaptureStopCode::fatal, "no shared-memory image");
    resources->image = image;
    // The cursor drawing and the BGRA conversion in run() step through the pixels four bytes at a
    // time.
    if (image->bits_per_pixel != 32) throw CaptureStreamError(CaptureStopCode::fatal, "the screen is not 32 bits per pixel");
    resources->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (resources->shm.shmid < 0) throw CaptureStreamError(CaptureStopCode::fatal, "no shared memory");
    resources->shm.shmaddr = image->data = static_cast<char*>(shmat(resources->shm.shmid, nullptr, 0));
    if (resources->shm.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(resources->shm.shmid, IPC_RMID, nullptr);
        throw CaptureStreamError(CaptureStopCode::fatal, "shared memory cannot be attached");
    }
    resources->shm.readOnly = False;
    // Attaching has no reply, so only the trap tells of a refusal, such as from a server on
    // another machine that cannot reach this memory.
    int error = resources->connection->trapErrors([&] { XShmAttach(display, &resources->shm); });
    // The segment goes away with its last user, whatever happens to this process.
    shmctl(resources->shm.shmid, IPC_RMID, nullptr);
    if (error != 0) throw CaptureStreamError(CaptureStopCode::fatal, "the X server cannot attach shared memory");
    resources->attached = true;

    int errorBase = 0;
    Window root = RootWindow(display, screen);
    if (XDamageQueryExtension(display, &resources->damageEventBase, &errorBase)) {
        resources->hasDamage = true;
        // This mode reports once when the damage goes from empty to not empty, and stays silent
        // until run() subtracts it.
        resources->damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    }
    if (XFixesQueryExtension(display, &resources->fixesEventBase, &errorBase)) {
        resources->hasFixes = true;
        // The region receives the list of changed rectangles. Without XFixes it stays 0, and run()
        // then treats each damage report as a change of the whole monitor.
        if (resources->hasDamage) resources->region = XFixesCreateRegion(display, nullptr, 0);
        if (configuration_.showsCursor) XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    }
    // A round trip, so that a connection lost during the set-up is noticed here and thrown to the
    // caller instead of being found by the thread.
    XSync(display, False);
    if (resources->connection->isLost()) throw CaptureStreamError(CaptureStopCode::connectionLost, "the X connection is lost");

    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw CaptureStreamError(CaptureStopCode::fatal, "no wake-up descriptor");
    resources_ = std::move(resources);
    started_ = true;
    // The thread is started last, since run() uses resources_ and wake_ without taking the lock.
    thread_ = std::thread([this] { run(); });
}

void X11ScreenStream::stop() {
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        // Stays set, so a start() that comes after a stop() does nothing.
        stopped_ = true;
        if (!thread_.joinable()) {
            resources_.reset();
            return;
        }
        thread = std::move(thread_);
    }
    // Set before the write, so that the loop sees it once the descriptor wakes it.
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
    if (thread.get_id() != std::this_thread::get_id()) thread.join();
    else thread.detach();
    std::lock_guard guard(lock_);
    resources_.reset();
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
}

void X11ScreenStream::run() {
    pthread_setname_np(pthread_self(), "velto-x11-grab");
    auto& r = *resources_;
    Display* display = r.connection->display();
    const Window root = DefaultRootWindow(display);
    // At least one frame per second is assumed, which keeps a configured 0 from dividing by zero.
    // 60 frames give 16,666,666 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max<std::int64_t>(1, configuration_.framesPerSecond));
    const int areaX = static_cast<int>(r.area.x);
    const int areaY = static_cast<int>(r.area.y);
    const int width = r.image->width;
    const int height = r.image->height;
    const int outWidth = static_cast<int>(configuration_.width);
    const int outHeight = static_cast<int>(configuration_.height);
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    ChangedAreaConverter converter;
    // What changed since the last grab, in the monitor's pixels; the first grab takes it all.
    std::vector<PictureRect> changed;
    bool wholeChanged = true;
    // Where the cursor was drawn into the last frame, and the pixels it covered.
    PictureRect cursorArea;
    std::vector<std::uint8_t> underCursor;

    Cursor cursor;
    bool cursorStale = configuration_.showsCursor && r.hasFixes;
    // Far off any screen, so the first pointer position read counts as a move.
    int lastPointerX = -1 << 20, lastPointerY = -1 << 20;
    bool dirty = true;  // the first picture goes out at once, changed or not
    // When the first change since the last grab was reported; 0 for none.
    std::uint64_t damageTime = 0;
    GrabAllowance<Clock::time_point> allowance;
    // When the stream first saw the changes the next grab takes in; none while unchanged.
    Clock::time_point changedAt{};
    const auto& grabClock = configuration_.grabClock;
    // This display holds a place in the canvas's open tick and has not grabbed yet.
    bool joinedTick = false;
    // The displays of a canvas grab on its one clock instead.
    const auto nextCanvasTick = [&] {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(grabClock->nextTick()));
    };

    auto fail = [&](std::int64_t code, const char* why) {
        captureLog().error(std::string("capture stream on display ") + std::to_string(display_.id) +
                           " ended: " + why);
        if (onStop_) onStop_(code);
    };

    // Damage reported but not taken yet. The server reports no more until it is taken, so a
    // program drawing in many small steps wakes capture once per frame, not once per step.
    bool damagePending = false;

    while (!stopping_) {
        auto now = Clock::now();
        // Idle, the pointer is looked at once a frame interval.
        auto wait = dirty || damagePending ? std::max(allowance.earliest - now, Clock::duration::zero())
                                           : Clock::duration(interval);
        // Events already in Xlib's queue do not make the socket readable, so the thread sleeps
        // only when the queue is empty. XPending also sends the requests still buffered.
        if (XPending(display) == 0) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
            const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec timeout{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
            ppoll(fds, 2, &timeout, nullptr);
            if (stopping_) break;
        }
        while (!r.connection->isLost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (r.hasDamage && event.type == r.damageEventBase + XDamageNotify) {
                auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&event);
                // Only the first report since the last grab sets the time, so the frame carries
                // the moment of its oldest change.
                if (damageTime == 0) damageTime = unwrapServerTime(notify->timestamp, monotonicMilliseconds());
                damagePending = true;
                if (changedAt == Clock::time_point{}) changedAt = Clock::now();
            } else if (r.hasFixes && event.type == r.fixesEventBase + XFixesCursorNotify) {
                cursorStale = true;
                dirty = true;
            }
        }
        if (r.connection->isLost()) {
            fail(CaptureStopCode::connectionLost, "the X connection is lost");
            return;
        }
        if (grabClock && damagePending && !joinedTick && Clock::now() >= allowance.earliest) {
            // The tick is taken before the server is asked what changed: the other displays
            // of the canvas must not compose it while that answer is on its way.
            const auto at = Clock::now();
            const auto held = changedAt == Clock::time_point{}
                                  ? std::chrono::nanoseconds::zero()
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(at - changedAt);
            joinedTick = grabClock->tryGrab(configuration_.grabClockDisplay, at.time_since_epoch(), held);
            if (!joinedTick) allowance.earliest = nextCanvasTick();
        }
        if (damagePending && Clock::now() >= allowance.earliest) {
            // Cleared before the subtraction: that empties the server's damage, so a change after
            // it brings a new report and is not missed.
            damagePending = false;
            XDamageSubtract(display, r.damage, None, r.region);
            int count = 0;
            XRectangle* rects = r.region ? XFixesFetchRegion(display, r.region, &count) : nullptr;
            if (!r.region) dirty = wholeChanged = true;
            for (int i = 0; i < count; ++i) {
                // Damage comes in root coordinates. On a monitor at x = 1920, a rectangle at 1900
                // that is 50 wide moves to -20, of which only columns 0 to 30 lie inside.
                const auto inside = PictureRect{rects[i].x - areaX, rects[i].y - areaY, rects[i].width, rects[i].height}
                                        .clipped(width, height);
                if (inside.isEmpty()) continue;
                dirty = true;
                if (!wholeChanged) changed.push_back(inside);
            }
            if (rects) XFree(rects);
            if (changed.size() > maxChangedRects) wholeChanged = true;
            if (wholeChanged) changed.clear();
            // All of the damage was on other monitors, so its times must not be charged to a later
            // change on this one.
            if (!dirty) {
                damageTime = 0;
                changedAt = {};
            }
        }
        if (!r.hasDamage) dirty = wholeChanged = true;  // without change reports, every interval is a frame
        if (configuration_.showsCursor) {
            Window rootReturn = 0, child = 0;
            int rootX = 0, rootY = 0, winX = 0, winY = 0;
            unsigned mask = 0;
            // The pointer is asked for in each pass, because cursor events tell of a new cursor
            // image and not of movement.
            if (XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) &&
                (rootX != lastPointerX || rootY != lastPointerY)) {
                // The margin of 64 pixels counts a pointer just outside the monitor, whose image
                // may still reach in: with the left edge at 1920, x = 1860 counts. The old
                // position matters as well, since a cursor that has left needs one more frame to
                // disappear.
                bool wasInside = lastPointerX >= areaX - 64 && lastPointerX < areaX + width + 64 &&
                                 lastPointerY >= areaY - 64 && lastPointerY < areaY + height + 64;
                bool inside = rootX >= areaX - 64 && rootX < areaX + width + 64 && rootY >= areaY - 64 &&
                              rootY < areaY + height + 64;
                if (wasInside || inside) dirty = true;
                lastPointerX = rootX;
                lastPointerY = rootY;
            }
        }
        now = Clock::now();
        if (dirty && changedAt == Clock::time_point{}) changedAt = now;
        if (joinedTick && !dirty) {
            // What changed lies on another display.
            grabClock->withdraw(configuration_.grabClockDisplay);
            joinedTick = false;
        }
        // Nothing is lost by waiting: dirty, the changed rectangles and the times stay as they are
        // and grow until a grab is allowed.
        if (!dirty || now < allowance.earliest) continue;
        const auto heldFor = now - changedAt;
        // Reached without a place in the tick when something other than damage, such as the
        // pointer, made the frame due.
        if (grabClock && !joinedTick && !grabClock->tryGrab(configuration_.grabClockDisplay, now.time_since_epoch(),
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(heldFor))) {
            // The other displays of the canvas have this tick: the next one is ours too.
            allowance.earliest = nextCanvasTick();
            continue;
        }

        // Only the rows that changed are grabbed, each band straight into its place in the kept
        // picture (its rows are the whole monitor wide, as the server writes them).
        const auto bands = wholeChanged ? std::vector<std::pair<int, int>>{{0, height}} : rowBands(changed);
        // The image's status counts too: another part of the process may have put its own X
        // error handler in place of the one that records errors.
        Status grabbed = 1;
        // With no bands only the cursor has changed, and the kept picture is used again without
        // asking the server for pixels.
        int error = bands.empty() ? 0 : r.connection->trapErrors([&] {
            for (const auto& [first, end] : bands) {
                if (!grabbed) break;
                if (first == 0 && end == height) {
                    grabbed = XShmGetImage(display, root, r.image, areaX, areaY, AllPlanes);
                    continue;
                }
                // A temporary image header over part of the same segment. Xlib sends the server
                // the distance of its data from the segment's start, so with 7680 bytes per row a
                // band from row 100 lands at byte 768,000.
                XImage* band = XShmCreateImage(display, visual, static_cast<unsigned>(r.image->depth), ZPixmap,
                                               r.image->data + static_cast<std::ptrdiff_t>(first) * r.image->bytes_per_line,
                                               &r.shm, static_cast<unsigned>(width), static_cast<unsigned>(end - first));
                grabbed = band && XShmGetImage(display, root, band, areaX, areaY + first, AllPlanes);
                if (band) {
                    // The pixels belong to the shared segment; only the header may be freed.
                    band->data = nullptr;
                    XDestroyImage(band);
                }
            }
        });
        // A failed status without a recorded error still has to end the stream, so it is given an
        // error code of its own here.
        if (!grabbed && error == 0) error = BadMatch;
        if (r.connection->isLost()) {
            fail(CaptureStopCode::connectionLost, "the X connection is lost");
            return;
        }
        if (error != 0) {
            // The area no longer lies inside the screen: the monitor changed or went away.
            fail(CaptureStopCode::displayGone, "the monitor's area cannot be read");
            return;
        }
        const auto grabTime = Clock::now();
        const std::uint64_t callbackMs = monotonicMilliseconds();

        // Fetched only when a cursor event has come and a frame is really being made. If the fetch
        // fails, the earlier image stays in use.
        if (cursorStale) {
            cursorStale = false;
            if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
                cursor.width = image->width;
                cursor.height = image->height;
                cursor.xhot = image->xhot;
                cursor.yhot = image->yhot;
                cursor.argb.resize(static_cast<std::size_t>(image->width) * image->height);
                for (std::size_t i = 0; i < cursor.argb.size(); ++i) {
                    cursor.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);  // unsigned long per pixel
                }
                XFree(image);
            }
        }
        auto* pixels = reinterpret_cast<std::uint8_t*>(r.image->data);
        const int stride = r.image->bytes_per_line;
        // The kept picture stays without the cursor: what lies under it is put back after the
        // conversion, and its place is converted again with the next frame.
        std::vector<PictureRect> converted = wholeChanged ? std::vector<PictureRect>{{0, 0, width, height}} : changed;
        // The place of the cursor in the last frame has clean pixels again, but the converter's
        // picture still shows the cursor there.
        if (!cursorArea.isEmpty()) converted.push_back(cursorArea);
        cursorArea = {};
        underCursor.clear();
        if (configuration_.showsCursor && !cursor.argb.empty()) {
            // With the pointer at 2000, a hot spot of 4 and a monitor at 1920, the image starts at
            // column 76. The start can be negative, so the loops below skip the rows and columns
            // that lie outside: top = -3 starts at cursor row 3.
            const int left = lastPointerX - cursor.xhot - areaX;
            const int top = lastPointerY - cursor.yhot - areaY;
            cursorArea = PictureRect{left, top, cursor.width, cursor.height}.clipped(width, height);
            // The pixels are saved row by row without gaps before anything is drawn over them; the
            // restore after the conversion reads them in the same layout.
            for (int row = 0; row < cursorArea.height; ++row) {
                const auto* from = pixels + static_cast<std::ptrdiff_t>(cursorArea.y + row) * stride + 4 * cursorArea.x;
                underCursor.insert(underCursor.end(), from, from + 4 * cursorArea.width);
            }
            if (!cursorArea.isEmpty()) converted.push_back(cursorArea);
            for (int cy = std::max(0, -top); cy < cursor.height && top + cy < height; ++cy) {
                auto* row = pixels + static_cast<std::ptrdiff_t>(top + cy) * stride;
                for (int cx = std::max(0, -left); cx < cursor.width && left + cx < width; ++cx) {
                    std::uint32_t src = cursor.argb[static_cast<std::size_t>(cy) * cursor.width + cx];
                    std::uint32_t alpha = src >> 24;
                    if (alpha == 0) continue;
                    auto* dst = row + static_cast<std::ptrdiff_t>(left + cx) * 4;
                    const std::uint32_t keep = 255 - alpha;
                    // The colour is already multiplied by alpha, so only the screen's part is
                    // scaled: alpha 128, colour 64 over 200 gives 64 + 200 * 127 / 255 = 163. As a
                    // premultiplied colour is at most alpha, the sum stays within 255.
                    dst[0] = static_cast<std::uint8_t>((src & 0xff) + dst[0] * keep / 255);
                    dst[1] = static_cast<std::uint8_t>(((src >> 8) & 0xff) + dst[1] * keep / 255);
                    dst[2] = static_cast<std::uint8_t>(((src >> 16) & 0xff) + dst[2] * keep / 255);
                }
            }
        }

        // The transport's own colour conversion: the stream is described as BT.709.
        auto bgra = transport::PixelBuffer::wrap(transport::PixelBuffer::Format::bgra, width, height,
                                                 {transport::PixelBuffer::Plane{pixels, stride}, {}, {}}, nullptr);
        auto frame = converter.convert(bgra, converted, outWidth, outHeight);
        // The next grab may read other rows only, so a cursor left in the shared image would stay
        // there as a ghost. This comes before the failure check, so the image is restored either
        // way.
        for (int row = 0; row < cursorArea.height; ++row) {
            std::memcpy(pixels + static_cast<std::ptrdiff_t>(cursorArea.y + row) * stride + 4 * cursorArea.x,
                        underCursor.data() + static_cast<std::ptrdiff_t>(row) * 4 * cursorArea.width,
                        static_cast<std::size_t>(4 * cursorArea.width));
        }
        if (frame.width() == 0) {
            fail(CaptureStopCode::fatal, "the picture cannot be converted");
            return;
        }

        CaptureSample sample;
        sample.imageBuffer = std::move(frame);
        sample.presentationTimeNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(grabTime.time_since_epoch()).count();
        sample.complete = true;
        // A frame made only for a pointer move has no damage time and goes out without a display
        // time.
        if (damageTime != 0) sample.displayTime = CaptureDisplayTime(damageTime);
        sample.callbackTime = callbackMs;
        damageTime = 0;
        dirty = false;
        wholeChanged = false;
        changed.clear();
        // A canvas stream waits for the shared clock's next tick; any other is paced from this
        // grab, its interval and how long the change was held.
        if (grabClock) allowance.earliest = nextCanvasTick();
        else allowance.grabbed(grabTime, interval, heldFor);
        joinedTick = false;
        changedAt = {};
        // Called last, when the state for the next frame is already reset. It runs on the capture
        // thread, so a slow handler delays the next grab.
        if (onSample_) onSample_(std::move(sample));
    }
}

// Uses a connection of its own that closes on return; the displays are plain values and outlive
// it.
std::optional<std::vector<CaptureDisplay>> X11ScreenCaptureBackend::shareableDisplays() {
    auto connection = X11Connection::open(displayName_);
    if (!connection) return std::nullopt;
    return X11MonitorDirectory::list(connection->display());
}

// Only builds the stream. The display is first contacted in start(), which is where failures are
// thrown.
std::unique_ptr<ScreenStream> X11ScreenCaptureBackend::makeStream(const CaptureDisplay& display,
                                                                  const ScreenStreamConfiguration& configuration,
                                                                  ScreenStream::SampleHandler onSample,
                                                                  ScreenStream::StopHandler onStop) {
    return std::make_unique<X11ScreenStream>(displayName_, display, configuration, std::move(onSample),
                                             std::move(onStop));
}

}  // namespace velto::host
