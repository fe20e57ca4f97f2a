#include "VeltoHost/Platform/SecretService/LibsecretPasswordOperations.h"

// The D-Bus path calls let us create and delete items without libsecret's prompting.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "VeltoCore/Identity/KeychainError.h"
#include "VeltoCore/Support/Log.h"

namespace velto::host {

namespace {

constexpr const char* schemaName = "dev.velto.Keychain";
constexpr const char* dataProtectionKeychain = "dataProtection";
constexpr const char* fileKeychain = "file";

// Whole names: GCC 12 warns wrongly (-Warray-bounds) about some of them built by concatenation.
constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr int passwordCallTimeoutMs = 10000;
// Searches match our own attributes only. gnome-keyring cannot match libsecret's "xdg:schema"
// attribute while a collection is locked, so a schema-named search would report a locked item
// as absent, and the caller would make and store a new device key over it once unlocked.
const SecretSchema* schema() {
    static SecretSchema* const shared =
        secret_schema_new(
        schemaName, SECRET_SCHEMA_DONT_MATCH_NAME, "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
SECRET_SCHEMA_ATTRIBUTE_STRING, "keychain", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          nullptr);
    return shared;
}

const Log& keychainLog() {
    static const Log shared(logsubsystem::host, "keychain");
    return shared;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

// What a call's status means, in the words the log uses.
std::string keyringWords(std::int32_t status) {
    switch (status) {
        case KeychainError::notAvailable: return "no Secret Service answers on the session bus";
        case KeychainError::interactionNotAllowed: return "the keyring is locked";
        case KeychainError::itemNotFound: return "the item is gone";
        case KeychainError::duplicateItem: return "the item exists already";
        default: return "the keyring refused it";
    }
}

// The status for a failed call; the bus's message is logged (it never holds secret data). A
// keyring that is not running or is locked is an ordinary state that the callers wait out: a
// notice, not an error.
std::int32_t statusFor(const GError* error, const char* call) {
    std::int32_t status = KeychainError::internalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: status = KeychainError::interactionNotAllowed; break;
            case SECRET_ERROR_NO_SUCH_OBJECT: status = KeychainError::itemNotFound; break;
            case SECRET_ERROR_ALREADY_EXISTS: status = KeychainError::duplicateItem; break;
            default: break;
        }
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        status = KeychainError::notAvailable;
    }
    const std::string line = std::string("keyring ") + call + ": " + keyringWords(status) + " (" + error->message + ")";
    if (status == KeychainError::notAvailable || status == KeychainError::interactionNotAllowed) {
        keychainLog().notice(line);
    } else {
        keychainLog().error(line);
    }
    return status;
}

// Makes the search for an item and the creation of a new one a single step among this user's
// processes: two of them that both find nothing would otherwise both create an item, and each
// go on with its own secret. A lock file held while adding, in one folder that every process of
// the user finds whatever its environment (one started from a login shell has no
// XDG_RUNTIME_DIR, another a HOME of its own).
class AddLock {
public:
    static constexpr auto patience = std::chrono::seconds(15);

