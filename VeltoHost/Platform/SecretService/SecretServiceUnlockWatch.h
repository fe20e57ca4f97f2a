#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VeltoHost/Platform/DBus/DBusConnection.h"
#include "VeltoHost/Platform/DBus/GLibLoopThread.h"
#include "VeltoHost/Service/KeyStoreUnlockWaiting.h"

namespace velto::host {

// Watches the Secret Service on the session bus until the user's default keyring is unlocked
// (the desktop's login does it, or the user in the keyring's own application), until a Secret
// Service runs at all (a keyring daemon started later), or until it has a default collection
// (the user made or chose one). It only listens and reads the bus name's owner, the "default"
// alias and the collection's "Locked" property: it never asks for an unlock, never prompts,
// never makes a collection and never starts a Secret Service that is not running.
class SecretServiceUnlockWatch final : public KeyStoreUnlockWaiting,
                                       public std::enable_shared_from_this<SecretServiceUnlockWatch> {
public:
    // A slow look in case a Secret Service tells no one of its unlock.
    static constexpr auto recheckInterval = std::chrono::seconds(60);
    // A keyring may say nothing when a collection becomes the default one (an alias set), so
    // that wait looks more often: one local bus call.
    static constexpr auto defaultCollectionRecheckInterval = std::chrono::seconds(3);

    static std::shared_ptr<SecretServiceUnlockWatch> make(boost::asio::any_io_executor executor,
                                                          DBusBus bus = DBusBus::session());
    ~SecretServiceUnlockWatch() override;

    boost::asio::awaitable<void> untilUnlocked() override;
    boost::asio::awaitable<void> untilServiceRuns() override;
    boost::asio::awaitable<void> untilDefaultCollection() override;
    void stop() override;

    // Whether a Secret Service owns its name on the bus now.
    bool serviceRuns() const;

    // Whether the default collection is locked now; false without a Secret Service or without a
    // default collection (reading the store then fails for that reason, not for a lock).
    bool defaultCollectionLocked() const;

    // Whether the Secret Service names a default collection now; false without one running.
    bool hasDefaultCollection() const;

private:
    SecretServiceUnlockWatch(boost::asio::any_io_executor executor, DBusBus bus);
    void startWatching();
    enum class Want { unlock, service, defaultCollection };
    struct Waiter {
        Want want;
        std::weak_ptr<boost::asio::steady_timer> timer;
    };
    // Whether what the waiter wants holds now.
    bool holds(Want want) const;
    // The path the "default" alias names ("/" for none); none when the service did not answer.
    std::optional<std::string> defaultCollectionPath() const;
    // Completes once `want` holds, at the slow recheck, or when stopped.
    boost::asio::awaitable<void> until(Want want);
    // Loop thread: something about the keyrings changed.
    void changed();
    // Wakes the waiters whose wish `holds` says is met (all of them without one).
    void wakeWaiters(const std::function<bool(Want)>& met = {});

    boost::asio::any_io_executor executor_;
    DBusBus bus_;
    std::shared_ptr<DBusConnection> connection_;
    GLibLoopThread loop_;
    std::function<void()> onChange_ = [this] { changed(); };
    std::vector<unsigned> subscriptions_;  // loop thread only
    std::mutex mutex_;                     // guards waiters_ and watching_
    std::vector<Waiter> waiters_;
    bool watching_ = false;
};

}  // namespace velto::host
