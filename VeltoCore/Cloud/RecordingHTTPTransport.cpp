/*
 * Answers requests from a table keyed by URL path and records each one, with a single mutex
 * guarding both the table and the record. send does its work in answer, which never suspends, so
 * the lock is not held across a suspension.
 */
#include "VeltoCore/Cloud/RecordingHTTPTransport.h"

#include <utility>

#include "VeltoCore/Cloud/AccountClientError.h"

namespace velto {

void RecordingHTTPTransport::respond(const std::string& to, int status, Bytes data) {
    std::lock_guard guard(lock_);
    responses_.insert_or_assign(to, Registered{std::move(data), status});
}

void RecordingHTTPTransport::respond(const std::string& to, int status, std::string_view json) {
    // Takes no lock itself: the overload it calls does, and std::mutex is not recursive.
    respond(to, status, bytesOf(json));
}

std::vector<HTTPRequest> RecordingHTTPTransport::requests() const {
    std::lock_guard guard(lock_);
    return recordedRequests_;
}

HTTPAnswer RecordingHTTPTransport::answer(HTTPRequest request) {
    std::lock_guard guard(lock_);
    // Recorded before the lookup, so a request that ends in the throw is kept. It is a copy
    // because the URL is moved out below.
    recordedRequests_.push_back(request);
    // A request without a URL looks up the empty path.
    auto path = request.url ? std::string(request.url->path()) : std::string();
    auto found = responses_.find(path);
    if (found == responses_.end()) {
        throw AccountClientError::transport("No mocked response configured for path: " + path);
    }
    HTTPResponse response;
    response.statusCode = found->second.status;
    response.headers.set("Content-Type", "application/json");
    response.url = request.url ? std::move(*request.url) : boost::urls::url(loopbackURL);
    // The body is copied, so one registration can answer repeatedly.
    return HTTPAnswer{found->second.data, std::move(response)};
}

boost::asio::awaitable<HTTPAnswer> RecordingHTTPTransport::send(HTTPRequest request) {
    co_return answer(std::move(request));
}

}  // namespace velto
