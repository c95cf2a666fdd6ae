#include "platform/keystore.hpp"

#include <libsecret/secret.h>

namespace vyr_scan::platform {
namespace {

constexpr const char* kService = "app.vyr.scan.intake";
constexpr const char* kAccount = "key";

// Matched by the two attributes alone, so an item another client stored under them counts too.
const SecretSchema* schema() {
    static const SecretSchema s = {"app.vyr.scan.intake",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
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
                                   nullptr};
    return &s;
}

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) {
        g_error_free(error);
    }
    return text;
}

}  // namespace

std::optional<std::string> SecretKeyStore::read() {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService,
                                                            "account", kAccount, nullptr);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string bytes(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return bytes;
}

tl::expected<void, std::string> SecretKeyStore::store(std::string_view key) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "Vyr Scan intake key", value,
                                          nullptr, &error, "service", kService, "account", kAccount, nullptr);
    secret_value_unref(value);
    if (!ok || error) {
        return tl::unexpected(take_error(error, "the key store did not take the key"));
    }
    return {};
}

tl::expected<void, std::string> SecretKeyStore::remove() {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", kAccount, nullptr);
    if (error) {
        return tl::unexpected(take_error(error, "the key store could not remove the key"));
    }
    return {};
}

KeyStore& system_key_store() {
    static SecretKeyStore store;
    return store;
}

}  // namespace vyr_scan::platform
