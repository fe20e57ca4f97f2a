/*
 * Turns each account call into one HTTP exchange and its answer into a typed value. A public
 * method packs its arguments into a build closure and hands that to exchange together with a
 * reader; exchange then builds the request, awaits the transport, sorts the status and decodes the
 * body. Asio awaitables start lazily, so building, and whatever it throws, happens when the caller
 * awaits the result and not at the call itself. The closures own their arguments and the coroutine
 * owns a copy of the client, so concurrent calls share just the transport.
 */
#include "VeltoCore/Cloud/AccountClient.h"

#include <stdexcept>

#include "VeltoCore/Cloud/SignInRequestBody.h"
#include "VeltoCore/Crypto/Digests.h"
#include "VeltoCore/Support/Base64.h"
#include "VeltoCore/Support/URLComponents.h"

namespace velto {

namespace {

constexpr const char* bearerPrefix = "Bearer ";

// The account responses' fromJSON takes a second, defaulted coding path. A function pointer does
// not carry defaults, so this wrapper supplies the one-argument shape that exchange expects of a
// reader.
template <class T>
T readAs(const JSON& value) {
    return T::fromJSON(value);
}

// The one place where a read of a 2xx answer may fail; whatever the decoder said is dropped.
template <class T>
T decodeAnswer(const Bytes& body, const std::function<T(const JSON&)>& read) {
    try {
        // Parsing and reading share the try, so malformed JSON and valid JSON of the wrong shape
        // end as the same error. An AccountClientError thrown by the reader itself, as in
        // confirmedSignOut, matches neither handler and passes through.
        return read(parseJSON(ByteView(body)));
    } catch (const DecodingError&) {
        throw AccountClientError::decoding();
    } catch (const nlohmann::json::exception&) {
        throw AccountClientError::decoding();
    }
}

// Sign-out answers only matter for their confirmation; false is no sign-out.
SignOutResponse confirmedSignOut(const JSON& value) {
    auto response = SignOutResponse::fromJSON(value);
    if (!response.signedOut) throw AccountClientError::decoding();
    return response;
}

boost::asio::awaitable<void> awaitConfirmation(boost::asio::awaitable<SignOutResponse> confirmation) {
    // The value is dropped, but the await is still needed: it starts the exchange and lets its
    // errors reach the caller of signOut.
    co_await std::move(confirmation);
}

boost::asio::awaitable<std::vector<std::string>> serverURLs(boost::asio::awaitable<ICEConfiguration> configuration) {
    auto answer = co_await std::move(configuration);
    std::vector<std::string> urls;
    // Servers with the URLs [a, b] and [c] give [a, b, c]; duplicates stay, and a server without
    // URLs adds nothing.
    for (const auto& server : answer.iceServers) urls.insert(urls.end(), server.urls.begin(), server.urls.end());
    co_return urls;
}

}  // namespace

AccountClient::AccountClient(boost::urls::url baseURL, std::shared_ptr<HTTPTransport> transport)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)) {
    // Tests the member, because the parameter has been moved from and is null by now.
    if (!transport_) throw std::invalid_argument("AccountClient needs a transport");
}

HTTPRequest AccountClient::request(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& sessionToken,
                                   const std::optional<QueryItems>& query) const {
    // The base address is parsed anew for each request, so one that cannot be used shows up when a
    // call is awaited and not in the constructor.
    auto components = URLComponents::parse(baseURL_.buffer());
    if (!components) throw AccountClientError::transport("Invalid baseURL");
    auto joined = components->path();
    // A base path "/api/" and the path "/v1/ice" join as "/api/v1/ice", and a bare "/" gives
    // "/v1/ice". The paths passed in must begin with a slash, since none is added here.
    if (!joined.empty() && joined.back() == '/') joined.pop_back();
    joined += path;
    // Without an authority a path that begins with "//" would read as one: no address has it.
    if (!components->host() && joined.rfind("//", 0) == 0) {
        throw AccountClientError::transport("Invalid resolved URL");
    }
    components->setPath(joined);
    auto url = components->url();
    // An absent or empty list leaves the base address's own query in place. Otherwise that query
    // is removed first, so the two never mix, and append percent-encodes what a name or value may
    // not hold literally.
    if (query && !query->empty()) {
        url.remove_query();
        auto params = url.params();
        for (const auto& [name, value] : *query) params.append({name, value});
    }

    HTTPRequest request;
    request.url = std::move(url);
    request.method = method;
    request.timeout = HTTPRequest::defaultTimeout;
    if (sessionToken) request.headers.set("Authorization", bearerPrefix + *sessionToken);
    return request;
}

