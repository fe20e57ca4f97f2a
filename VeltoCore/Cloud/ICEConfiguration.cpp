/*
 * Reads and writes the list of ICE servers with its lifetime, and works out from that lifetime
 * when a session must renew. Incoming bytes go through decode to fromJSON, which reads each server
 * in turn. admissionProblem rests on renewalDelay, so admission and renewal follow one rule. The
 * stream operators print the same values with the secrets replaced.
 */
#include "VeltoCore/Cloud/ICEConfiguration.h"

#include <algorithm>

#include "VeltoCore/Support/JSONArray.h"
#include "VeltoCore/Support/PeerText.h"

namespace velto {

OrderedJSON ICEServer::toJSON() const {
    OrderedJSON object{{"urls", urls}};
    // An absent member is left out rather than written as null, so absent and empty stay distinct.
    if (username) object["username"] = *username;
    if (credential) object["credential"] = *credential;
    return object;
}

ICEServer ICEServer::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    ICEServer server;
    server.urls = json::readArray<std::string>(reader, "urls", json::asString);
    server.username = reader.optionalString("username");
    server.credential = reader.optionalString("credential");
    return server;
}

OrderedJSON ICEConfiguration::toJSON() const {
    OrderedJSON servers = OrderedJSON::array();
    for (const auto& server : iceServers) servers.push_back(server.toJSON());
    OrderedJSON object{{"iceServers", std::move(servers)}};
    if (ttlSeconds) object["ttlSeconds"] = *ttlSeconds;
    if (expiresAt) object["expiresAt"] = rfc3339DateString(*expiresAt);
    if (renewAfterSeconds) object["renewAfterSeconds"] = *renewAfterSeconds;
    return object;
}

ICEConfiguration ICEConfiguration::fromJSON(const JSON& value, const std::vector<std::string>& codingPath) {
    JSONObjectReader reader(value, codingPath);
    ICEConfiguration configuration;
    configuration.iceServers = json::readArray<ICEServer>(reader, "iceServers", ICEServer::fromJSON);
    configuration.ttlSeconds = reader.optionalInt64("ttlSeconds");
    // The date has its own decoder, so the raw value is fetched and its path passed along for the
    // error.
    if (const JSON* expires = reader.optionalValue("expiresAt")) {
        configuration.expiresAt = rfc3339DateFromJSON(*expires, reader.pathTo("expiresAt"));
    }
    configuration.renewAfterSeconds = reader.optionalInt64("renewAfterSeconds");
    return configuration;
}

ICEConfiguration ICEConfiguration::decode(ByteView data) {
    // Holds the keys of both levels, the configuration's and each server's, because a single parse
    // reads both. Built once, on the first call.
    static const JSONMemberNames names{
        {"iceServers", "urls", "username", "credential", "ttlSeconds", "expiresAt", "renewAfterSeconds"}};
    return fromJSON(parseJSON(data, &names));
}

std::optional<std::chrono::nanoseconds> ICEConfiguration::renewalDelay(SystemTime now) const {
    using namespace std::chrono;
    // Without an expiry there is no delay, even when renewAfterSeconds is given.
    if (!expiresAt) return std::nullopt;
    const auto untilExpiry = duration_cast<nanoseconds>(*expiresAt - now);
    // Whole seconds beyond what the clock holds are clamped rather than overflowing.
    constexpr std::int64_t maxSeconds = std::int64_t(9'000'000'000);
    // The limit of 9,000,000,000 s is 9.0e18 ns, just under the 64-bit maximum of about 9.22e18,
    // so the later conversion to nanoseconds fits. Negative values pass through and count as
    // already due.
    const auto renewAfter = renewAfterSeconds ? seconds(std::clamp(*renewAfterSeconds, -maxSeconds, maxSeconds))
                                              : seconds(defaultRenewAfter);
    // An expiry 600 s away with no renewal time gives 240 s; with a renewal time of 900 s it gives
    // 600 s.
    return std::min(untilExpiry, duration_cast<nanoseconds>(renewAfter));
}

std::optional<std::string> ICEConfiguration::admissionProblem(SystemTime now) const {
    auto delay = renewalDelay(now);
    // A delay of exactly zero is refused too. No delay at all is accepted, since nothing will ever
    // be due.
    if (delay && delay->count() <= 0) return "ICE configuration is already due for renewal";
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const ICEServer& server) {
    out << "ICEServer(urls: [";
    // URLs come from outside, so only an excerpt of each is printed.
    for (std::size_t i = 0; i < server.urls.size(); ++i) out << (i ? ", " : "") << peerTextExcerpt(server.urls[i], 80);
    out << "]";
    // Shows that a user name was given without showing it.
    if (server.username) out << ", username: <redacted>";
    if (server.credential) out << ", credential: <redacted>";
    return out << ")";
}

std::ostream& operator<<(std::ostream& out, const ICEConfiguration& configuration) {
    out << "ICEConfiguration(iceServers: [";
    for (std::size_t i = 0; i < configuration.iceServers.size(); ++i) {
        out << (i ? ", " : "") << configuration.iceServers[i];
    }
    out << "]";
    if (configuration.ttlSeconds) out << ", ttlSeconds: " << *configuration.ttlSeconds;
    if (configuration.expiresAt) out << ", expiresAt: " << rfc3339DateString(*configuration.expiresAt);
    if (configuration.renewAfterSeconds) out << ", renewAfterSeconds: " << *configuration.renewAfterSeconds;
    return out << ")";
}

}  // namespace velto
