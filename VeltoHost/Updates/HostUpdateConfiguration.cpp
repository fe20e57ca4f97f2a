/*
 * Turns the loosely typed settings of a build into a configuration that is either complete or
 * absent. Settings travel from updateInfoDictionary into a dictionary, hasUpdateSettings tells
 * whether an updater was meant at all, and make checks each entry in turn and gives up at the
 * first one that does not hold.
 */
#include "VeltoHost/Updates/HostUpdateConfiguration.h"

#include <algorithm>

#include "VeltoCore/Cloud/CloudEndpoint.h"
#include "VeltoCore/Crypto/Ed25519.h"
#include "VeltoCore/Support/Base64.h"

namespace velto::host {
namespace {

const std::string* text(const BuildInfoDictionary& dictionary, const char* key) {
    auto entry = dictionary.find(key);
    return entry == dictionary.end() ? nullptr : std::get_if<std::string>(&entry->second);
}

bool isTrue(const BuildInfoDictionary& dictionary, const char* key) {
    auto entry = dictionary.find(key);
    if (entry == dictionary.end()) return false;
    // The entry must hold a real Boolean: the text "true" gives a null pointer here and counts as
    // false.
    auto flag = std::get_if<bool>(&entry->second);
    return flag && *flag;
}

}  // namespace

std::optional<HostUpdateConfiguration> HostUpdateConfiguration::make(const BuildInfoDictionary& infoDictionary) {
    if (infoDictionary.empty()) return std::nullopt;
    auto feed = text(infoDictionary, updateinfo::feedURL);
    if (!feed) return std::nullopt;
    auto feedURL = CloudEndpoint::productionURL(*feed);
    if (!feedURL) return std::nullopt;
    auto key = text(infoDictionary, updateinfo::publicEDKey);
    if (!key) return std::nullopt;
    // The key is decoded only to test it. The configuration keeps the text, and the controller
    // decodes it again for its signature checks.
    auto keyBytes = base64Decode(*key);
    if (!keyBytes || keyBytes->size() != ed25519PublicKeyLength ||
        std::all_of(keyBytes->begin(), keyBytes->end(), [](std::uint8_t byte) { return byte == 0; })) {
        return std::nullopt;
    }
    if (!isTrue(infoDictionary, updateinfo::requireSignedFeed)) return std::nullopt;
    if (!isTrue(infoDictionary, updateinfo::verifyBeforeExtraction)) return std::nullopt;
    return HostUpdateConfiguration{*feedURL, *key};
}

BuildInfoDictionary updateInfoDictionary(std::string_view feedURL, std::string_view publicEDKey,
                                         bool requireSignedFeed, bool verifyBeforeExtraction) {
    BuildInfoDictionary dictionary;
    if (!feedURL.empty()) dictionary[updateinfo::feedURL] = std::string(feedURL);
    if (!publicEDKey.empty()) dictionary[updateinfo::publicEDKey] = std::string(publicEDKey);
    // Both flags are stored even when false, so the dictionary is never empty. With two empty
    // texts it still has two entries, which is why hasUpdateSettings looks for the texts alone.
    dictionary[updateinfo::requireSignedFeed] = requireSignedFeed;
    dictionary[updateinfo::verifyBeforeExtraction] = verifyBeforeExtraction;
    return dictionary;
}

bool hasUpdateSettings(const BuildInfoDictionary& infoDictionary) {
    return infoDictionary.contains(updateinfo::feedURL) || infoDictionary.contains(updateinfo::publicEDKey);
}

}  // namespace velto::host
