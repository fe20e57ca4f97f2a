#pragma once

#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velto::host {

// The host service's clipboard actions over its live sessions, on the main thread. A session
// is anything with `sendClipboard()` (an awaitable that does nothing unless the session may use
// the clipboard) and `clipboardConsent()`.

// The menu action "Send Clipboard to Paired Device": one session after the other; a session
// that fails does not keep the others from getting it.
template <class Session>
boost::asio::awaitable<void> sendClipboardToSessions(std::vector<std::shared_ptr<Session>> sessions) {
    for (const auto& session : sessions) {
        try {
            co_await session->sendClipboard();
        } catch (const std::exception&) {
        }
    }
}

// The toggle "Allow Clipboard Exchange with Paired Device", copied into every live session.
template <class Session>
void setClipboardReceiveEnabled(const std::vector<std::shared_ptr<Session>>& sessions, bool enabled) {
    for (const auto& session : sessions) session->clipboardConsent()->setEnabled(enabled);
}

}  // namespace velto::host
