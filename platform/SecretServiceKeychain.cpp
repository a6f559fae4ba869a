// Secret Service items through libsecret's password API.
#include "platform/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include "platform/Identity.h"

namespace tarnwick::platform {

namespace {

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
    g_error_free(error);
    throw KeychainError(code, std::move(message));
}

}  // namespace

std::optional<std::string> SecretServiceKeychain::read(const std::string& service,
                                                       const std::string& account) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
        if (value != nullptr) {
            secret_value_unref(value);
        }
        raise(error);
    }
    if (value == nullptr) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string data(bytes, length);
    secret_value_unref(value);
    return data;
}

void SecretServiceKeychain::store(const std::string& service, const std::string& account,
                                  const std::string& data, const std::string& label) {
    std::lock_guard lock(mutex_);
    // The binary form keeps the exact length (the text form would stop at a NUL byte); the
    // content type is the one the text form gives, so both read the item alike.
    SecretValue* value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) {
        raise(error);
    }
    if (!ok) {
        throw KeychainError(-1, "");
    }
}

bool SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
        raise(error);
    }
    return removed != FALSE;
}

}  // namespace tarnwick::platform
