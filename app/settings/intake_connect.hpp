#pragma once
// Connecting the intake service from the settings page: the key checked, kept in the keyring,
// the address and source stored, and the deliveries that waited for a key sent again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "main/app/app_env.hpp"
#include "platform/keystore.hpp"
#include "vyr_scan_core/intake/intake.hpp"

namespace vyr_scan::settings {

// The entity's key store, else the system's.
platform::KeyStore* key_store(const AppEnv& env);
// The stored bytes when they make a key: not empty and UTF-8.
std::optional<std::string> usable_key(std::optional<std::string> bytes);
// A number for each opening of the page, never the same twice in a process.
uint64_t next_opening();

struct ConnectRequest {
    vyr_scan_core::intake::Connection connection;  // an empty key: the stored one
    platform::KeyStore* keys = nullptr;
    platform::KeyStore::Limit read_limit = platform::KeyStore::kReadLimit;
    platform::KeyStore::Limit write_limit = platform::KeyStore::kWriteLimit;
    std::filesystem::path data;  // the batches' folder
};

// In order: the check, the key kept, the address and source stored, the deliveries that failed
// for want of a key made to wait, every waiting one sent. Runs off the main thread.
tl::expected<void, std::string> connect_job(ConnectRequest request);

}  // namespace vyr_scan::settings