    AddLock() {
        std::string shown;
        const int folder = openLockFolder(shown);
        if (folder < 0) {
            keychainLog().notice("keyring add lock has no private folder (" + shown + "); adding without it");
            return;
        }
        fd_ = ::openat(folder, "keyring-add.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ::close(folder);
        if (fd_ < 0) {
            keychainLog().notice("keyring add lock could not be opened in " + shown + "; adding without it");
            return;
        }
        // Another process holds it only for a few bus calls; one that stays stuck is not
        // waited for past the patience.
        const auto end = std::chrono::steady_clock::now() + patience;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (std::chrono::steady_clock::now() > end) {
                keychainLog().notice("keyring add lock stayed held by another process; adding without it");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~AddLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }
    AddLock(const AddLock&) = delete;
    AddLock& operator=(const AddLock&) = delete;

private:
    // The folder, chosen by the user id alone: "morrowglint" in the runtime folder the login
    // manager keeps for it (/run/user/<uid>), else in the cache folder of the home the user
    // database names. Each step must be a real folder of this user that no one else may write
    // to, so another user cannot plant the lock or point it elsewhere. -1 when there is none;
    // `shown` names the folder or says why not.
    static int openLockFolder(std::string& shown) {
        const uid_t user = ::getuid();
        const std::string runtime = "/run/user/" + std::to_string(user);
        if (int base = openOwnFolder(-1, runtime.c_str(), user, false); base >= 0) {
            shown = runtime + "/morrowglint";
            return ownSubfolder(base, "morrowglint", user);
        }
        const std::string home = homeOf(user);
        if (home.empty()) {
            shown = "no runtime folder and no home for user " + std::to_string(user);
            return -1;
        }
        shown = home + "/.cache/morrowglint";
        int base = openOwnFolder(-1, home.c_str(), user, false);
        if (base < 0) return -1;
        int cache = ownSubfolder(base, ".cache", user, false);
        if (cache < 0) return -1;
        return ownSubfolder(cache, "morrowglint", user);
    }

    static std::string homeOf(uid_t user) {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
            found->pw_dir[0] != '/') {
            return {};
        }
        return found->pw_dir;
    }

    // Opens `name`, a whole path with `at` -1 (a home may be a link), else a subfolder of `at`
    // that is no link; only a folder this user owns and nobody else may write to. With
    // `makePrivate`, one that others may read is made 0700.
    static int openOwnFolder(int at, const char* name, uid_t user, bool makePrivate) {
        const int fd = at < 0 ? ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_uid != user || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ::close(fd);
            return -1;
        }
        if (makePrivate && (status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The subfolder `name` of the folder `parent` (which it closes), made 0700 when missing.
    static int ownSubfolder(int parent, const char* name, uid_t user, bool makePrivate = true) {
        if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            ::close(parent);
            return -1;
        }
        const int fd = openOwnFolder(parent, name, user, makePrivate);
        ::close(parent);
        return fd;
    }

    int fd_ = -1;
};

using ValuePtr = std::unique_ptr<SecretValue, decltype(&secret_value_unref)>;

ValuePtr secretValue(ByteView bytes) {
    const gchar* data = bytes.empty() ? "" : reinterpret_cast<const gchar*>(bytes.data());
    return ValuePtr(secret_value_new(data, gssize(bytes.size()), "application/octet-stream"), secret_value_unref);
}

const char* keychainName(const std::optional<bool>& useDataProtectionKeychain) {
    return useDataProtectionKeychain.value_or(false) ? dataProtectionKeychain : fileKeychain;
}

using HashTablePtr = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

// The table points into the given strings, which must outlive it.
HashTablePtr attributes(const std::string& service, const std::string* account,
                        const std::optional<bool>& useDataProtectionKeychain) {
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref);
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account) g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("keychain"),
                        const_cast<char*>(keychainName(useDataProtectionKeychain)));
    return table;
}

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct ServiceRef {
    SecretService* service = nullptr;
    ~ServiceRef() {
        if (service) g_object_unref(service);
    }
};

using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// One method call on the service's own connection (the one its session belongs to).
VariantPtr call(SecretService* service, const char* path, const std::string& interface, const char* method,
                GVariant* parameters, const char* replyType, GError** error) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GVariant* reply =
        g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
                                    interface.c_str(), method, parameters, G_VARIANT_TYPE(replyType),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, passwordCallTimeoutMs, nullptr, error);
    return VariantPtr(reply, g_variant_unref);
}

// A method that may answer with a prompt instead of doing its work (a locked collection or
// item). We never show one: the prompt is dismissed and the call counts as locked.
std::int32_t withoutPrompt(SecretService* service, const char* promptPath) {
    if (g_strcmp0(promptPath, "/") == 0) return KeychainError::success;
    ErrorHolder ignored;
    call(service, promptPath, promptInterface, "Dismiss", nullptr, "()", &ignored.error);
    return KeychainError::interactionNotAllowed;
}

