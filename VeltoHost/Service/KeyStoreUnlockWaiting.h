#pragma once

#include <boost/asio/awaitable.hpp>

namespace velto::host {

// Waits for a locked or absent key store to become readable, without ever prompting the user
// or starting a store that does not run.
class KeyStoreUnlockWaiting {
public:
    virtual ~KeyStoreUnlockWaiting() = default;
    // Completes once the store may be readable again (at once when it is), or when stopped;
    // the caller reads the store again to find out.
    virtual boost::asio::awaitable<void> untilUnlocked() = 0;
    // Completes once a store runs (at once when one does), or when stopped; the caller reads
    // the store again, which may then find it locked.
    virtual boost::asio::awaitable<void> untilServiceRuns() = 0;
    // Completes once the store has a default place for new items (at once when it has), or
    // when stopped; the caller tries again.
    virtual boost::asio::awaitable<void> untilDefaultCollection() = 0;
    // Ends every wait that runs now.
    virtual void stop() = 0;
};

}  // namespace velto::host