// The 401 test comes first, so the body of such an answer is never looked at. A 409 with {"error":
// "device_owned"} keeps that code, which isDeviceOwned compares; a 503 with an HTML page falls
// back to "http_503".
AccountClientError AccountClient::accountError(int status, ByteView body) {
    if (status == 401) return AccountClientError::unauthorized();
    auto envelope = ErrorEnvelope::decode(body);
    if (envelope && envelope->error) return AccountClientError::http(status, *envelope->error);
    return AccountClientError::http(status, "http_" + std::to_string(status));
}

// Everything is taken by value because a coroutine keeps its parameters in its frame: the public
// method has returned before this body starts, and a reference to one of its locals would dangle.
template <class T>
AccountClient::Awaitable<T> AccountClient::exchange(AccountClient self,
                                                    std::function<HTTPRequest(const AccountClient&)> build,
                                                    std::function<T(const JSON&)> read) {
    auto request = build(self);
    auto answer = co_await self.transport_->send(std::move(request));
    auto status = answer.response.statusCode;
    // A 3xx answer handed back by the transport is an error too: 304 becomes "http_304" when its
    // body yields no code.
    if (status < 200 || status > 299) throw accountError(status, answer.data);
    co_return decodeAnswer<T>(answer.data, read);
}

AccountClient::Awaitable<SignInResponse> AccountClient::signIn(std::string identityToken, std::string rawNonce,
                                                               std::optional<std::string> authorizationCode,
                                                               DeviceRegistration device,
                                                               std::shared_ptr<const DeviceSigner> signer) const {
    // The closure takes the client as an argument instead of capturing this, so it works on the
    // copy that exchange holds even if the original is gone.
    auto build = [identityToken = std::move(identityToken), rawNonce = std::move(rawNonce),
                  authorizationCode = std::move(authorizationCode), device = std::move(device),
                  signer = std::move(signer)](const AccountClient& client) {
        // Runs inside the coroutine, so a null signer surfaces at the await, as
        // std::invalid_argument and not as an AccountClientError.
        if (!signer) throw std::invalid_argument("sign-in needs the device signer");
        // The server checks this proof with the registered key: the signer hashes the digest
        // once more, as every device signature does.
        auto digest = sha256(bytesOf(identityToken));
        auto proof = base64Encode(signer->signature(digest));
        SignInRequestBody body{identityToken, rawNonce, authorizationCode, device, proof};
        auto request = client.request("POST", "/v1/signin", std::nullopt);
        request.headers.set("Content-Type", "application/json");
        request.body = writeJSONBytes(body.toJSON(), JSONStyle::sortedKeysEscapedSlash);
        return request;
    };
    return exchange<SignInResponse>(*this, std::move(build), readAs<SignInResponse>);
}

AccountClient::Awaitable<std::vector<RegisteredDevice>> AccountClient::devices(std::string sessionToken) const {
    auto build = [sessionToken = std::move(sessionToken)](const AccountClient& client) {
        return client.request("GET", "/v1/devices", sessionToken);
    };
    return exchange<std::vector<RegisteredDevice>>(
        *this, std::move(build), [](const JSON& value) { return DevicesResponse::fromJSON(value).devices; });
}