// Where new items go: the path of the default collection, or an empty text when there is
// none (no collection is ever created here: that needs a prompt).
std::int32_t defaultCollection(SecretService* service, std::string& path) {
    ErrorHolder error;
    auto reply = call(service, "/org/freedesktop/secrets", serviceInterface, "ReadAlias",
                      g_variant_new("(s)", "default"), "(o)", &error.error);
    if (!reply) return statusFor(error.error, "default collection");
    const char* found = nullptr;
    g_variant_get(reply.get(), "(&o)", &found);
    path = g_strcmp0(found, "/") == 0 ? "" : found;
    return KeychainError::success;
}

std::int32_t collectionLocked(SecretService* service, const std::string& path, bool& locked) {
    ErrorHolder error;
    auto reply =
        call(service, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", &error.error);
    if (!reply) return statusFor(error.error, "collection state");
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantPtr value(boxed, g_variant_unref);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return KeychainError::internalComponent;
    locked = g_variant_get_boolean(value.get());
    return KeychainError::success;
}

// What "nothing found" means: an item may hide in a locked default collection, and a caller
// that took that for absence could replace it, so it counts as locked there.
std::int32_t notFoundStatus(SecretService* service) {
    std::string path;
    std::int32_t status = defaultCollection(service, path);
    if (status != KeychainError::success) return status;
    if (path.empty()) return KeychainError::itemNotFound;
    bool locked = false;
    status = collectionLocked(service, path, locked);
    if (status != KeychainError::success) return status;
    return locked ? KeychainError::interactionNotAllowed : KeychainError::itemNotFound;
}

// Finds the matching items, locked ones included; never unlocks or prompts. Returns a failure
// status, or success with the list (maybe empty).
std::int32_t search(const KeychainQuery& query, bool all, ServiceRef& service, ItemList& found) {
    ErrorHolder error;
    service.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!service.service) return statusFor(error.error, "connection");
    auto table = attributes(query.service, query.account ? &*query.account : nullptr,
                            query.useDataProtectionKeychain);
    int flags = SECRET_SEARCH_NONE;
    if (all) flags |= SECRET_SEARCH_ALL;
    found.items = secret_service_search_sync(service.service, schema(), table.get(), SecretSearchFlags(flags), nullptr,
                                             &error.error);
    if (error.error) return statusFor(error.error, "search");
    return KeychainError::success;
}

bool anyLocked(const ItemList& found) {
    for (GList* node = found.items; node; node = node->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return true;
    }
    return false;
}

// The label of items made without one of their own.
std::string plainLabel(const std::string& service, const std::string& account) {
    return service + " (" + account + ")";
}

// The item made first: by creation time, then by the keyring's object path, whose numbers grow
// with each item made, so every process picks the same one.
SecretItem* oldest(const ItemList& found) {
    auto key = [](SecretItem* item) {
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        return std::make_tuple(secret_item_get_created(item), path.size(), path);
    };
    SecretItem* first = static_cast<SecretItem*>(found.items->data);
    for (GList* node = found.items->next; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (key(item) < key(first)) first = item;
    }
    return first;
}

}  // namespace

KeychainCopyResult LibsecretPasswordOperations::copyMatching(const KeychainQuery& query) {
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, true, service, found);
    if (status != KeychainError::success) return {status, std::nullopt};
    if (!found.items) return {notFoundStatus(service.service), std::nullopt};
    auto* item = oldest(found);
    if (found.items->next && query.matchLimit == KeychainMatchLimit::one) {
        // Left by processes that once raced to make the same item: every reader takes the same
        // one, and none is removed, since each may hold a secret still in use.
        keychainLog().notice("keyring holds " + std::to_string(g_list_length(found.items)) + " items for " +
                             query.service + (query.account ? " (" + *query.account + ")" : std::string()) +
                             "; the oldest is used and the others are kept");
    }
    if (secret_item_get_locked(item)) return {KeychainError::interactionNotAllowed, std::nullopt};
    if (!query.returnData) return {KeychainError::success, std::nullopt};
    ErrorHolder error;
    if (!secret_item_load_secret_sync(item, nullptr, &error.error)) return {statusFor(error.error, "read"), std::nullopt};
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return {KeychainError::success, std::nullopt};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(value);
    return {KeychainError::success, std::move(bytes)};
}

