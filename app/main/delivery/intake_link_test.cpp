/*
 * Drives IntakeLink and ActivityReporter against a local HTTPS server, a fake key store and
 * settings and a clock held by the test. Batches with chosen delivery records are written to a
 * temporary data folder, a resend or requeue runs over it, and the checks compare the requests the
 * server logged with the records read back from disk. The server starts out answering 503, so a
 * test that expects a delivery sets other rules first. The last two tests call the station and
 * computer name functions directly, without a server.
 */
#include "main/delivery/intake_link.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <vyr_testing/https_server.hpp>

#include "main/store/batch_store.hpp"

namespace intake = vyr_scan_core::intake;
using nlohmann::json;
using vyr_scan::IntakeEnv;
using vyr_scan::IntakeLink;
using vyr_scan::platform::RecordingKeyStore;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
using vyr_scan_core::batch::Sent;
using vyr_testing::HttpsServer;
using vyr_testing::TempDir;

namespace {

// Looked up as plain text in the saved state files, so it must be a string that occurs there for
// no other reason.
constexpr const char* kKey = "link-key-4d9e2b";
// Both the starting value of the link's clock and the point from which batch ages are counted
// back.
constexpr int64_t kNow = 1'765'000'000;
constexpr int64_t kHour = 3600;

// The uid in the 201 body ends up in the delivery record, so "doc-1" is read back as "Sent to Vyr
// Intake (doc-1)". A 201 without a uid does not count as delivered.
json stored(const char* uid = "doc-1") {
    return json::array(
        {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", json{{"uid", uid}}.dump()}},
         {{"status", 204}}});
}
// Has no "match" entry, so the answer is not tied to one request line.
json status(int s) {
    return json::array({{{"status", s}, {"body", ""}}});
}

// A data folder with batches, a server of our own CA and a link on a fake key store.
class IntakeLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp.path() / "server");
        data = tmp.path() / "data";
        server = std::make_unique<HttpsServer>(tmp.path() / "server", status(503));
        // The client accepts the server's certificate only through this seam, and the CA file
        // exists once the server has been made, so the server comes first.
        intake::set_seam({server->ca_file(), intake::Limits{}});
        keys.value = kKey;
        host = server->url();
    }
    // The seam outlives the fixture, while its CA file belongs to this test's folder; the next
    // test must not inherit it.
    void TearDown() override { intake::set_seam({}); }

    // The functions read host and clock through this at each call, so a test may change them after
    // making a link. The link also points at keys, so it must not outlive the fixture.
    IntakeLink link() {
        IntakeEnv env;
        env.keys = &keys;
        env.settings = [this] { return vyr_scan_core::config::Intake{host, "office"}; };
        env.now = [this] { return clock; };
        env.computer_name = [] { return std::string("Front Desk"); };
        return IntakeLink(env);
    }

    // A batch with one page, scan.pdf and the given delivery records, `age` hours old.
    Batch add_batch(int age, std::vector<Sent> sent, std::string pdf_bytes = "%PDF-1.7 scan") {
        // A larger age means an older batch: age 2 gives 1'765'000'000 - 7200 = 1'764'992'800.
        // Tests that add several batches give each its own age.
        auto b = Batch::create(data, "documents", kNow - age * kHour);
        EXPECT_TRUE(b.has_value());
        PageRec p;
        p.id = 1;
        b->pages = {p};
        // Comes back in the X-Intake-Ref header, which is how refs() tells the batches apart: age
        // 2 is "ref-2".
        b->intake_ref = "ref-" + std::to_string(age);
        b->sent = std::move(sent);
        vyr_testing::write_text(b->dir / "scan.pdf", pdf_bytes);
        EXPECT_TRUE(b->save().has_value());
        return *b;
    }

    Batch reload(const Batch& b) { return *Batch::load(b.dir); }
    // The raw text, so that comparing it before and after shows whether a batch was changed on
    // disk at all.
    std::string state(const Batch& b) { return vyr_testing::read_text(b.dir / "state.json"); }
    // Counts document uploads only, in the order logged. The log builds up over a test, so a
    // second resend adds to the refs of the first.
    std::vector<std::string> refs() {
        std::vector<std::string> out;
        for (const auto& r : server->requests())
            if (r.line == "POST /v1/documents HTTP/1.1") out.push_back(r.header("X-Intake-Ref").value_or(""));
        return out;
    }

    // The same text a real 503 leaves behind, as ServiceDownThenStored checks.
    static Sent waiting() {
        return Sent::waiting("intake", "Waiting to send to Vyr Intake: Vyr Intake had a problem (503)");
    }

    // Declared before the server so that it is destroyed after it; the server's files lie in this
    // folder.
    TempDir tmp;
    std::filesystem::path data;
    std::unique_ptr<HttpsServer> server;
    RecordingKeyStore keys;
    std::string host;
    int64_t clock = kNow;
};