AccountClient::Awaitable<CloudAuthorizationResponse> AccountClient::authorization(
    std::string sessionToken, std::optional<DeviceID> peerDeviceID, std::optional<std::string> sessionID) const {
    auto build = [sessionToken = std::move(sessionToken), peerDeviceID = std::move(peerDeviceID),
                  sessionID = std::move(sessionID)](const AccountClient& client) {
        std::optional<QueryItems> query;
        if (peerDeviceID && sessionID) {
            query = QueryItems{{"peerDeviceID", peerDeviceID->rawValue()}, {"sessionID", *sessionID}};
        }
        // Built before the pair check, so an unusable base address is reported as transport even
        // when just one identifier was given. Both throws leave the build step, before exchange
        // reaches send.
        auto request = client.request("GET", "/v1/authorization", sessionToken, query);
        // One identifier without the other asks about nothing the server could answer.
        if (peerDeviceID.has_value() != sessionID.has_value()) throw AccountClientError::decoding();
        return request;
    };
    return exchange<CloudAuthorizationResponse>(*this, std::move(build), readAs<CloudAuthorizationResponse>);
}

AccountClient::Awaitable<AccountDeletionResponse> AccountClient::deleteAccount(std::string sessionToken) const {
    auto build = [sessionToken = std::move(sessionToken)](const AccountClient& client) {
        return client.request("DELETE", "/v1/account", sessionToken);
    };
    return exchange<AccountDeletionResponse>(*this, std::move(build), readAs<AccountDeletionResponse>);
}

AccountClient::Awaitable<DeviceRevocationResponse> AccountClient::revokeDevice(DeviceID deviceID,
                                                                               std::string sessionToken) const {
    auto build = [deviceID = std::move(deviceID), sessionToken = std::move(sessionToken)](const AccountClient& client) {
        return client.request("DELETE", "/v1/devices/" + deviceID.rawValue(), sessionToken);
    };
    return exchange<DeviceRevocationResponse>(*this, std::move(build), readAs<DeviceRevocationResponse>);
}

AccountClient::Awaitable<SessionRefreshResponse> AccountClient::refreshSession(std::string sessionToken) const {
    auto build = [sessionToken = std::move(sessionToken)](const AccountClient& client) {
        return client.request("POST", "/v1/session/refresh", sessionToken);
    };
    return exchange<SessionRefreshResponse>(*this, std::move(build), readAs<SessionRefreshResponse>);
}

AccountClient::Awaitable<void> AccountClient::signOut(std::string sessionToken) const {
    auto build = [sessionToken = std::move(sessionToken)](const AccountClient& client) {
        return client.request("POST", "/v1/signout", sessionToken);
    };
    // With confirmedSignOut as the reader, a 200 answer holding {"signedOut": false} fails as
    // decoding, so a normal return means the server confirmed the sign-out.
    auto confirmation = exchange<SignOutResponse>(*this, std::move(build), confirmedSignOut);
    return awaitConfirmation(std::move(confirmation));
}

AccountClient::Awaitable<ICEConfiguration> AccountClient::iceConfiguration(std::string sessionToken,
                                                                           bool relay) const {
    auto build = [sessionToken = std::move(sessionToken), relay](const AccountClient& client) {
        std::optional<QueryItems> query;
        // Without relay the optional stays empty, and a query carried by the base address
        // survives; with relay that query is replaced.
        if (relay) query = QueryItems{{"relay", "1"}};
        return client.request("GET", "/v1/ice", sessionToken, query);
    };
    return exchange<ICEConfiguration>(*this, std::move(build), readAs<ICEConfiguration>);
}

AccountClient::Awaitable<std::vector<std::string>> AccountClient::iceServers(std::string sessionToken) const {
    // Only creates the awaitable; the request goes out once the caller awaits the result and
    // serverURLs in turn awaits this one.
    auto configuration = iceConfiguration(std::move(sessionToken), false);
    return serverURLs(std::move(configuration));
}

}  // namespace velto