std::int32_t LibsecretPasswordOperations::update(const KeychainQuery& query, ByteView valueData) {
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, true, service, found);
    if (status != KeychainError::success) return status;
    if (!found.items) return notFoundStatus(service.service);
    // All or nothing: one locked item fails the call before any item changes.
    if (anyLocked(found)) return KeychainError::interactionNotAllowed;
    ValuePtr value = secretValue(valueData);
    for (GList* node = found.items; node; node = node->next) {
        ErrorHolder error;
        if (!secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), value.get(), nullptr,
                                         &error.error)) {
            return statusFor(error.error, "update");
        }
    }
    return KeychainError::success;
}

std::int32_t LibsecretPasswordOperations::add(const KeychainItem& item) {
    KeychainQuery query{item.service, item.account, item.useDataProtectionKeychain};
    AddLock held;
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, false, service, found);
    if (status != KeychainError::success) return status;
    // Storing over an existing item would replace it; the keychain's add refuses instead.
    if (found.items) return KeychainError::duplicateItem;

    std::string collection;
    status = defaultCollection(service.service, collection);
    if (status != KeychainError::success) return status;
    if (collection.empty()) return KeychainError::noDefaultKeychain;
    bool locked = false;
    status = collectionLocked(service.service, collection, locked);
    if (status != KeychainError::success) return status;
    if (locked) return KeychainError::interactionNotAllowed;

    // Items carry the schema name as libsecret's own stores did, so older and newer items look alike.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schemaName);
    g_variant_builder_add(&attributes, "{ss}", "service", item.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", item.account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "keychain", keychainName(item.useDataProtectionKeychain));
    const std::string label = item.label.empty() ? plainLabel(item.service, item.account) : item.label;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    ValuePtr value = secretValue(item.valueData);
    GVariant* secret = secret_service_encode_dbus_secret(service.service, value.get());
    if (!secret) return KeychainError::internalComponent;

    ErrorHolder error;
    auto reply = call(service.service, collection.c_str(), collectionInterface, "CreateItem",
                      g_variant_new("(a{sv}@(oayays)b)", &properties, secret, FALSE), "(oo)", &error.error);
    if (!reply) return statusFor(error.error, "add");
    const char* itemPath = nullptr;
    const char* promptPath = nullptr;
    g_variant_get(reply.get(), "(&o&o)", &itemPath, &promptPath);
    return withoutPrompt(service.service, promptPath);
}

std::int32_t LibsecretPasswordOperations::remove(const KeychainQuery& query) {
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, true, service, found);
    if (status != KeychainError::success) return status;
    if (!found.items) return notFoundStatus(service.service);
    // A locked item cannot be deleted without a prompt; fail before deleting any.
    if (anyLocked(found)) return KeychainError::interactionNotAllowed;
    for (GList* node = found.items; node; node = node->next) {
        const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data));
        ErrorHolder error;
        auto reply = call(service.service, path, itemInterface, "Delete", nullptr, "(o)", &error.error);
        if (!reply) return statusFor(error.error, "delete");
        const char* promptPath = nullptr;
        g_variant_get(reply.get(), "(&o)", &promptPath);
        status = withoutPrompt(service.service, promptPath);
        if (status != KeychainError::success) return status;
    }
    return KeychainError::success;
}

std::int32_t LibsecretPasswordOperations::relabel(const KeychainQuery& query, const std::string& label) {
    if (!query.account) return KeychainError::success;
    ServiceRef service;
    ItemList found;
    std::int32_t status = search(query, true, service, found);
    if (status != KeychainError::success) return status;
    const std::string plain = plainLabel(query.service, *query.account);
    for (GList* node = found.items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) continue;
        gchar* current = secret_item_get_label(item);
        const bool unnamed = current && plain == current;
        g_free(current);
        if (!unnamed) continue;
        ErrorHolder error;
        if (!secret_item_set_label_sync(item, label.c_str(), nullptr, &error.error)) return statusFor(error.error, "label");
    }
    return KeychainError::success;
}

}  // namespace velto::host
