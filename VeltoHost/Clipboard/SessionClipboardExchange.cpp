/*
 * Carries clipboard messages between the session's channel and the adapter. Each entry point
 * gathers the session's limits on the session's executor, packs them with the adapter into a step,
 * and gives it to stepOnMainThenSend(), which runs the step on the main thread and sends back its
 * answer, if there is one. Availability is checked again after the hop, because the session can
 * change while the step runs. Standard exceptions from decoding, the step or the send end the call
 * quietly.
 */
#include "VeltoHost/Clipboard/SessionClipboardExchange.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "VeltoCore/Support/StrandCall.h"

namespace velto::host {

namespace asio = boost::asio;

SessionClipboardExchange::SessionClipboardExchange(asio::any_io_executor mainExecutor,
                                                   std::shared_ptr<HostClipboardConsent> consent, Session session,
                                                   AdapterFactory makeAdapter,
                                                   std::shared_ptr<const UptimeClockSource> clock)
    : main_(std::move(mainExecutor)),
      consent_(std::move(consent)),
      session_(std::move(session)),
      makeAdapter_(std::move(makeAdapter)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClockSource<std::chrono::steady_clock>>()) {}

// Seconds as a double on the clock's own scale, so a reading of 1500 ms becomes 1.5; the values
// are good for measuring intervals, not for telling the time of day.
double SessionClipboardExchange::now() const {
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

asio::awaitable<std::shared_ptr<HostClipboardAdapter>> SessionClipboardExchange::clipboardAdapter() {
    // Made right here, before any suspension, so calls that interleave share the one adapter;
    // making it touches no clipboard.
    if (!adapter_) adapter_ = makeAdapter_();
    co_return adapter_;
}

asio::awaitable<void> SessionClipboardExchange::stepOnMainThenSend(
    std::function<std::optional<ClipboardMessage>()> step) {
    // Named, not temporaries: GCC 12 destroys some temporaries of a co_await expression twice.
    auto onMain = [step = std::move(step)]() -> asio::awaitable<std::optional<ClipboardMessage>> { co_return step(); };
    std::optional<ClipboardMessage> reply;
    try {
        auto stepping = callOn(main_, std::move(onMain));
        reply = co_await std::move(stepping);
    } catch (const std::exception&) {
        // A step that threw has no answer to send, so the call ends here.
        co_return;
    }
    // The session may have finished or been stopped while the main thread worked.
    if (!reply || !session_.clipboardAvailable()) co_return;
    try {
        // Encoding sits inside the try as well, so a reply that cannot be encoded is dropped like
        // one that cannot be sent.
        Bytes encoded = reply->encoded();
        co_await session_.send(std::move(encoded));
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> SessionClipboardExchange::sendClipboard() {
    if (!session_.clipboardAvailable()) co_return;
    auto adapter = co_await clipboardAdapter();
    // Asked again after the await and fixed here, because this session callback may not be called
    // from the main thread. The step takes a copy of emergencyStopped instead, which may be, and
    // so still notices a stop that comes after this line.
    bool authorized = session_.clipboardAvailable();
    auto maximumBytes = session_.maxClipboardBytes();
    std::function<std::optional<ClipboardMessage>()> step = [adapter, authorized, maximumBytes,
                                                             stopped = session_.emergencyStopped] {
        return adapter->push(authorized, maximumBytes, stopped);
    };
    co_await stepOnMainThenSend(std::move(step));
}

asio::awaitable<void> SessionClipboardExchange::handleClipboardMessage(Bytes bytes) {
    if (!session_.clipboardAvailable()) co_return;
    std::optional<ClipboardMessage> message;
    try {
        message = ClipboardMessage::decode(bytes);
    } catch (const std::exception&) {
        // Undecodable bytes get no answer, and the channel goes on with the next message.
        co_return;
    }
    if (const auto* request = message->get<ClipboardMessage::Request>()) {
        co_await answerClipboardRequest(*request);
        co_return;
    }
    // Replies to requests, which the host never makes.
    if (message->get<ClipboardMessage::Response>() || message->get<ClipboardMessage::ResponseClear>() ||
        message->get<ClipboardMessage::RequestDenied>())
        co_return;
    // What remains is content, a clear or a refusal from the client, and all of these go through
    // the endpoint under the consent.
    co_await apply(std::move(*message));
}

asio::awaitable<void> SessionClipboardExchange::apply(ClipboardMessage message) {
    auto adapter = co_await clipboardAdapter();
    auto maximumBytes = session_.maxClipboardBytes();
    bool authorized = session_.clipboardAvailable();
    // The step owns the message and shares the adapter and consent, so releaseAdapter() can run
    // meanwhile without pulling them away. It still uses this object for the clock.
    std::function<std::optional<ClipboardMessage>()> step = [this, adapter, message = std::move(message),
                                                             consent = consent_, authorized, maximumBytes,
                                                             stopped = session_.emergencyStopped] {
        // The time is read when the step runs, so a wait for a busy main thread is included in it.
        return adapter->applyReceived(message, *consent, stopped, authorized, maximumBytes, now());
    };
    co_await stepOnMainThenSend(std::move(step));
}

asio::awaitable<void> SessionClipboardExchange::answerClipboardRequest(ClipboardMessage::Request request) {
    auto adapter = co_await clipboardAdapter();
    auto maximumBytes = session_.maxClipboardBytes();
    bool authorized = session_.clipboardAvailable();
    // Unlike a push, this step takes the consent along, since the client rather than the host user
    // asked for the clipboard.
    std::function<std::optional<ClipboardMessage>()> step = [this, adapter, request, consent = consent_, authorized,
                                                             maximumBytes, stopped = session_.emergencyStopped] {
        return adapter->answer(request, *consent, stopped, authorized, maximumBytes, now());
    };
    co_await stepOnMainThenSend(std::move(step));
}

}  // namespace velto::host
