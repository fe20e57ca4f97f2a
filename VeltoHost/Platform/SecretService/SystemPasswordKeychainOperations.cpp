/*
 * Carries out the keychain calls through libsecret's blocking functions. The four calls start with
 * search(), which connects and gathers the matching items; they then read, change, create or
 * delete, and statusFor() turns a libsecret error into a keychain status. The two keychains are
 * one attribute with two values on otherwise equal items. Between calls just the schema and the
 * log are kept, and small holders release the GLib objects on each way out.
 */
#include "VeltoHost/Platform/SecretService/SystemPasswordKeychainOperations.h"

#include <libsecret/secret.h>

#include <memory>

#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Support/Log.h"

namespace velto::host {

namespace {

// These two values are stored with the items and searched for, so changing one would leave
// existing items unfound.
constexpr const char* dataProtectionKeychain = "dataProtection";
constexpr const char* fileKeychain = "file";

const SecretSchema* schema() {
    // Made once, at the first use, and never released, so the pointer stays valid for the whole
    // process. The attribute names must match the keys that attributes() fills in.
    static SecretSchema* const shared =
        secret_schema_new("dev.velto.Keychain", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "account", SECRET_SCHEMA_ATTRIBUTE_STRING, "keychain", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          nullptr);
    return shared;
}

const Log& log() {
    static const Log shared(logsubsystem::host, "keychain");
    return shared;
}

// Frees the error on each return path. GLib wants an empty error pointer going into a call, so
// loops below make a new holder for each item.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

// The status for a failed call; the bus's message is logged (it never holds secret data).
std::int32_t statusFor(const GError* error, const char* call) {
    // Stands for errors that no case below knows, from libsecret or any other domain.
    std::int32_t status = KeychainError::internalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: status = KeychainError::interactionNotAllowed; break;
            case SECRET_ERROR_NO_SUCH_OBJECT: status = KeychainError::itemNotFound; break;
            case SECRET_ERROR_ALREADY_EXISTS: status = KeychainError::duplicateItem; break;
            default: break;
        }
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        // Trouble with the bus or the transport gets a status of its own, so callers can tell an
        // unreachable service from a missing or locked item.
        status = KeychainError::notAvailable;
    }
    log().error(std::string("Secret Service ") + call + " failed (" + std::to_string(status) + "): " + error->message);
    return status;
}

using ValuePtr = std::unique_ptr<SecretValue, decltype(&secret_value_unref)>;

ValuePtr secretValue(ByteView bytes) {
    // An empty view may have a null data pointer, so an empty string stands in. The length is
    // passed explicitly, so zero bytes inside a secret do not cut it short.
    const gchar* data = bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data());
    return ValuePtr(secret_value_new(data, gssize(bytes.size()), "application/octet-stream"), secret_value_unref);
}

using HashTablePtr = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

// The table points into the given strings, which must outlive it.
HashTablePtr attributes(const std::string& service, const std::string* account,
                        const std::optional<bool>& useDataProtectionKeychain) {
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref);
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    // Without an account the attribute is left out, and the search then matches the service's
    // items whatever their account.
    if (account) g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
    // An absent flag counts as false: queries with std::nullopt and with false both look for
    // "file", and just true looks for "dataProtection".
    g_hash_table_insert(table.get(), const_cast<char*>("keychain"),
                        const_cast<char*>(useDataProtectionKeychain.value_or(false) ? dataProtectionKeychain
                                                                                    : fileKeychain));
    return table;
}

// Releases the list and the reference it holds on each item; an empty list is a null pointer,
// which g_list_free_full accepts.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Filled by search() and held by the caller, so that add() can store over the same connection.
struct ServiceRef {
    SecretService* service = nullptr;
    ~ServiceRef() {
        if (service) g_object_unref(service);
    }
};

