// Secret Service items through libsecret's password API.
#include "platform/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include "platform/Identity.h"
#include "platform/SharedLibrary.h"

namespace tarnwick::platform {

namespace {

// libsecret and GIO are loaded by the first keychain call, not when the process starts; the
// first call is made on a worker. Its entry points are looked up once, by name, in the system's
// copy of the library (GLib's g_error_free among its dependencies).
[[noreturn]] void failToLoad(const std::string& message) {
    throw KeychainError(-1, message);
}

struct Libsecret {
    SharedLibrary library{{
        .file = "libsecret-1.so.0",
        .description = "Secret Service library",
        .fail = &failToLoad,
    }};
    TARNWICK_ENTRY_POINT(g_error_free);
    TARNWICK_ENTRY_POINT(g_list_free_full);
    TARNWICK_ENTRY_POINT(g_object_unref);
    TARNWICK_ENTRY_POINT(secret_item_get_locked);
    TARNWICK_ENTRY_POINT(secret_password_clear_sync);
    TARNWICK_ENTRY_POINT(secret_password_lookup_binary_sync);
    TARNWICK_ENTRY_POINT(secret_password_search_sync);
    TARNWICK_ENTRY_POINT(secret_password_store_binary_sync);
    TARNWICK_ENTRY_POINT(secret_service_disconnect);
    TARNWICK_ENTRY_POINT(secret_value_get);
    TARNWICK_ENTRY_POINT(secret_value_new);
    TARNWICK_ENTRY_POINT(secret_value_unref);
};

// Loaded by the first caller; a failed load is tried again by the next.
const Libsecret& libsecret() {
    static const Libsecret loaded;
    return loaded;
}

const SecretSchema* schema() {
    static const SecretSchema s = {
        identity::application,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// Turns a GError into the keychain's error and frees it. The code is never zero, so that a
// failure always reads as one (GIO's generic "failed" is code 0).
[[noreturn]] void raise(GError* error) {
    int code = error->code != 0 ? error->code : -1;
    std::string message = error->message != nullptr ? error->message : "";
    libsecret().g_error_free(error);
    throw KeychainError(code, std::move(message));
}

// libsecret keeps one connection to the service, with its session, for the process. A keyring
// daemon that restarted (or a session that expired) leaves it pointing at a service that is
// gone, and every call fails until the process ends: so a failure drops it and the call is made
// once more, over a new one.
template <class Call>
auto onceMoreAfterFailure(Call call) {
    try {
        return call();
    } catch (const KeychainError&) {
        libsecret().secret_service_disconnect();
        return call();
    }
}

std::optional<std::string> lookUp(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = libsecret().secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
        if (value != nullptr) {
            libsecret().secret_value_unref(value);
        }
        raise(error);
    }
    if (value == nullptr) {
        // A locked keyring reads as no item (the unlock prompt that nobody answers is
        // dismissed): ask without unlocking whether a locked item stands there.
        GList* found = libsecret().secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr,
                                                               &error, "service", service.c_str(),
                                                               "account", account.c_str(), nullptr);
        if (error != nullptr) {
            raise(error);
        }
        bool locked = false;
        for (GList* at = found; at != nullptr; at = at->next) {
            locked =
                locked || libsecret().secret_item_get_locked(static_cast<SecretItem*>(at->data));
        }
        libsecret().g_list_free_full(found, libsecret().g_object_unref);
        if (locked) {
            throw KeychainError(KeychainError::lockedCode, "the keyring is locked");
        }
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = libsecret().secret_value_get(value, &length);
    std::string data(bytes, length);
    libsecret().secret_value_unref(value);
    return data;
}

void keep(const std::string& service, const std::string& account, const std::string& data,
          const std::string& label) {
    // The binary form keeps the exact length (the text form would stop at a NUL byte); the
    // content type is the one the text form gives, so both read the item alike.
    SecretValue* value =
        libsecret().secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = libsecret().secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    libsecret().secret_value_unref(value);
    if (error != nullptr) {
        raise(error);
    }
    if (!ok) {
        throw KeychainError(-1, "");
    }
}

bool clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean removed = libsecret().secret_password_clear_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
        raise(error);
    }
    return removed != FALSE;
}

}  // namespace

std::optional<std::string> SecretServiceKeychain::read(const std::string& service,
                                                       const std::string& account) {
    std::lock_guard lock(mutex_);
    return onceMoreAfterFailure([&] { return lookUp(service, account); });
}

void SecretServiceKeychain::store(const std::string& service, const std::string& account,
                                  const std::string& data, const std::string& label) {
    std::lock_guard lock(mutex_);
    onceMoreAfterFailure([&] { keep(service, account, data, label); });
}

bool SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    return onceMoreAfterFailure([&] { return clear(service, account); });
}

}  // namespace tarnwick::platform
