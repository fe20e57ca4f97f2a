#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "VeltoCore/Clipboard/ClipboardBackend.h"
#include "VeltoCore/Clipboard/ExplicitClipboardAdapter.h"
#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoHost/Clipboard/HostClipboardConsent.h"

namespace velto::host {

// A session's clipboard endpoint on the host, over the desktop's clipboard. One per session,
// made on first use; every call runs on the main (GUI) thread. Each step answers the message
// to send back, if any. Thrown endpoint errors are dropped here: the client gets no answer.
class HostClipboardAdapter {
public:
    // Whether the session was emergency-stopped; read under the inbox's own lock.
    using StopCheck = std::function<bool()>;

    explicit HostClipboardAdapter(std::shared_ptr<ClipboardBackend> backend);

    // The host user's push; the consent is not asked (it is the user's own action).
    std::optional<ClipboardMessage> push(bool authorized, std::int64_t maximumBytes, const StopCheck& emergencyStopped);

    // The client's content, clear or permissionDenied: permissionDenied back when the consent
    // is off or the endpoint declined it, nothing when it was applied or failed.
    std::optional<ClipboardMessage> applyReceived(const ClipboardMessage& message, const HostClipboardConsent& consent,
                                                  const StopCheck& emergencyStopped, bool authorized,
                                                  std::int64_t maximumBytes, double now);

    // The client's request: the response, or requestDenied; nothing when the endpoint failed.
    std::optional<ClipboardMessage> answer(const ClipboardMessage::Request& request,
                                           const HostClipboardConsent& consent, const StopCheck& emergencyStopped,
                                           bool authorized, std::int64_t maximumBytes, double now);

    ExplicitClipboardAdapter& endpoint() { return endpoint_; }

private:
    class ConsentGate;

    std::shared_ptr<ConsentGate> gate_;
    ExplicitClipboardAdapter endpoint_;
};

}  // namespace velto::host
