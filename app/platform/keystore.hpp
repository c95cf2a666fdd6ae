#pragma once
// The intake key's home: one Secret Service item (service app.vyr.scan.intake, account "key")
// behind a small interface, so that tests can use a recording fake instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vyr_scan::platform {

class KeyStore {
  public:
    virtual ~KeyStore() = default;
    // The stored bytes, unchanged; none when there is no item or the store cannot be reached.
    virtual std::optional<std::string> read() = 0;
    // Adds the item, or replaces the one there. The error is the store's sentence, never the key.
    virtual tl::expected<void, std::string> store(std::string_view key) = 0;
    // Removes the item; no item is a success.
    virtual tl::expected<void, std::string> remove() = 0;
};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret.
class SecretKeyStore final : public KeyStore {
  public:
    std::optional<std::string> read() override;
    tl::expected<void, std::string> store(std::string_view key) override;
    tl::expected<void, std::string> remove() override;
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

    std::optional<std::string> read() override {
        calls.emplace_back("read");
        return value;
    }
    tl::expected<void, std::string> store(std::string_view key) override {
        calls.emplace_back("store");
        if (fail_with) return tl::unexpected(*fail_with);
        value = std::string(key);
        return {};
    }
    tl::expected<void, std::string> remove() override {
        calls.emplace_back("remove");
        if (fail_with) return tl::unexpected(*fail_with);
        value.reset();
        return {};
    }
};

}  // namespace vyr_scan::platform
