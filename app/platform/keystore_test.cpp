// Runs under testing/keyring-session: SecretService.* against gnome-keyring on a private bus,
// NoService.* on a bus without it and without any bus.
#include "platform/keystore.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <vyr_testing/testing.hpp>

#include "main/delivery/intake_link.hpp"

namespace {

using vyr_scan::platform::SecretKeyStore;

// How many items carry our two attributes, by any schema.
int items_stored() {
    GError* error = nullptr;
    // The table frees its keys and values with g_free, so each string goes in as a g_strdup copy;
    // a literal must not be handed over.
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attrs, g_strdup("service"), g_strdup("app.vyr.scan.intake"));
    g_hash_table_insert(attrs, g_strdup("account"), g_strdup("key"));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        g_hash_table_unref(attrs);
        // No count can be -1, so an unreachable service fails the comparisons with 1 and 0 instead
        // of looking like an empty store.
        return -1;
    }
    // Without SECRET_SEARCH_ALL the search stops at one match, and a duplicate left by a second
    // store would go unseen.
    GList* found = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    int n = static_cast<int>(g_list_length(found));
    g_list_free_full(found, g_object_unref);
    g_object_unref(service);
    g_hash_table_unref(attrs);
    g_clear_error(&error);
    return n;
}

// Whether any file under the folder holds the bytes as they are.
bool in_some_file(const std::filesystem::path& root, const std::string& needle) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && vyr_testing::read_text(it->path()).find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The link gets a pointer to the store, so the store must outlive it. The settings are fixed,
// which leaves the key alone to decide what the link answers.
vyr_scan::IntakeLink link_on(vyr_scan::platform::KeyStore& store) {
    vyr_scan::IntakeEnv env;
    env.keys = &store;
    env.settings = [] { return vyr_scan_core::config::Intake{"https://127.0.0.1:9", "office"}; };
    return vyr_scan::IntakeLink(env);
}

TEST(SecretService, StoresReplacesReadsAndRemoves) {
    SecretKeyStore store;
    // Clears what an earlier run may have left, so that the next read starts from no item.
    ASSERT_TRUE(store.remove().has_value());
    EXPECT_EQ(store.read(), std::nullopt);

    ASSERT_TRUE(store.store("first-key").has_value());
    EXPECT_EQ(store.read(), "first-key");
    ASSERT_TRUE(store.store("second-key").has_value());
    EXPECT_EQ(store.read(), "second-key");
    // Reading back cannot prove this: "second-key" could also come from a newer item lying beside
    // the first.
    EXPECT_EQ(items_stored(), 1) << "a second store replaces the item";

    ASSERT_TRUE(store.remove().has_value());
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(items_stored(), 0);
    EXPECT_TRUE(store.remove().has_value()) << "removing nothing is no failure";
}

TEST(SecretService, KeepsTheBytesAndTheLinkJudgesThem) {
    SecretKeyStore store;
    auto link = link_on(store);
    // `stored` goes into the store; `key` is what the link must make of it, none where it refuses
    // the bytes.
    struct Row {
        std::string stored;
        std::optional<std::string> key;
    } rows[] = {
        {"plain-key", "plain-key"},           {"key with trailing newline\n", "key with trailing newline\n"},
        {" blank-around ", " blank-around "}, {"", std::nullopt},
        {"\xff\xfe not text", std::nullopt},
    };
    // Each row replaces the item of the row before, so one removal after the loop is enough.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        ASSERT_TRUE(store.store(r.stored).has_value());
        // The store judges nothing: the empty text comes back as an empty string, not as nullopt,
        // and bytes that are not UTF-8 come back too. Both become "no key" only in the link, on
        // the next line.
        EXPECT_EQ(store.read(), r.stored);
        EXPECT_EQ(link.intake_key(), r.key);
        EXPECT_EQ(link.intake_connection().has_value(), r.key.has_value());
    }
    ASSERT_TRUE(store.remove().has_value());
}

TEST(SecretService, KeyIsNeverWrittenInClear) {
    const char* home = std::getenv("VYR_KEYRING_HOME");
    ASSERT_NE(home, nullptr) << "run under testing/keyring-session";
    const std::string key = "vyr-clear-text-probe-5f1c9a";
    SecretKeyStore store;
    ASSERT_TRUE(store.store(key).has_value());
    // Shows that the key really was stored; otherwise the search below would find nothing for want
    // of an item. The search must also come before the removal.
    EXPECT_EQ(store.read(), key);
    EXPECT_FALSE(in_some_file(home, key));
    ASSERT_TRUE(store.remove().has_value());
}

TEST(NoService, ReadsAsNoKey) {
    SecretKeyStore store;
    // A missing service reads just like a missing item; only a store tells the caller that
    // something failed.
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(link_on(store).intake_key(), std::nullopt);
    EXPECT_FALSE(link_on(store).intake_connection().has_value());

    auto stored = store.store("never-shown-key");
    ASSERT_FALSE(stored.has_value());
    EXPECT_FALSE(stored.error().empty());
    EXPECT_EQ(stored.error().find("never-shown-key"), std::string::npos);
}

}  // namespace
