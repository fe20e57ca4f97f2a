#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "VeltoCore/Protocol/ClipboardMessage.h"
#include "VeltoCore/Support/BootClock.h"
#include "VeltoCore/Support/Bytes.h"
#include "VeltoHost/Clipboard/HostClipboardAdapter.h"
#include "VeltoHost/Clipboard/HostClipboardConsent.h"

namespace velto::host {

// A session's side of the "clipboard" channel: the host user's push, the client's requests and
// the content it pushes, gated by the session's consent. Its calls run on the session's
// executor and hop to the main thread for every clipboard step. Nothing here ends the session
// or logs: what cannot be read, applied or sent is dropped. The owner keeps it alive while a
// call runs.
class SessionClipboardExchange {
public:
    // What the exchange needs of its session. All but `emergencyStopped` are called on the
    // session's executor; `emergencyStopped` (the inbox's flag) may be called from any thread.
    struct Session {
        // Connected at tier full or desktopOnly, not finished, not emergency-stopped, and the
        // clipboard capability negotiated.
        std::function<bool()> clipboardAvailable;
        std::function<bool()> emergencyStopped;
        std::function<std::int64_t()> maxClipboardBytes;
        // Sends one message on "clipboard"; throws when it cannot.
        std::function<boost::asio::awaitable<void>(Bytes)> send;
    };
    using AdapterFactory = std::function<std::shared_ptr<HostClipboardAdapter>()>;

    // `clock` is the uptime the endpoint's request rules count in; the system's when absent.
    SessionClipboardExchange(boost::asio::any_io_executor mainExecutor, std::shared_ptr<HostClipboardConsent> consent,
                             Session session, AdapterFactory makeAdapter,
                             std::shared_ptr<const UptimeClockSource> clock = nullptr);

    const std::shared_ptr<HostClipboardConsent>& clipboardConsent() const { return consent_; }

    // Pushes the desktop's clipboard to the client (the host user's action).
    boost::asio::awaitable<void> sendClipboard();
    // The session's one adapter, made on first use.
    boost::asio::awaitable<std::shared_ptr<HostClipboardAdapter>> clipboardAdapter();
    // One message received on "clipboard".
    boost::asio::awaitable<void> handleClipboardMessage(Bytes message);
    boost::asio::awaitable<void> answerClipboardRequest(ClipboardMessage::Request request);
    // At the session's end: lets go of the adapter; a step still on the main thread keeps its own.
    void releaseAdapter() { adapter_.reset(); }

private:
    boost::asio::awaitable<void> apply(ClipboardMessage message);
    // Runs one clipboard step on the main thread and sends its answer while the clipboard is
    // still available to the session.
    boost::asio::awaitable<void> stepOnMainThenSend(std::function<std::optional<ClipboardMessage>()> step);
    double now() const;

    boost::asio::any_io_executor main_;
    std::shared_ptr<HostClipboardConsent> consent_;
    Session session_;
    AdapterFactory makeAdapter_;
    std::shared_ptr<const UptimeClockSource> clock_;
    std::shared_ptr<HostClipboardAdapter> adapter_;
};

}  // namespace velto::host
