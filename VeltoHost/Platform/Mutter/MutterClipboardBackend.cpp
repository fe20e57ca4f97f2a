#include "VeltoHost/Platform/Mutter/MutterClipboardBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Support/Log.h"
#include "VeltoHost/Platform/Mutter/MutterRemoteDesktopSession.h"

namespace velto::host::mutter {

namespace {

using Clock = std::chrono::steady_clock;

const Log& clipboardLog() {
    static const Log instance(logsubsystem::host, "clipboard");
    return instance;
}

constexpr const char* textTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
constexpr const char* pngType = "image/png";
constexpr const char* rtfType = "text/rtf";

std::vector<std::string> typesFor(ClipboardType type) {
    switch (type) {
    case ClipboardType::text: return {std::begin(textTypes), std::end(textTypes)};
    case ClipboardType::imagePng: return {pngType};
    case ClipboardType::rtf: return {rtfType};
    }
    return {};
}

int remainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Reads until end of file, `limit` bytes or the deadline; none on a failure or a stall.
std::optional<Bytes> readAll(int fd, std::size_t limit) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + MutterClipboardBackend::timeout;
    Bytes data;
    std::uint8_t chunk[16384];
    while (data.size() < limit) {
        pollfd ready{fd, POLLIN, 0};
        int polled = poll(&ready, 1, remainingMilliseconds(deadline));
        if (polled == 0) return std::nullopt;
        if (polled < 0 && errno != EINTR) return std::nullopt;
        ssize_t count = ::read(fd, chunk, std::min(sizeof chunk, limit - data.size()));
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        data.insert(data.end(), chunk, chunk + count);
    }
    return data;
}

bool writeAll(int fd, const Bytes& data) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + MutterClipboardBackend::timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        pollfd ready{fd, POLLOUT, 0};
        int polled = poll(&ready, 1, remainingMilliseconds(deadline));
        if (polled == 0) return false;
        if (polled < 0 && errno != EINTR) return false;
        ssize_t count = ::write(fd, data.data() + done, data.size() - done);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

// What the session's signal thread and the callers share.
struct MutterClipboardBackend::Shared {
    std::unique_ptr<MutterRemoteDesktopSession> session;

    std::mutex mutex;
    bool ownedHere = false;
    std::optional<std::vector<std::string>> offered;  // none until mutter said who owns it
    // What this session offers: a content, or emptiness (offered as text of no bytes: mutter
    // takes no offer without a type).
    std::optional<ClipboardSnapshot> held;

    void ownerChanged(bool owned, std::vector<std::string> types) {
        std::lock_guard lock(mutex);
        ownedHere = owned;
        offered = std::move(types);
        if (!owned) held.reset();
    }

    // Signal thread: a reader wants what this session offers.
    void transfer(const std::string& mimeType, std::uint32_t serial) {
        std::optional<Bytes> data;
        {
            std::lock_guard lock(mutex);
            const auto* content = held ? held->get<ClipboardSnapshot::Content>() : nullptr;
            auto types = typesFor(content ? content->type : ClipboardType::text);
            if (held && std::find(types.begin(), types.end(), mimeType) != types.end()) {
                data = content ? content->data : Bytes{};
            }
        }
        int fd = session->selectionWrite(serial);
        bool written = fd >= 0 && data && writeAll(fd, *data);
        if (fd >= 0) close(fd);
        session->selectionWriteDone(serial, written);
    }
};

MutterClipboardBackend::MutterClipboardBackend(DBusBus bus) : bus_(std::move(bus)) {}

MutterClipboardBackend::~MutterClipboardBackend() {
    std::lock_guard lock(mutex_);
    shared_.reset();
}

bool MutterClipboardBackend::connect() {
    if (shared_ && shared_->session && !shared_->session->isClosed()) return true;
    auto shared = std::make_shared<Shared>();
    MutterRemoteDesktopSession::Options options;
    options.clipboard = true;
    std::weak_ptr<Shared> weak = shared;
    options.onSelectionOwnerChanged = [weak](bool owned, std::vector<std::string> types) {
        if (auto shared = weak.lock()) shared->ownerChanged(owned, std::move(types));
    };
    options.onSelectionTransfer = [weak](const std::string& mimeType, std::uint32_t serial) {
        if (auto shared = weak.lock()) shared->transfer(mimeType, serial);
    };
    std::string error;
    auto session = MutterRemoteDesktopSession::open(bus_, std::move(options), &error);
    if (!session) {
        clipboardLog().error("the clipboard is unavailable: " + error);
        return false;
    }
    shared->session = std::move(session);
    shared_ = std::move(shared);
    return true;
}

ClipboardSnapshot MutterClipboardBackend::read() {
    std::lock_guard guard(mutex_);
    if (!connect()) return ClipboardSnapshot::Unsupported{};
    std::optional<std::vector<std::string>> offered;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ownedHere && shared_->held) return *shared_->held;
        offered = shared_->offered;
    }
    if (offered && offered->empty()) return ClipboardSnapshot::Empty{};

    auto offers = [&](const char* type) {
        return !offered || std::find(offered->begin(), offered->end(), type) != offered->end();
    };
    struct Choice {
        const char* mimeType;
        ClipboardType type;
    };
    std::vector<Choice> choices;
    for (const char* type : textTypes) choices.push_back({type, ClipboardType::text});
    choices.push_back({pngType, ClipboardType::imagePng});
    choices.push_back({rtfType, ClipboardType::rtf});
    for (const auto& choice : choices) {
        if (!offers(choice.mimeType)) continue;
        std::string error;
        int fd = shared_->session->selectionRead(choice.mimeType, &error);
        if (fd < 0) {
            // Without word from mutter on what is offered, a refusal just means "not this type".
            if (offered) clipboardLog().notice("the clipboard could not be read: " + error);
            continue;
        }
        auto data = readAll(fd, ClipboardMessage::maxBytes + 1);
        close(fd);
        if (!data) {
            clipboardLog().notice("the clipboard's owner did not hand over its content in time");
            return ClipboardSnapshot::Unsupported{};
        }
        return ClipboardSnapshot::Content{choice.type, std::move(*data)};
    }
    return offered ? ClipboardSnapshot(ClipboardSnapshot::Unsupported{}) : ClipboardSnapshot(ClipboardSnapshot::Empty{});
}

bool MutterClipboardBackend::write(const ClipboardSnapshot& snapshot) {
    std::lock_guard guard(mutex_);
    if (snapshot.get<ClipboardSnapshot::Unsupported>() || !connect()) return false;
    const auto* content = snapshot.get<ClipboardSnapshot::Content>();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->held = snapshot;
    }
    bool offered = shared_->session->setSelection(typesFor(content ? content->type : ClipboardType::text));
    if (!offered) {
        std::lock_guard lock(shared_->mutex);
        shared_->held.reset();
        return false;
    }
    // Whether this session owns the selection is mutter's word (SelectionOwnerChanged): until
    // it says so, reads go through mutter like anyone else's.
    return true;
}

}  // namespace velto::host::mutter
