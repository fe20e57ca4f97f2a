#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace velto::host {

// The way a sign-in's callback address travels from the browser to the running host: the
// browser starts this program in its hand-off mode, which passes the address over a Unix
// socket in the user's runtime folder to the host that waits for it. Only a peer of the host's
// own user id is heard, and the hand-off passes the address only to a host of its own user id.
// The address is a secret of the sign-in: it is never logged or written anywhere.
//
// One line each way: the address and "\n"; then "ok\n" when the host took it, "refused\n"
// when not.
struct SignInCallbackSocket {
    // The hand-off mode's option: `morrowglint-host --sign-in-callback <address>`.
    static constexpr const char* handOffOption = "--sign-in-callback";
    static constexpr const char* folderName = "morrowglint-host";
    static constexpr const char* socketName = "sign-in.sock";
    // An identity token is a few kilobytes; nothing longer is read.
    static constexpr std::size_t maxAddressBytes = 64 * 1024;

    // "$XDG_RUNTIME_DIR/morrowglint-host"; none without a runtime folder.
    static std::optional<std::filesystem::path> defaultFolder();
};

// The host's end: listens while a sign-in waits for its callback. Main thread only.
class SignInCallbackListener {
public:
    using Executor = boost::asio::any_io_executor;
    // Gets the one address of a peer of this user; false when it is not wanted (the peer then
    // hears "refused").
    using Delivery = std::function<bool(std::string callbackURL)>;

    // Makes `folder` (0700, this user's; an existing one must be a folder of this user and loses
    // any group or other access), and listens on its socket. Throws std::runtime_error when
    // the folder is not safe, another host already listens there, or the socket cannot be made.
    static std::unique_ptr<SignInCallbackListener> open(Executor executor, const std::filesystem::path& folder,
                                                        Delivery deliver);
    ~SignInCallbackListener();
    SignInCallbackListener(const SignInCallbackListener&) = delete;
    SignInCallbackListener& operator=(const SignInCallbackListener&) = delete;

    // Stops listening and removes the socket; connections being read are answered "refused".
    void close();

private:
    struct State;
    using Socket = boost::asio::local::stream_protocol::socket;

    explicit SignInCallbackListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<State> state);
    // Hears one peer: its user id first, then its one line.
    static boost::asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Socket> socket);

    std::shared_ptr<State> state_;
};

// The hand-off mode: passes `callbackURL` to the host listening in `folder`. Returns the
// process's exit status (0 when the host took it); says what went wrong on `errors`, never
// with the address.
int handOffSignInCallback(std::string_view callbackURL, const std::optional<std::filesystem::path>& folder,
                          std::ostream& errors);

}  // namespace velto::host