// Finds the matching items; returns a failure status, or success with the list (maybe empty).
std::int32_t search(const KeychainQuery& query, bool all, ServiceRef& service, ItemList& found) {
    ErrorHolder error;
    service.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!service.service) return statusFor(error.error, "connection");
    auto table = attributes(query.service, query.account ? &*query.account : nullptr,
                            query.useDataProtectionKeychain);
    int flags = SECRET_SEARCH_NONE;
    // Without this flag libsecret returns at most one match. Neither unlocking nor loading of
    // secrets is asked for, so locked items come back still locked and a secret is fetched later,
    // when needed.
    if (all) flags |= SECRET_SEARCH_ALL;
    found.items = secret_service_search_sync(service.service, schema(), table.get(), SecretSearchFlags(flags), nullptr,
                                             &error.error);
    // The error decides, not the list: a null list is also the normal answer when nothing matches.
    if (error.error) return statusFor(error.error, "search");
    return KeychainError::success;
}

}  // namespace

KeychainCopyResult SystemPasswordKeychainOperations::copyMatching(const KeychainQuery& query) {
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, query.matchLimit == KeychainMatchLimit::all, service, found);
    if (status != KeychainError::success) return {status, std::nullopt};
    if (!found.items) return {KeychainError::itemNotFound, std::nullopt};
    auto* item = static_cast<SecretItem*>(found.items->data);
    // Checked before returnData, so even a query that wants no bytes learns that the item is
    // locked.
    if (secret_item_get_locked(item)) return {KeychainError::interactionNotAllowed, std::nullopt};
    if (!query.returnData) return {KeychainError::success, std::nullopt};
    ErrorHolder error;
    if (!secret_item_load_secret_sync(item, nullptr, &error.error)) return {statusFor(error.error, "read"), std::nullopt};
    SecretValue* value = secret_item_get_secret(item);
    // Success without data; callers that asked for the bytes have to check for it.
    if (!value) return {KeychainError::success, std::nullopt};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The bytes belong to the SecretValue, so they are copied before it is released.
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(value);
    return {KeychainError::success, std::move(bytes)};
}

std::int32_t SystemPasswordKeychainOperations::update(const KeychainQuery& query, ByteView valueData) {
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, true, service, found);
    if (status != KeychainError::success) return status;
    if (!found.items) return KeychainError::itemNotFound;
    ValuePtr value = secretValue(valueData);
    for (GList* node = found.items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        // Each item is checked at its turn and the first locked or failing one ends the call. With
        // the first of two items open and the second locked, the first has the new value and the
        // status is interactionNotAllowed.
        if (secret_item_get_locked(item)) return KeychainError::interactionNotAllowed;
        ErrorHolder error;
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error.error)) {
            return statusFor(error.error, "update");
        }
    }
    return KeychainError::success;
}

std::int32_t SystemPasswordKeychainOperations::add(const KeychainItem& item) {
    KeychainQuery query{item.service, item.account, item.useDataProtectionKeychain};
    ServiceRef service;
    ItemList found;
    // One match is enough to refuse, so the search does not ask for all of them.
    std::int32_t status = search(query, false, service, found);
    if (status != KeychainError::success) return status;
    // Storing over an existing item would replace it; the keychain's add refuses instead.
    if (found.items) return KeychainError::duplicateItem;
    auto table = attributes(item.service, &item.account, item.useDataProtectionKeychain);
    ValuePtr value = secretValue(item.valueData);
    std::string label = item.service + " (" + item.account + ")";
    ErrorHolder error;
    if (!secret_service_store_sync(service.service, schema(), table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, &error.error)) {
        return statusFor(error.error, "add");
    }
    return KeychainError::success;
}

std::int32_t SystemPasswordKeychainOperations::remove(const KeychainQuery& query) {
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, true, service, found);
    if (status != KeychainError::success) return status;
    // Reported as a status of its own; the key and password stores take it as already removed.
    if (!found.items) return KeychainError::itemNotFound;
    // The list was gathered beforehand and holds its own references, so deleting an item does not
    // disturb the walk.
    for (GList* node = found.items; node; node = node->next) {
        ErrorHolder error;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &error.error)) {
            return statusFor(error.error, "delete");
        }
    }
    return KeychainError::success;
}

}  // namespace velto::host
