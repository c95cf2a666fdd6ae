/*
 * Keeps one key in the desktop keyring through libsecret's blocking calls, each bounded by a time
 * limit. Reading, storing and removing each set up a Deadline, hand its cancellable to libsecret
 * and turn the result into a value or an error text. They find the item by the same two
 * attributes, so changing either constant would lose sight of keys already stored.
 */
#include "platform/keystore.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace vyr_scan::platform {
namespace {

constexpr const char* kService = "app.vyr.scan.intake";
constexpr const char* kAccount = "key";

// Matched by the two attributes alone, so an item another client stored under them counts too.
const SecretSchema* schema() {
    // The entry with a null name ends the attribute list; the zero and nulls after it fill the
    // struct's reserved fields.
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

// Frees `error`, which may be null, after copying its message; the caller must not use it again.
// Cancellation is checked first, so a timeout is reported as one whatever message libsecret gave.
std::string take_error(GError* error, const char* fallback, GCancellable* cancel) {
    std::string text = g_cancellable_is_cancelled(cancel) ? "the keyring did not answer in time"
                       : error && error->message          ? error->message
                                                          : fallback;
    if (error) {
        g_error_free(error);
    }
    return text;
}

// A cancellable that a watcher thread cancels once the limit has passed, unless the call ended.
class Deadline {
  public:
    explicit Deadline(KeyStore::Limit limit) : cancel_(g_cancellable_new()) {
        // Started in the body, once the mutex, the condition and the flag it uses exist.
        watcher_ = std::thread([this, limit] {
            std::unique_lock hold(mutex_);
            // wait_for returns the predicate's value, so a spurious wake-up does not cancel; only
            // a limit that passes with done_ still false does.
            if (!ended_.wait_for(hold, limit, [this] { return done_; })) g_cancellable_cancel(cancel_);
        });
    }
    ~Deadline() {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // watcher's check and its wait. The join must precede the unref, as the watcher may
            // still be using cancel_.
            std::lock_guard hold(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watcher_.join();
        g_object_unref(cancel_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancel_; }

  private:
    GCancellable* cancel_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace

// A failure or timeout gives none, just like a missing item, so the caller cannot tell them apart.
std::optional<std::string> SecretKeyStore::read(Limit limit) {
    Deadline deadline(limit);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.get(), &error, "service",
                                                            kService, "account", kAccount, nullptr);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied with its length, so zero bytes survive, and before the unref that may free the data.
    std::string bytes(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return bytes;
}

tl::expected<void, std::string> SecretKeyStore::store(std::string_view key, Limit limit) {
    Deadline deadline(limit);
    GError* error = nullptr;
    SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                    "Vyr Scan intake key", value, deadline.get(), &error,
                                                    "service", kService, "account", kAccount, nullptr);
    // Released before the result is checked, so both ways out are covered.
    secret_value_unref(value);
    if (!ok || error) {
        return tl::unexpected(take_error(error, "the key store did not take the key", deadline.get()));
    }
    return {};
}

tl::expected<void, std::string> SecretKeyStore::remove(Limit limit) {
    Deadline deadline(limit);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), deadline.get(), &error, "service", kService, "account", kAccount,
                               nullptr);
    // The call's return value is ignored: finding nothing to remove sets no error and counts as
    // success.
    if (error) {
        return tl::unexpected(take_error(error, "the key store could not remove the key", deadline.get()));
    }
    return {};
}

KeyStore& system_key_store() {
    static SecretKeyStore store;
    return store;
}

}  // namespace vyr_scan::platform
