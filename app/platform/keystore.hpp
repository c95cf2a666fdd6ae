#pragma once
// The intake key's home: one Secret Service item (service app.vyr.scan.intake, account "key")
// behind a small interface, so that tests can use a recording fake instead.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vyr_scan::platform {

// Each call gives up once its time limit has passed: an unlock prompt or a service that never
// answers would otherwise hold the caller for good.
class KeyStore {
  public:
    using Limit = std::chrono::milliseconds;
    static constexpr Limit kReadLimit{3'000};
    // A store or removal may wait for a person at an unlock prompt.
    static constexpr Limit kWriteLimit{60'000};

    virtual ~KeyStore() = default;
    // The stored bytes, unchanged; none when there is no item or the store cannot be reached in time.
    virtual std::optional<std::string> read(Limit limit) = 0;
    // Adds the item, or replaces the one there. The error is the store's sentence, never the key.
    virtual tl::expected<void, std::string> store(std::string_view key, Limit limit) = 0;
    // Removes the item; no item is a success.
    virtual tl::expected<void, std::string> remove(Limit limit) = 0;

    std::optional<std::string> read() { return read(kReadLimit); }
    tl::expected<void, std::string> store(std::string_view key) { return store(key, kWriteLimit); }
    tl::expected<void, std::string> remove() { return remove(kWriteLimit); }
};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret; a call past its limit
// is cancelled.
class SecretKeyStore final : public KeyStore {
  public:
    using KeyStore::read;
    using KeyStore::remove;
    using KeyStore::store;
    std::optional<std::string> read(Limit limit) override;
    tl::expected<void, std::string> store(std::string_view key, Limit limit) override;
    tl::expected<void, std::string> remove(Limit limit) override;
};

// The one the application uses.
KeyStore& system_key_store();

// For tests: keeps the key in memory and records which operations were asked, in order
// ("read", "store", "remove"), never the key itself.
class RecordingKeyStore final : public KeyStore {
  public:
    std::optional<std::string> value;
    std::optional<std::string> fail_with;  // makes store and remove fail with this text
    std::vector<std::string> calls;
    std::vector<Limit> limits;  // the limit of each call, in order

    using KeyStore::read;
    using KeyStore::remove;
    using KeyStore::store;
    std::optional<std::string> read(Limit limit) override {
        calls.emplace_back("read");
        limits.push_back(limit);
        return value;
    }
    tl::expected<void, std::string> store(std::string_view key, Limit limit) override {
        calls.emplace_back("store");
        limits.push_back(limit);
        if (fail_with) return tl::unexpected(*fail_with);
        value = std::string(key);
        return {};
    }
    tl::expected<void, std::string> remove(Limit limit) override {
        calls.emplace_back("remove");
        limits.push_back(limit);
        if (fail_with) return tl::unexpected(*fail_with);
        value.reset();
        return {};
    }
};

}  // namespace vyr_scan::platform
