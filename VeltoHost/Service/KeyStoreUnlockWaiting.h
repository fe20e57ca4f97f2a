#pragma once

#include <boost/asio/awaitable.hpp>

namespace velto::host {

// Waits for a locked key store to become readable, without ever prompting the user.
class KeyStoreUnlockWaiting {
public:
    virtual ~KeyStoreUnlockWaiting() = default;
    // Completes once the store may be readable again (at once when it is), or when stopped;
    // the caller reads the store again to find out.
    virtual boost::asio::awaitable<void> untilUnlocked() = 0;
    // Ends every wait that runs now.
    virtual void stop() = 0;
};

}  // namespace velto::host