TEST_F(IntakeLinkTest, WithoutKeyNothingIsTouched) {
    keys.value.reset();
    Batch b = add_batch(1, {waiting()});
    std::string before = state(b);
    EXPECT_EQ(link().resend_intake(data), 0u);
    EXPECT_FALSE(link().send_activity_report("scanning", 0));
    {
        // The destructor at the end of this block sends what is queued and joins the thread, so
        // the check for an empty request log below covers this report too. The true from report()
        // only means it was queued, not that it could be sent.
        vyr_scan::ActivityReporter reporter(link());
        EXPECT_TRUE(reporter.report("scanning", 0));
    }
    Sent s = link().send_to_intake(b.dir / "scan.pdf", b);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.detail, "Connect Vyr Intake in Settings first");
    // send_to_intake hands its record back to the caller and does not write it to the batch.
    EXPECT_EQ(state(b), before);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(IntakeLinkTest, ServiceDownThenStored) {
    Batch newest = add_batch(1, {waiting()});
    Batch middle = add_batch(2, {waiting()});
    Batch oldest = add_batch(3, {waiting()});
    std::string middle_before = state(middle), oldest_before = state(oldest);

    EXPECT_EQ(link().resend_intake(data), 0u);
    EXPECT_EQ(refs(), std::vector<std::string>{"ref-1"}) << "one request while the service is down";
    Batch n = reload(newest);
    // The failed retry adds a second waiting record and keeps the first.
    ASSERT_EQ(n.sent.size(), 2u);
    EXPECT_TRUE(n.sent[1].pending);
    EXPECT_EQ(n.sent[1].detail, "Waiting to send to Vyr Intake: Vyr Intake had a problem (503)");
    EXPECT_EQ(state(middle), middle_before);
    EXPECT_EQ(state(oldest), oldest_before);

    server->set_rules(stored());
    EXPECT_EQ(link().resend_intake(data), 3u);
    // The first "ref-1" is the attempt that met the 503; the other three are the second run,
    // newest batch first.
    EXPECT_EQ(refs(), (std::vector<std::string>{"ref-1", "ref-1", "ref-2", "ref-3"}));
    for (const Batch& b : {newest, middle, oldest}) {
        Batch r = reload(b);
        EXPECT_TRUE(r.sent.back().ok);
        EXPECT_EQ(r.sent.back().detail, "Sent to Vyr Intake (doc-1)");
    }
    EXPECT_EQ(link().resend_intake(data), 0u);
    EXPECT_EQ(refs().size(), 4u) << "delivered batches leave the retry";

    for (const Batch& b : {newest, middle, oldest}) {
        EXPECT_EQ(state(b).find(kKey), std::string::npos) << "the key never goes into a file";
    }
}

