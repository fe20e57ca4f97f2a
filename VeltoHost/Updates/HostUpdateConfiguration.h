#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/url/url.hpp>

namespace velto::host {

// One entry of the build's settings as the updater reads them: a text or a Boolean.
using BuildInfoValue = std::variant<std::string, bool>;
using BuildInfoDictionary = std::map<std::string, BuildInfoValue>;

// The update settings a build carries, under the names the update layer defines.
namespace updateinfo {
inline constexpr const char* feedURL = "VeltoUpdateFeedURL";
inline constexpr const char* publicEDKey = "VeltoUpdatePublicEDKey";
inline constexpr const char* requireSignedFeed = "VeltoUpdateRequireSignedFeed";
inline constexpr const char* verifyBeforeExtraction = "VeltoUpdateVerifyBeforeExtraction";
}  // namespace updateinfo

// The update configuration of a build, once it is known to be complete and safe.
struct HostUpdateConfiguration {
    boost::urls::url feedURL;
    std::string publicKey;  // the signing key exactly as configured, standard Base64

    // None unless the feed address is a public HTTPS address, the key is the strict Base64 of
    // 32 bytes not all zero, and both checks of the feed and package are switched on.
    static std::optional<HostUpdateConfiguration> make(const BuildInfoDictionary& infoDictionary);

    friend bool operator==(const HostUpdateConfiguration&, const HostUpdateConfiguration&) = default;
};

// A build's update settings as a dictionary; empty texts are left out, so a build without an
// updater gives a dictionary without them. The composition root passes its own build settings:
// a test program carries settings of its own beside the library's.
BuildInfoDictionary updateInfoDictionary(std::string_view feedURL, std::string_view publicEDKey,
                                         bool requireSignedFeed, bool verifyBeforeExtraction);

// Whether the dictionary holds any update setting: a build without one has no updater.
bool hasUpdateSettings(const BuildInfoDictionary& infoDictionary);

}  // namespace velto::host
