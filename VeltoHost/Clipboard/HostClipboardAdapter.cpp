/*
 * Runs a session's clipboard steps against the endpoint, with a gate placed between the endpoint
 * and the real clipboard. Received content and requests start by reading the consent, and the same
 * reading is checked again at the point where it matters: just before the write for content, after
 * the read for a reply. A push looks at the emergency stop alone. The gate's check and flag are
 * set up per received message, so these calls must not overlap.
 */
#include "VeltoHost/Clipboard/HostClipboardAdapter.h"

#include <utility>

#include "VeltoCore/Files/FileTransferError.h"

namespace velto::host {

// Stands between the endpoint and the clipboard, so that a received content is written only
// while the consent it was admitted under still holds.
class HostClipboardAdapter::ConsentGate final : public ClipboardBackend {
public:
    explicit ConsentGate(std::shared_ptr<ClipboardBackend> backend) : backend_(std::move(backend)) {}

    ClipboardSnapshot read() override { return backend_->read(); }

    // With no check installed the write passes straight through; with one, a refusal is recorded
    // so that applyReceived() can tell it from a clipboard that failed.
    bool write(const ClipboardSnapshot& snapshot) override {
        if (allowsWrite && !allowsWrite()) {
            refusedWrite = true;
            return false;
        }
        return backend_->write(snapshot);
    }

    std::function<bool()> allowsWrite;
    bool refusedWrite = false;

private:
    std::shared_ptr<ClipboardBackend> backend_;
};

HostClipboardAdapter::HostClipboardAdapter(std::shared_ptr<ClipboardBackend> backend)
    : gate_(std::make_shared<ConsentGate>(std::move(backend))), endpoint_(gate_) {}

std::optional<ClipboardMessage> HostClipboardAdapter::push(bool authorized, std::int64_t maximumBytes,
                                                           const StopCheck& emergencyStopped) {
    if (emergencyStopped()) return std::nullopt;
    try {
        return endpoint_.outgoing(authorized, maximumBytes);
    } catch (const FileTransferError&) {
        return std::nullopt;
    }
}

std::optional<ClipboardMessage> HostClipboardAdapter::applyReceived(const ClipboardMessage& message,
                                                                    const HostClipboardConsent& consent,
                                                                    const StopCheck& emergencyStopped,
                                                                    bool authorized, std::int64_t maximumBytes,
                                                                    double now) {
    const ClipboardMessage permissionDenied = ClipboardMessage::PermissionDenied{};
    auto reading = consent.read();
    // Denied before the endpoint sees the message, so a switched-off consent leaves the endpoint's
    // state as it was.
    if (!reading.enabled || emergencyStopped()) return permissionDenied;

    // Captures locals by reference, so it must not outlive this call. Switching the consent off
    // and on again during the step also fails it, because the epoch has moved by two.
    gate_->allowsWrite = [&] { return consent.stillGrants(reading) && !emergencyStopped(); };
    gate_->refusedWrite = false;
    // Clears the check on every way out, including an exception that the catch below does not
    // handle.
    struct Reset {
        ConsentGate& gate;
        ~Reset() { gate.allowsWrite = nullptr; }
    } reset{*gate_};

    try {
        if (endpoint_.apply(message, authorized, maximumBytes, now)) return std::nullopt;
        // The endpoint returned false without throwing, which is reported to the client as a
        // refusal.
        return permissionDenied;
    } catch (const FileTransferError&) {
        // The consent went away before the write: that is a refusal, not a failure.
        if (gate_->refusedWrite) return permissionDenied;
        return std::nullopt;
    }
}

std::optional<ClipboardMessage> HostClipboardAdapter::answer(const ClipboardMessage::Request& request,
                                                             const HostClipboardConsent& consent,
                                                             const StopCheck& emergencyStopped, bool authorized,
                                                             std::int64_t maximumBytes, double now) {
    // Carries the request's ID so that the client can match the refusal to what it asked.
    const ClipboardMessage denied = ClipboardMessage::RequestDenied{request.requestID};
    auto reading = consent.read();
    if (!reading.enabled || emergencyStopped()) return denied;

    std::optional<ClipboardMessage> reply;
    try {
        reply = endpoint_.responseForRequest(request, authorized, maximumBytes, now);
    } catch (const FileTransferError&) {
        return std::nullopt;
    }
    // The read may have taken long; what it found goes out only under the same consent.
    if (!consent.stillGrants(reading) || emergencyStopped()) return denied;
    // An endpoint that gives no reply still yields an answer, so the client is not left waiting.
    return reply ? reply : denied;
}

}  // namespace velto::host