// Which waiting answers end a run: only those that say the service as a whole is down.
struct StopRow {
    const char* name;
    // 1 stands for a 201 whose body holds no uid.
    int status;  // 0: nothing listens at the address
    // Uploads logged by the fixture's server for three waiting batches: 1 when the first answer
    // ends the run, 3 when it goes on, 0 when the link points elsewhere.
    std::size_t requests;
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failing row
// would be shown as raw bytes.
void PrintTo(const StopRow& r, std::ostream* os) {
    *os << r.name;
}

class ResendStop : public IntakeLinkTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(ResendStop, StopsOnlyWhenTheServiceIsDown) {
    const StopRow& row = GetParam();
    add_batch(1, {waiting()});
    add_batch(2, {waiting()});
    add_batch(3, {waiting()});
    std::unique_ptr<HttpsServer> gone;
    if (row.status == 0) {
        std::filesystem::create_directories(tmp.path() / "gone");
        // Started only to obtain a real address and stopped again below, so that connecting to it
        // fails. It gets a folder of its own, apart from the running server's files.
        gone = std::make_unique<HttpsServer>(tmp.path() / "gone");
        host = gone->url();
        gone.reset();
    } else if (row.status == 1) {
        server->set_rules(json::array({{{"status", 201}, {"body", "{}"}}}));
    } else {
        server->set_rules(status(row.status));
    }
    EXPECT_EQ(link().resend_intake(data), 0u);
    EXPECT_EQ(refs().size(), row.requests);
    std::size_t waiting_again = 0;
    // A batch that was tried has its old waiting record plus a new one; a batch the run never
    // reached still has one.
    for (const Batch& b : Batch::recent(data)) {
        if (b.sent.size() == 2) {
            EXPECT_TRUE(b.sent[1].pending);
            ++waiting_again;
        }
    }
    // With nothing listening no request is logged, yet the first batch was tried and got its
    // record, hence 1 and not row.requests.
    EXPECT_EQ(waiting_again, row.status == 0 ? 1u : row.requests);
}

// 502, 503 and 504 end the run at the first batch. A 500, a 204 or a 201 without a uid leaves that
// batch waiting, but the other two are still tried.
const StopRow kStopRows[] = {
    {"NothingListens", 0, 0}, {"BadGateway", 502, 1}, {"Unavailable", 503, 1},   {"GatewayTimeout", 504, 1},
    {"ServerError", 500, 3},  {"NoContent", 204, 3},  {"StoredWithoutId", 1, 3},
};

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ResendStop, ::testing::ValuesIn(kStopRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The four batches have, in turn, no record, a delivered one, a refused one, and a waiting intake
// record followed by a folder record. Only the last still has something to send.
TEST_F(IntakeLinkTest, ResendSkipsBatchesNotWaiting) {
    add_batch(1, {});
    add_batch(2, {Sent::delivered("intake", "Sent to Vyr Intake (x)")});
    add_batch(3, {Sent::failed("intake", "Vyr Intake refused the scan (422): too large")});
    add_batch(4, {waiting(), Sent::delivered("folder", "/tmp/x.pdf")});
    server->set_rules(stored());
    EXPECT_EQ(link().resend_intake(data), 1u);
    EXPECT_EQ(refs(), std::vector<std::string>{"ref-4"})
        << "the last intake record counts, not the last record";
}

// Which file a resend sends.
TEST_F(IntakeLinkTest, ResendSendsTheDeliveredCopyOnlyWhileItIsThisBatchs) {
    server->set_rules(stored());
    struct Row {
        const char* name;
        const char* copy;  // bytes of the delivered copy; nullptr: deleted
        bool scan_present;
        const char* filename;  // expected header; nullptr: no request
    } rows[] = {
        {"SameBytes", "%PDF-1.7 scan", true, "Invoice.pdf"},
        {"ReusedByAnotherBatch", "%PDF-1.7 another batch", true, "scan.pdf"},
        {"CopyDeleted", nullptr, true, "scan.pdf"},
        {"BothGone", nullptr, false, nullptr},
    };
    int age = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the log so that the requests seen below belong to this row alone.
        std::filesystem::remove(server->log_path());
        // Batches of earlier rows were delivered and no longer wait, so only this one can be sent.
        Batch b = add_batch(age++, {waiting()});
        std::filesystem::path copy = tmp.path() / r.name / "Invoice.pdf";
        std::filesystem::create_directories(copy.parent_path());
        if (r.copy) vyr_testing::write_text(copy, r.copy);
        // The delivered copy is sent under its own name only while its bytes equal scan.pdf;
        // otherwise scan.pdf itself goes out, so another batch's pages are never uploaded as this
        // one's.
        b.pdf = copy;
        ASSERT_TRUE(b.save().has_value());
        if (!r.scan_present) std::filesystem::remove(b.dir / "scan.pdf");

        link().resend_intake(data);
        auto got = server->requests();
        if (!r.filename) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(reload(b).sent.size(), 1u) << "a skipped batch gets no record";
            continue;
        }
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].header("X-Intake-Filename"), r.filename);
        EXPECT_EQ(got[0].body, "%PDF-1.7 scan");
        EXPECT_TRUE(reload(b).sent.back().ok);
    }
}

