// Connecting Vyr Intake from the settings page against a local HTTPS server: with a key store in
// memory, with gnome-keyring (SettingsKeyring, under testing/keyring-session) and with a secrets
// service that never answers (SettingsSilentKeyring, on a bus without a keyring).
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <vyr_testing/https_server.hpp>

#include "settings/settings_fixture.hpp"
#include "settings/view.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan::testing_settings {
namespace {

namespace fs = std::filesystem;
namespace intake = vyr_scan_core::intake;
using nlohmann::json;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;

// Two rules: an upload is answered with 201 and the uid doc-1, and the rule without a match
// answers the rest, such as the key check's GET, with 204.
json accepting() {
    return json::array(
        {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", json{{"uid", "doc-1"}}.dump()}},
         {{"status", 204}}});
}

// Runs the connect flow against a local HTTPS server while the key store stays in memory. Tests
// type through the same handlers the window calls, so trimming and the opening guard are covered
// as well.
class SettingsIntake : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        fs::create_directories(tmp.path() / "server");
        server = std::make_unique<vyr_testing::HttpsServer>(tmp.path() / "server", accepting());
        // Makes the intake client accept the test server's certificate, with default limits. The
        // seam is shared by the whole process, so TearDown puts it back for the tests that follow.
        intake::set_seam({server->ca_file(), intake::Limits{}});
    }
    void TearDown() override { intake::set_seam({}); }

    // Opens the page with the key store's answer in, and types into the three fields.
    ScanApp& typed(const std::string& key, const std::string& source = " office ") {
        auto& a = make();
        a.open_settings();
        // Lets the opening's key read finish first. Otherwise it would still be queued and would
        // mix with the job that connecting starts.
        executor->finish();
        a.on_address_input(server->url());
        a.on_source_input(source);
        a.on_key_input(key);
        // Forgets the read made by opening the page, so that calls[0] and limits[0] belong to the
        // connect or disconnect under test.
        keys.calls.clear();
        keys.limits.clear();
        return a;
    }
    // The Authorization header of each key check the server saw, in order. The trailing slash in
    // the prefix and the GET leave out uploads, which are sent as POST /v1/documents. A request
    // without the header gives an empty string, so it still counts.
    std::vector<std::string> bearers() {
        std::vector<std::string> out;
        for (const auto& r : server->requests())
            if (r.line.rfind("GET /v1/documents/", 0) == 0)
                out.push_back(r.header("Authorization").value_or(""));
        return out;
    }

    vyr_testing::TempDir tmp;
    std::unique_ptr<vyr_testing::HttpsServer> server;
};

TEST_F(SettingsIntake, AKeyIsTrimmedCheckedKeptAndTheLinkStored) {
    auto& a = typed(" k\n");
    a.connect_intake();
    EXPECT_TRUE(a.settings_page->checking);
    EXPECT_TRUE(settings::page_view(a).connect_busy);
    a.connect_intake();
    ASSERT_EQ(executor->jobs.size(), 1u) << "a click while checking starts no second check";
    executor->finish();
    EXPECT_EQ(bearers(), std::vector<std::string>{"Bearer k"});
    EXPECT_EQ(keys.value, "k");
    ASSERT_FALSE(keys.calls.empty());
    EXPECT_EQ(keys.calls[0], "store") << "the typed key is not read back first";
    EXPECT_EQ(keys.limits[0], platform::KeyStore::kWriteLimit);
    // stored() reads the file, while a.config is the copy in memory that the callback loads again;
    // both must show the trimmed source.
    EXPECT_EQ(stored().intake.host, server->url());
    EXPECT_EQ(stored().intake.source, "office");
    EXPECT_EQ(a.config.intake.source, "office");
    EXPECT_FALSE(a.settings_page->checking);
    EXPECT_TRUE(a.settings_page->connected);
    EXPECT_EQ(a.settings_page->note,
              (settings::PageNote{true, "Connected. Scans sent to Vyr Intake will arrive as this source."}));
    // The key belongs in the keyring only. A key written to the JSON file would appear there as
    // the quoted string "k".
    EXPECT_EQ(vyr_testing::read_text(data.path() / "config.json").find("\"k\""), std::string::npos);
}

TEST_F(SettingsIntake, ARefusedKeyLeavesTheOldOneAndTheSettings) {
    keys.value = "old";
    auto& a = typed("new");
    ASSERT_TRUE(a.settings_page->connected);
    const std::string before = vyr_testing::read_text(data.path() / "config.json");
    // The rules change after the page has opened with the old key, so only the check made by
    // connecting meets the 401.
    server->set_rules(json::array({{{"status", 401}}}));
    a.connect_intake();
    executor->finish();
    EXPECT_EQ(keys.value, "old");
    // No read, because a key was typed, and no store, because the job returned at the failed
    // check.
    EXPECT_TRUE(keys.calls.empty());
    EXPECT_TRUE(a.settings_page->connected) << "as it was";
    EXPECT_EQ(a.settings_page->note, (settings::PageNote{false, "Vyr Intake did not accept that key."}));
    EXPECT_EQ(settings::page_view(a).intake_note->colour, a.palette[size_t(Role::danger)]);
    EXPECT_EQ(vyr_testing::read_text(data.path() / "config.json"), before);
}

