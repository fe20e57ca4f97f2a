#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Cloud/HTTPTransport.h"

namespace velto {

// An in-memory HTTPTransport: answers from responses registered by URL path and keeps every
// request it was given. Shared by reference; usable from any thread or task at once.
class RecordingHTTPTransport final : public HTTPTransport {
public:
    // Answers to a request without a URL carry this address.
    static constexpr std::string_view loopbackURL = "http://127.0.0.1:8080";

    RecordingHTTPTransport() = default;

    // Registers the answer for `path`; a later registration for the same path replaces it.
    void respond(const std::string& to, int status, Bytes data);
    // The same with the UTF-8 bytes of a JSON text.
    void respond(const std::string& to, int status, std::string_view json);
    // Every request given to `send`, answered or not, in arrival order.
    std::vector<HTTPRequest> requests() const;

    // Never waits. Throws AccountClientError::transport when no answer is registered for the
    // request's path (host, query and fragment play no part); the request is recorded anyway.
    boost::asio::awaitable<HTTPAnswer> send(HTTPRequest request) override;

private:
    struct Registered {
        Bytes data;
        int status;
    };

    HTTPAnswer answer(HTTPRequest request);

    mutable std::mutex lock_;
    std::map<std::string, Registered> responses_;
    std::vector<HTTPRequest> recordedRequests_;
};

}  // namespace velto