TEST_F(IntakeLinkTest, ResendKeepsRecordsSavedDuringTheUpload) {
    Batch b = add_batch(1, {waiting()});
    server->set_rules(json::array(
        {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", R"({"uid":"d"})"}, {"stall", 1.0}}}));
    std::size_t sent = 0;
    std::thread job([&] { sent = link().resend_intake(data); });
    // Wait until the upload has reached the server; the stalled answer then leaves a second in
    // which the batch can be saved.
    ASSERT_EQ(server->wait_for(1).size(), 1u);
    {
        // What a save of the same batch does meanwhile.
        auto hold = vyr_scan::lock_batch(b.dir);
        // Read again under the lock, so the new record is added to what is on disk now and not to
        // the older copy in b.
        Batch now = reload(b);
        now.sent.push_back(Sent::delivered("folder", "/home/u/Scans/x.pdf"));
        ASSERT_TRUE(now.save().has_value());
    }
    job.join();
    EXPECT_EQ(sent, 1u);
    Batch after = reload(b);
    ASSERT_EQ(after.sent.size(), 3u);
    EXPECT_EQ(after.sent[1].to, "folder");
    EXPECT_EQ(after.sent[2].detail, "Sent to Vyr Intake (d)");
}

TEST_F(IntakeLinkTest, SecondResendIsSkippedWhileOneRuns) {
    add_batch(1, {waiting()});
    server->set_rules(json::array(
        {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", R"({"uid":"d"})"}, {"stall", 1.0}}}));
    std::size_t first = 0;
    std::thread job([&] { first = link().resend_intake(data); });
    // Without this wait the second call could start first and do the sending itself.
    ASSERT_EQ(server->wait_for(1).size(), 1u);
    // This is a different IntakeLink object, so the mark that a resend is running is shared by the
    // whole process and not kept in the link.
    EXPECT_EQ(link().resend_intake(data), 0u);
    job.join();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(refs().size(), 1u);
    EXPECT_EQ(link().resend_intake(data), 0u) << "a finished resend lets the next one run";
}

// ---- requeue ---------------------------------------------------------------------------------

TEST_F(IntakeLinkTest, RequeueTakesKeyAndConnectionFailuresOnly) {
    // Texts the client writes when the key or the connection is at fault, made by the client itself.
    Batch probe = add_batch(50, {});
    // The probe batch has no delivery records, so neither the requeue nor the resend below picks
    // it up.
    auto failure = [&](intake::Connection c) {
        return intake::send(c, probe.dir / "scan.pdf", probe).detail;
    };
    std::string bad_key = failure({host, "k\n", ""});
    std::string insecure = failure({"http://intake.example.com", "k", ""});
    std::string bad_source = failure({host, "k", "a\r\nb"});
    // The client turns all three down before anything is sent.
    ASSERT_TRUE(server->requests().empty());

    // Only the last intake record decides: KeyFailureThenDelivered stays as it is because a
    // delivery followed the failure. OtherDestination mentions a key but belongs to "open", and
    // "KEY" in capitals does not match.
    struct Row {
        std::string name;
        std::vector<Sent> sent;
        bool requeued;
    } rows[] = {
        {"NoConnection", {Sent::failed("intake", "Connect Vyr Intake in Settings first")}, true},
        {"KeyNoLongerAccepted",
         {Sent::failed("intake", "Vyr Intake no longer accepts this key \u2014 connect again in Settings")},
         true},
        {"KeyRefused", {Sent::failed("intake", "Vyr Intake refused this key: scope")}, true},
        {"KeyWithLineBreak", {Sent::failed("intake", bad_key)}, true},
        {"InsecureAddress", {Sent::failed("intake", insecure)}, true},
        {"SourceWithLineBreak", {Sent::failed("intake", bad_source)}, true},
        {"UnreadablePdf",
         {Sent::failed("intake", "could not read the PDF: No such file or directory")},
         false},
        {"KeyFailureThenDelivered",
         {Sent::failed("intake", "Connect Vyr Intake in Settings first"),
          Sent::delivered("intake", "Sent to Vyr Intake (a)")},
         false},
        {"AlreadyWaiting", {waiting()}, false},
        {"OtherDestination", {Sent::failed("open", "no key here either")}, false},
        {"CaseMatters", {Sent::failed("intake", "KEY refused")}, false},
    };
    std::vector<Batch> batches;
    int age = 1;
    for (auto& r : rows) batches.push_back(add_batch(age++, r.sent));
    // Differs from kNow, so the time in the new record can only come from the clock at the
    // requeue.
    clock = 1'765'123'456;
    link().requeue_intake(data);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        Batch b = reload(batches[i]);
        if (!rows[i].requeued) {
            EXPECT_EQ(b.sent.size(), rows[i].sent.size());
            continue;
        }
        // The failed record stays as history and the waiting one is added after it.
        ASSERT_EQ(b.sent.size(), rows[i].sent.size() + 1);
        const Sent& again = b.sent.back();
        EXPECT_EQ(again.to, "intake");
        EXPECT_FALSE(again.ok);
        EXPECT_TRUE(again.pending);
        EXPECT_EQ(again.detail, "Waiting to send to Vyr Intake");
        EXPECT_EQ(again.at, 1'765'123'456);
        EXPECT_FALSE(again.record.has_value());
    }
    EXPECT_TRUE(server->requests().empty()) << "requeue sends nothing";

    // The six requeued batches go out with the next resend, with the one already waiting.
    server->set_rules(stored());
    EXPECT_EQ(link().resend_intake(data), 7u);
}

// A clock set before 1970 gives -5 seconds here; the record gets 0 instead of a negative time.
TEST_F(IntakeLinkTest, RequeueBeforeTheEpochRecordsZero) {
    Batch b = add_batch(1, {Sent::failed("intake", "Connect Vyr Intake in Settings first")});
    clock = -5;
    link().requeue_intake(data);
    EXPECT_EQ(reload(b).sent.back().at, 0);
}

// ---- connection, activity, station name --------------------------------------------------------

TEST_F(IntakeLinkTest, ConnectionIsMadeFromSettingsAndKeyEachTime) {
    auto c = link().intake_connection();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->host, host);
    EXPECT_EQ(c->key, kKey);
    EXPECT_EQ(c->source, "office");
    keys.value = "replaced";
    EXPECT_EQ(link().intake_connection()->key, "replaced");
    // One read of the key store for each connection made, so a replaced key takes effect at the
    // next use.
    EXPECT_EQ(keys.calls, (std::vector<std::string>{"read", "read"}));
    // The second string is not valid UTF-8: 0xC3 must be followed by a continuation byte, and 0x28
    // is not one.
    for (const char* unusable : {"", "\xc3\x28"}) {
        keys.value = unusable;
        EXPECT_FALSE(link().intake_connection().has_value());
    }
}

// A key store that answers only once the test lets it, as a locked keyring waits for a person.
class GatedKeyStore final : public vyr_scan::platform::KeyStore {
  public:
    using KeyStore::read;
    std::optional<std::string> read(Limit) override {
        // The bound only turns a reader on the wrong thread into a failure instead of a hang.
        (void)opened.wait_for(std::chrono::seconds(20));
        // Counted after the wait, so it stays 0 as long as the gate is closed.
        ++reads;
        return std::string(kKey);
    }
    tl::expected<void, std::string> store(std::string_view, Limit) override { return {}; }
    tl::expected<void, std::string> remove(Limit) override { return {}; }

    std::promise<void> gate;
    // Shared, so that each read can wait on the same gate. It is initialised from gate, which must
    // therefore be declared before it.
    std::shared_future<void> opened = gate.get_future().share();
    // Atomic because the reporter's thread counts while the test thread looks.
    std::atomic<int> reads{0};
};

TEST_F(IntakeLinkTest, ActivityReportsLeaveTheCallerAtOnceAndKeepTheirOrder) {
    // Declared before the reporter, whose destructor still sends what is queued and may read this
    // store.
    GatedKeyStore gated;
    IntakeEnv env;
    env.keys = &gated;
    env.settings = [this] { return vyr_scan_core::config::Intake{host, "office"}; };
    // The braces matter: with parentheses this line would declare a function taking a parameter
    // named env.
    vyr_scan::ActivityReporter reporter{IntakeLink(env)};
    EXPECT_TRUE(reporter.report("scanning", 0));
    EXPECT_TRUE(reporter.report("idle", 4));
    // A report that read the key on the calling thread would have sat out the 20 seconds and left
    // a count above 0.
    EXPECT_EQ(gated.reads.load(), 0) << "the caller waited for the key store";
    gated.gate.set_value();
    auto got = server->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].line, "POST /v1/station/activity HTTP/1.1");
    EXPECT_EQ(got[0].body, R"({"state":"scanning","pages":0,"station":"office"})");
    EXPECT_EQ(got[1].body, R"({"state":"idle","pages":4,"station":"office"})");
    EXPECT_EQ(got[1].header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(IntakeLinkTest, SendToIntakeDelivers) {
    server->set_rules(stored("abc"));
    Batch b = add_batch(1, {});
    Sent s = link().send_to_intake(b.dir / "scan.pdf", b);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.detail, "Sent to Vyr Intake (abc)");
    EXPECT_EQ(link().station_name(), "front-desk-scanner");
}

// Letters are lowercased, each run of other characters becomes one hyphen, and hyphens at the ends
// are dropped before "-scanner" is added. The two UTF-8 bytes of the u with dots thus give a
// single hyphen: "b-ro-scanner".
TEST(StationName, IsTheComputerNameInPlainLetters) {
    struct Row {
        const char* computer;
        const char* station;
    } rows[] = {
        {"Front Desk's iMac", "front-desk-s-imac-scanner"},
        {"B\u00fcro", "b-ro-scanner"},
        {"  Office 2  \n", "office-2-scanner"},
        {"--a--b--", "a-b-scanner"},
        {"\xff"
         "x",
         "x-scanner"},
        {"", "mac-scanner"},
        {"!!! ***", "mac-scanner"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.computer);
        EXPECT_EQ(vyr_scan::station_name_of(r.computer), r.station);
    }
}

// The value may be bare or in either kind of quotes, with escaped quotes resolved, and may follow
// other entries. An empty value counts as unknown and falls back to the host name, as a missing
// file does.
TEST(ComputerName, ReadsThePrettyHostName) {
    TempDir tmp;
    struct Row {
        const char* file;
        const char* name;  // nullptr: the host name
    } rows[] = {
        {"PRETTY_HOSTNAME=\"Front Desk's iMac\"\nCHASSIS=desktop\n", "Front Desk's iMac"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Reception'\n", "Reception"},
        {"PRETTY_HOSTNAME=Plain\n", "Plain"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
        {"PRETTY_HOSTNAME=\n", nullptr},
        {"", nullptr},
    };
    // gethostname may leave a cut-off name without its final zero; passing one byte less keeps the
    // last zero of the array.
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        vyr_testing::write_text(tmp.path() / "machine-info", r.file);
        EXPECT_EQ(vyr_scan::computer_name(tmp.path() / "machine-info"), r.name ? r.name : host);
    }
    EXPECT_EQ(vyr_scan::computer_name(tmp.path() / "missing"), host);
}

}  // namespace