TEST_F(SettingsIntake, AnEmptyFieldChecksTheStoredKeyAgain) {
    keys.value = "stored";
    // A single space is trimmed to nothing, which makes connect_job fall back to the stored key.
    auto& a = typed(" ");
    a.connect_intake();
    executor->finish();
    EXPECT_EQ(bearers(), std::vector<std::string>{"Bearer stored"});
    ASSERT_GE(keys.calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(keys.calls.begin(), keys.calls.begin() + 2),
              (std::vector<std::string>{"read", "store"}));
    EXPECT_EQ(keys.limits[0], platform::KeyStore::kReadLimit);
    EXPECT_EQ(keys.limits[1], platform::KeyStore::kWriteLimit);
    EXPECT_EQ(stored().intake.host, server->url());

    // With the field still blank and nothing stored, the job passes an empty key to the check,
    // which refuses it.
    keys.value.reset();
    a.connect_intake();
    executor->finish();
    EXPECT_EQ(a.settings_page->note, (settings::PageNote{false, "Paste a key first."}));
}

TEST_F(SettingsIntake, ABatchThatFailedForWantOfAKeyIsSent) {
    // Sets up a batch on disk as an earlier delivery without a key would have left it: one page,
    // an intake reference, a scan.pdf and one failed intake record. It is saved before the app is
    // made.
    auto b = Batch::create(data.path(), "documents", 1'700'000'000);
    ASSERT_TRUE(b);
    vyr_scan_core::batch::PageRec p;
    p.id = 1;
    b->pages = {p};
    b->intake_ref = "ref-1";
    b->sent = {Sent::failed("intake", "Connect Vyr Intake in Settings first")};
    vyr_testing::write_text(b->dir / "scan.pdf", "%PDF-1.7 scan");
    ASSERT_TRUE(b->save());
    auto& a = typed("k");
    a.connect_intake();
    executor->finish();
    const auto after = Batch::load(b->dir);
    ASSERT_TRUE(after) << "the batch, dated by the entity's clock, is not pruned at start";
    // The records are appended and none is replaced: the old failure at 0, the waiting entry from
    // requeue_intake at 1 and the result of resend_intake at 2.
    ASSERT_EQ(after->sent.size(), 3u);
    EXPECT_TRUE(after->sent[1].pending) << "made to wait again first";
    EXPECT_TRUE(after->sent[2].ok) << after->sent[2].detail;
    EXPECT_EQ(after->sent[2].detail, "Sent to Vyr Intake (doc-1)");
    // One check was made by connecting; the upload is a POST and is not counted here.
    EXPECT_EQ(bearers().size(), 1u);
}

TEST_F(SettingsIntake, FailuresToKeepTheKeyOrTheSettingsAreSaid) {
    keys.fail_with = "the collection is locked";
    auto& a = typed("k");
    a.connect_intake();
    executor->finish();
    EXPECT_EQ(a.settings_page->note,
              (settings::PageNote{false, "Could not keep the key in the keyring: the collection is locked"}));
    // The key is kept before the link is stored, so a refusing key store ends the job with the
    // settings file untouched.
    EXPECT_NE(stored().intake.host, server->url()) << "not stored after the key store refused";
    EXPECT_FALSE(a.settings_page->connected);

    keys.fail_with.reset();
    // Now the key store accepts and the write of config.json fails as on a full disk, which takes
    // the job one step further to the settings error.
    vyr_scan_core::files::fail_writes_of("config.json", ENOSPC);
    a.connect_intake();
    executor->finish();
    // Writes are let through again before the assertions, since a failing ASSERT leaves the test
    // at once and later tests would inherit the failure.
    vyr_scan_core::files::fail_writes_of({}, 0);
    ASSERT_TRUE(a.settings_page->note);
    EXPECT_FALSE(a.settings_page->note->ok);
    // Searching with rfind from position 0 tests for a prefix only, because the rest of the text
    // is the system's wording of the error.
    EXPECT_EQ(a.settings_page->note->text.rfind("Could not save the settings: ", 0), 0u)
        << a.settings_page->note->text;
    EXPECT_FALSE(a.settings_page->connected);
}

TEST_F(SettingsIntake, DisconnectAndAFailedRemoval) {
    keys.value = "k";
    auto& a = typed("");
    ASSERT_TRUE(a.settings_page->connected);
    // A failed removal must leave the page connected, since the key is still in the store.
    keys.fail_with = "no answer";
    a.disconnect_intake();
    executor->finish();
    EXPECT_TRUE(a.settings_page->connected);
    EXPECT_EQ(a.settings_page->note,
              (settings::PageNote{false, "Could not remove the key from the keyring: no answer"}));
    keys.fail_with.reset();
    a.disconnect_intake();
    executor->finish();
    EXPECT_FALSE(keys.value);
    EXPECT_FALSE(a.settings_page->connected);
    EXPECT_EQ(a.settings_page->note,
              (settings::PageNote{true, "Disconnected. The key was removed from the keyring."}));
    // Removing counts as a write, so it runs under the write limit.
    EXPECT_EQ(keys.limits.back(), platform::KeyStore::kWriteLimit);
}

TEST_F(SettingsIntake, AResultAfterDoneOnlyReloadsTheSettings) {
    auto& a = typed("k");
    a.connect_intake();
    a.on_done_click();
    a.open_settings();
    // Two jobs are queued by now: the connect job from the first page at 0 and the key read of the
    // reopened page at 1. Finishing only the first delivers a result whose opening number no
    // longer matches.
    executor->finish(0);
    EXPECT_FALSE(a.settings_page->note) << "the new page did not ask";
    EXPECT_FALSE(a.settings_page->checking);
    // The settings are loaded again before the opening is compared, so the stored source reaches
    // a.config although the page ignored the result.
    EXPECT_EQ(a.config.intake.source, "office");
}

// ---- the real key store

class SettingsKeyring : public SettingsIntake {
  protected:
    void SetUp() override {
        // Skips before the base SetUp, so no server is started when there is no test keyring.
        if (!std::getenv("VYR_KEYRING_HOME")) GTEST_SKIP() << "runs under testing/keyring-session";
        SettingsIntake::SetUp();
    }
    AppEnv env() override {
        auto e = SettingsIntake::env();
        e.keys = &store;
        return e;
    }
    platform::SecretKeyStore store;
};

TEST_F(SettingsKeyring, ConnectKeepsTheTrimmedKeyAndDisconnectRemovesIt) {
    // The keyring outlives a single test, so a key left by another one is removed before the page
    // opens and reads it.
    ASSERT_TRUE(store.remove());
    auto& a = typed(" k\n");
    EXPECT_FALSE(a.settings_page->connected);
    a.connect_intake();
    executor->finish();
    EXPECT_EQ(store.read(), "k");
    EXPECT_TRUE(a.settings_page->connected);
    a.open_settings();
    executor->finish();
    EXPECT_TRUE(a.settings_page->connected) << "found again when the page opens";
    // Reopening builds a new page, and open_settings fills the other inputs but not this one.
    EXPECT_TRUE(a.settings_page->key_input.empty()) << "never shown";
    a.disconnect_intake();
    executor->finish();
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(a.settings_page->note,
              (settings::PageNote{true, "Disconnected. The key was removed from the keyring."}));
}

TEST_F(SettingsKeyring, ARefusedKeyLeavesTheStoredOne) {
    ASSERT_TRUE(store.store("old"));
    auto& a = typed("new");
    server->set_rules(json::array({{{"status", 401}}}));
    a.connect_intake();
    executor->finish();
    EXPECT_EQ(a.settings_page->note, (settings::PageNote{false, "Vyr Intake did not accept that key."}));
    EXPECT_EQ(store.read(), "old");
}

// Owns the secrets service's name and swallows every call without an answer.
class Swallower final : public QDBusVirtualObject {
  public:
    // Returning true tells Qt that the message was handled, so Qt sends no error reply and the
    // caller waits until its own limit.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
    QString introspect(const QString&) const override { return {}; }
};

class SettingsSilentKeyring : public SettingsFixture {
  protected:
    void SetUp() override {
        if (!std::getenv("VYR_KEYRING_HOME") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "runs under testing/keyring-session --no-keyring";
        SettingsFixture::SetUp();
        auto bus = QDBusConnection::sessionBus();
        // SubPath makes the one object receive calls for every path below "/". It is registered
        // before the name is claimed, so the name is not owned without an object behind it.
        ASSERT_TRUE(bus.registerVirtualObject("/", &swallower, QDBusConnection::SubPath));
        ASSERT_TRUE(bus.registerService("org.freedesktop.secrets"));
    }
    AppEnv env() override {
        auto e = SettingsFixture::env();
        e.keys = &store;
        // A short limit, so that the test waits about 300 ms for the read to give up.
        e.key_read_limit = std::chrono::milliseconds(300);
        return e;
    }
    Swallower swallower;
    platform::SecretKeyStore store;
};

TEST_F(SettingsSilentKeyring, ThePageOpensAtOnceAndAReadPastItsLimitIsNoKey) {
    auto& a = make();
    a.open_settings();
    EXPECT_EQ(a.screen, Screen::Settings);
    EXPECT_FALSE(a.settings_page->connected);
    // The read is queued and has not run yet, which shows that opening the page does not wait for
    // the secrets service.
    ASSERT_EQ(executor->jobs.size(), 1u);
    executor->finish();  // gives up after its limit
    EXPECT_FALSE(a.settings_page->connected);
}

}  // namespace
}  // namespace vyr_scan::testing_settings
