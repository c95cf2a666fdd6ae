/*
 * These tests run the intake client against a local HTTPS server and check both sides of an
 * exchange: the outcome the client reports and the requests the server logged. A test scripts the
 * answers with set_rules, calls attempt, send, check, activity or preview, then reads the log back
 * through requests(). The fixture builds the server first, because the seam needs its CA file and
 * the connection its address. The seam is state set through a free function, so it outlives a
 * fixture and is put back in TearDown. The tests of the pure helpers at the end need no server.
 */
#include "vyr_scan_core/intake/intake.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <vyr_testing/https_server.hpp>

namespace intake = vyr_scan_core::intake;
using nlohmann::json;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
using vyr_scan_core::batch::Sent;
using vyr_testing::HttpsServer;
using vyr_testing::Recorded;
using vyr_testing::TempDir;

namespace {

// Gives the expected digest as two lowercase hex digits per byte, worked out apart from the client
// so that a wrong hash there cannot confirm itself.
std::string sha256_hex(std::string_view bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

// Builds a rule list with a single rule and no "match", so the same answer serves the upload and
// the preview that follows it.
json answer(int status, std::string body = {}) {
    return json::array({{{"status", status}, {"body", body}}});
}

// A server of our own CA, a batch folder with a PDF and two pages, and a connection to it.
class IntakeTest : public ::testing::Test {
  protected:
    // The order matters: the server writes into a folder that must exist, the seam takes its CA
    // file, and the connection takes its url.
    void SetUp() override {
        std::filesystem::create_directories(tmp.path() / "server");
        std::filesystem::create_directories(tmp.path() / "batch");
        server = std::make_unique<HttpsServer>(tmp.path() / "server", answer(201, R"({"uid":"abc"})"));
        intake::set_seam({server->ca_file(), intake::Limits{}});
        conn = {server->url(), "secret-key", "office-scanner"};
        batch.id = "20251117-083000";
        // This is 2025-11-17 08:30:00 UTC, the moment the upload test expects in
        // X-Intake-Scanned-At.
        batch.created = 1763368200;
        batch.dir = tmp.path() / "batch";
        batch.intake_ref = "7f0c6f0e-3c36-4d43-9a8e-2b7f3f3f9e11";
        PageRec p1;
        p1.id = 1;
        PageRec p2;
        p2.id = 2;
        batch.pages = {p1, p2};
        pdf = batch.dir / "Invoice 2025.pdf";
        vyr_testing::write_text(pdf, "%PDF-1.7 test document");
        // Only the first page gets a preview file. At 1000 bytes it is far below the preview
        // limit, so a plain successful send makes two requests: the upload, then the preview. A
        // test that wants a preview of the second page has to write that file itself.
        vyr_testing::write_text(batch.pages[0].view(batch.dir), std::string(1000, 'j'));
    }
    // Without this the next test in the process would start with this server's CA file and
    // whatever limits the test had set.
    void TearDown() override { intake::set_seam({}); }

    std::vector<Recorded> requests() const { return server->requests(); }

    // Declared first and so destroyed last: the server goes down before the folder that holds its
    // files.
    TempDir tmp;
    std::unique_ptr<HttpsServer> server;
    intake::Connection conn;
    Batch batch;
    std::filesystem::path pdf;
};

// ---- status of an upload: outcome and record -------------------------------------------------

struct UploadRow {
    const char* name;
    int status;
    const char* body;
    // ok and pending are read together: both false means a final refusal, while pending marks a
    // record that is still waiting to be sent.
    bool ok;
    bool pending;
    const char* detail;
    // Expected Attempt::service_down. It is narrower than pending: a 500 leaves the record waiting
    // without marking the service as down, a 502 does both.
    bool down;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const UploadRow& r, std::ostream* os) {
    *os << r.name;
}

// Deriving from the fixture gives each row a fresh server, batch and log, so no row depends on the
// one before it.
class UploadStatus : public IntakeTest, public ::testing::WithParamInterface<UploadRow> {};

TEST_P(UploadStatus, MapsToOutcomeAndRecord) {
    const UploadRow& row = GetParam();
    // The row's answer is tied to the upload; the catch-all behind it gives 204 to requests that
    // no earlier rule takes.
    server->set_rules(
        json::array({{{"match", "POST /v1/documents"}, {"status", row.status}, {"body", row.body}},
                     {{"match", "*"}, {"status", 204}}}));
    intake::Attempt a = intake::attempt(conn, pdf, batch);
    EXPECT_EQ(a.sent.to, "intake");
    EXPECT_EQ(a.sent.ok, row.ok);
    EXPECT_EQ(a.sent.pending, row.pending);
    EXPECT_EQ(a.sent.detail, row.detail);
    // attempt reports an outcome but leaves the record field unset, whatever the status was.
    EXPECT_FALSE(a.sent.record.has_value());
    EXPECT_EQ(a.service_down, row.down);
}

// A 200, 201 or 202 counts as sent only if the body is an object with a string uid; otherwise the
// scan stays pending, as with {"uid":42}. A 409 that names a uid is a success too, since the
// service then has the document, while a 409 without one is final. 401, 403 and 422 are final
// refusals that quote the service where it gave a reason. 204, 302 and the 5xx rows stay pending,
// and of these 502, 503 and 504 also report the service as down.
const UploadRow kUploadRows[] = {
    {"Created", 201, R"({"uid":"abc"})", true, false, "Sent to Vyr Intake (abc)", false},
    {"Ok", 200, R"({"uid":"u-1_x"})", true, false, "Sent to Vyr Intake (u-1_x)", false},
    {"Accepted", 202, R"({"uid":"abc","more":[1,2]})", true, false, "Sent to Vyr Intake (abc)", false},
    {"NumericUid", 201, R"({"uid":42})", false, true,
     "Waiting to send to Vyr Intake: Vyr Intake answered without a document id", false},
    {"NotJson", 201, "stored", false, true,
     "Waiting to send to Vyr Intake: Vyr Intake answered without a document id", false},
    {"ArrayBody", 200, R"(["uid","abc"])", false, true,
     "Waiting to send to Vyr Intake: Vyr Intake answered without a document id", false},
    {"Unauthorized", 401, "", false, false,
     "Vyr Intake no longer accepts this key \u2014 connect again in Settings", false},
    {"ForbiddenJson", 403, R"({"error":"missing intake:ingest"})", false, false,
     "Vyr Intake refused this key: missing intake:ingest", false},
    {"ForbiddenText", 403, "no scope", false, false, "Vyr Intake refused this key: no scope", false},
    {"ConflictWithUid", 409, R"({"uid":"abc"})", true, false, "Sent to Vyr Intake (abc)", false},
    {"ConflictWithoutUid", 409, R"({"error":"dup"})", false, false,
     R"(Vyr Intake refused it (409): {"error":"dup"})", false},
    {"TooLargeJson", 422, R"({"error":"too large"})", false, false,
     "Vyr Intake refused the scan (422): too large", false},
    {"TooLargeText", 422, "file too big", false, false, "Vyr Intake refused the scan (422): file too big",
     false},
    {"NoContent", 204, "", false, true, "Waiting to send to Vyr Intake: Vyr Intake had a problem (204)",
     false},
    {"Redirect", 302, "", false, true, "Waiting to send to Vyr Intake: Vyr Intake had a problem (302)",
     false},
    {"ServerError", 500, "", false, true, "Waiting to send to Vyr Intake: Vyr Intake had a problem (500)",
     false},
    {"BadGateway", 502, "", false, true, "Waiting to send to Vyr Intake: Vyr Intake had a problem (502)",
     true},
    {"Unavailable", 503, "", false, true, "Waiting to send to Vyr Intake: Vyr Intake had a problem (503)",
     true},
    {"GatewayTimeout", 504, "", false, true, "Waiting to send to Vyr Intake: Vyr Intake had a problem (504)",
     true},
};

// The row name becomes part of the test name, so names must be unique within the table and hold
// only characters GoogleTest accepts there, which rules out blanks and hyphens.
INSTANTIATE_TEST_SUITE_P(Rows, UploadStatus, ::testing::ValuesIn(kUploadRows),
                         [](const auto& info) { return std::string(info.param.name); });

// What a service says goes into the record and onto a terminal: a few hundred bytes of it, each
// control character written out; an id no service could mean is not taken.
TEST_F(IntakeTest, AnswersAreKeptShortAndOnOneLine) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        bool ok;
        std::string starts;
    };
    // The literal is split after \x07 because a hex escape takes in as many hex digits as follow,
    // and the letters of "bad" are all hex digits. The bytes C2 9B are the UTF-8 form of U+009B, a
    // control character above the ASCII range.
    const std::string noise =
        "\x1b[2J\x07"
        "bad\r\nnews\xC2\x9B";
    // The same noise as it must appear in a record: the backslashes are doubled here, so these are
    // visible characters and not escapes.
    const std::string shown = "\\u{1b}[2J\\u{7}bad\\r\\nnews\\u{9b}";
    const std::string big(10'000'000, 'z');
    // The "zz" after the noise shows that text behind the control characters is kept and that the
    // cut comes later. The overlong id is a final failure that names its size instead of quoting
    // it, whereas an id of exactly kMaxUid bytes is accepted, though its display is shortened too.
    const Row rows[] = {
        {"refused, plain", 400, noise + big, false, "Vyr Intake refused the scan (400): " + shown + "zz"},
        {"refused, JSON", 422, json{{"error", noise + big}}.dump(), false,
         "Vyr Intake refused the scan (422): " + shown + "zz"},
        {"key refused", 403, json{{"error", noise}}.dump(), false, "Vyr Intake refused this key: " + shown},
        {"conflict", 409, noise + big, false, "Vyr Intake refused it (409): " + shown + "zz"},
        {"id of five megabytes", 201, json{{"uid", std::string(5'000'000, 'u')}}.dump(), false,
         "Vyr Intake answered with a document id of 5000000 bytes, too long to be one"},
        {"id at the limit", 201, json{{"uid", std::string(intake::kMaxUid, 'u')}}.dump(), true,
         "Sent to Vyr Intake (uuu"},
        {"id with an escape", 201,
         json{{"uid",
               "a\x1b"
               "b"}}
             .dump(),
         true, "Sent to Vyr Intake (a\\u{1b}b)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The body goes through a file that is rewritten for each row before the rules point to
        // it. The name hides the answer() helper inside this loop.
        const auto answer = tmp.path() / "server" / "answer";
        vyr_testing::write_text(answer, row.body);
        server->set_rules(
            json::array({{{"match", "POST /v1/documents"}, {"status", row.status}, {"file", answer.string()}},
                         {{"match", "*"}, {"status", 204}}}));
        const Sent sent = intake::send(conn, pdf, batch);
        EXPECT_EQ(sent.ok, row.ok);
        EXPECT_FALSE(sent.pending);
        // rfind with position 0 can match at the very start only, so this is a starts-with test;
        // the rest of the text is left open because it is cut somewhere after the "zz".
        EXPECT_EQ(sent.detail.rfind(row.starts, 0), 0u) << sent.detail.substr(0, 200);
        // The bound covers the whole sentence, fixed words included, even where the service
        // answered with ten million bytes.
        EXPECT_LE(sent.detail.size(), 340u);
        // The cast matters where char is signed: bytes of 0x80 and up would otherwise be negative
        // and count as control characters.
        EXPECT_TRUE(std::none_of(sent.detail.begin(), sent.detail.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        })) << sent.detail;
    }
}

// ---- the key test ------------------------------------------------------------------------------

struct CheckRow {
    const char* name;
    int status;
    const char* error;  // empty: the key works
};

void PrintTo(const CheckRow& r, std::ostream* os) {
    *os << r.name;
}

class CheckStatus : public IntakeTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(CheckStatus, MapsToSentence) {
    const CheckRow& row = GetParam();
    // Every status comes with a Location header, so a client that followed redirects would show up
    // as a wrong sentence or a wrong request count.
    server->set_rules(
        json::array({{{"status", row.status},
                      {"body", "ignored"},
                      {"headers", json::array({json::array({"Location", "https://elsewhere.test/"})})}}}));
    auto r = intake::check(conn);
    if (std::string(row.error).empty()) {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(r.has_value()) << r.error();
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.error);
    }
    auto got = requests();
    ASSERT_EQ(got.size(), 1u) << "a redirect is never followed";
    EXPECT_EQ(got[0].line, "GET /v1/documents/00000000000000000000000000 HTTP/1.1");
}

// The check asks for a document id made of zeros, so 404 and 400 count as a working key: the
// service got past the key and objected to the document alone. 401 and 403 blame the key, 301 and
// 302 the address, and 407 a proxy, so that the user is not told to replace a good key.
const CheckRow kCheckRows[] = {
    {"Ok", 200, ""},
    {"NotFound", 404, ""},
    {"BadRequest", 400, ""},
    {"Unauthorized", 401, "Vyr Intake did not accept that key."},
    {"Forbidden", 403, "That key is not allowed to send documents (it needs intake:ingest)."},
    {"ServerError", 500, "Vyr Intake had a problem (500)."},
    {"Unavailable", 503, "Vyr Intake had a problem (503)."},
    {"Moved", 301, "The address answered with a redirect (301); check the address."},
    {"Found", 302, "The address answered with a redirect (302); check the address."},
    {"ProxyLogin", 407, "A proxy on the way asked for its own login (407)."},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckStatus, ::testing::ValuesIn(kCheckRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, CheckSendsBearerAndSourceAfterLibcurlsOwnHeaders) {
    // Both trailing slashes must go before the path is appended; otherwise the request line below
    // would start with "///v1".
    conn.host = server->url() + "//";
    conn.key = "secret-key ";  // a trailing blank is part of the key as stored
    ASSERT_TRUE(intake::check(conn).has_value());
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "GET /v1/documents/00000000000000000000000000 HTTP/1.1");
    std::vector<std::string> names = got[0].names();
    // The whole list is compared, so an extra header, a missing one or a changed order fails the
    // test.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization", "X-Intake-Source"}));
    EXPECT_EQ(got[0].header("User-Agent"), "vyr-scan-mac");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer secret-key ");
    EXPECT_EQ(got[0].header("X-Intake-Source"), "office-scanner");
}

TEST_F(IntakeTest, CheckWithBlankKeyMakesNoRequest) {
    // This key also holds a line break, yet the answer is the sentence for an empty key: the test
    // for blanks comes before the test for characters a header cannot carry.
    conn.key = " \t\n ";
    auto r = intake::check(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Paste a key first.");
    EXPECT_TRUE(requests().empty());
}

TEST_F(IntakeTest, UnreachableHostIsQuotedAsStored) {
    // The short-lived server gets a folder of its own, so it does not touch the files of the
    // fixture's server.
    TempDir other;
    std::string host;
    {
        // A port that just had a listener and now has none.
        std::filesystem::create_directories(other.path() / "s");
        HttpsServer gone(other.path() / "s");
        // The slashes are trimmed for the request, but the error has to repeat the address just as
        // it was stored, slashes included.
        host = gone.url() + "//";
    }
    conn.host = host;
    auto r = intake::check(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Could not reach " + host + ": ", 0), 0u) << r.error();

    intake::Attempt a = intake::attempt(conn, pdf, batch);
    EXPECT_TRUE(a.sent.pending);
    EXPECT_EQ(a.sent.detail.rfind("Waiting to send to Vyr Intake: could not reach Vyr Intake (", 0), 0u)
        << a.sent.detail;
    // With no HTTP answer at all the service counts as down, like a 502 to 504 and unlike a 500.
    EXPECT_TRUE(a.service_down);
}

// ---- the upload request ------------------------------------------------------------------------

TEST_F(IntakeTest, UploadCarriesItsHeadersInOrder) {
    conn.host = server->url() + "//";
    Sent s = intake::send(conn, pdf, batch);
    ASSERT_TRUE(s.ok) << s.detail;
    auto got = requests();
    // At least one, not exactly one: the preview request follows the upload in the log.
    ASSERT_GE(got.size(), 1u);
    const Recorded& up = got[0];
    EXPECT_EQ(up.line, "POST /v1/documents HTTP/1.1");
    std::vector<std::string> want = {
        "Host",           "User-Agent",          "Accept",          "Authorization",
        "Content-Type",   "X-Intake-Ref",        "X-Intake-Sha256", "X-Intake-Filename",
        "X-Intake-Pages", "X-Intake-Scanned-At", "X-Intake-Clock",  "X-Intake-Source"};
    std::vector<std::string> names;
    for (const auto& n : up.names()) {
        // Content-Length is left out of the comparison, so its place among the other headers is
        // not pinned.
        if (n != "Content-Length") names.push_back(n);
    }
    EXPECT_EQ(names, want);
    EXPECT_EQ(up.header("Authorization"), "Bearer secret-key");
    EXPECT_EQ(up.header("Content-Type"), "application/pdf");
    EXPECT_EQ(up.header("X-Intake-Ref"), *batch.intake_ref);
    // The digest is checked twice: here as the client declares it, and on the next line as the
    // server worked it out from the bytes it received.
    EXPECT_EQ(up.header("X-Intake-Sha256"), sha256_hex("%PDF-1.7 test document"));
    EXPECT_EQ(up.sha256, sha256_hex("%PDF-1.7 test document"));
    EXPECT_EQ(up.header("X-Intake-Filename"), "Invoice 2025.pdf");
    // Both pages count although only the first has a preview file on disk.
    EXPECT_EQ(up.header("X-Intake-Pages"), "2");
    EXPECT_EQ(up.header("X-Intake-Scanned-At"), "2025-11-17T08:30:00Z");
    EXPECT_EQ(up.header("X-Intake-Clock"), "ntp");
    EXPECT_EQ(up.header("X-Intake-Source"), "office-scanner");
}

TEST_F(IntakeTest, LargeUploadDoesNotWaitForContinue) {
    // 1536 * 1024 is 1,572,864 bytes, large enough for libcurl to add "Expect: 100-continue" by
    // default and hold the body back until the server replies. The header must be absent, and the
    // body must still arrive whole.
    std::string big(1536 * 1024, 'p');
    vyr_testing::write_text(pdf, big);
    intake::set_seam({server->ca_file(), intake::Limits{.upload = std::chrono::milliseconds(5000)}});
    Sent s = intake::send(conn, pdf, batch);
    ASSERT_TRUE(s.ok) << s.detail;
    auto got = requests();
    ASSERT_GE(got.size(), 1u);
    EXPECT_FALSE(got[0].header("Expect").has_value());
    EXPECT_EQ(got[0].size, big.size());
    EXPECT_EQ(got[0].sha256, sha256_hex(big));
}

TEST_F(IntakeTest, EmptySourceSendsNoSourceHeader) {
    conn.source = "";
    ASSERT_TRUE(intake::send(conn, pdf, batch).ok);
    // The loop covers the preview as well as the upload, since both normally carry the source.
    for (const auto& r : requests()) {
        EXPECT_FALSE(r.header("X-Intake-Source").has_value()) << r.line;
    }
}

TEST_F(IntakeTest, MissingPdfIsRefusedWithoutRequest) {
    Sent s = intake::send(conn, batch.dir / "gone.pdf", batch);
    EXPECT_FALSE(s.ok);
    // Not pending, because a later try would find the file just as absent.
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.detail, "could not read the PDF: No such file or directory");
    EXPECT_TRUE(requests().empty());
}

TEST_F(IntakeTest, NoConnectionOrReferenceFailsWithoutRequest) {
    Sent none = intake::send(std::nullopt, pdf, batch);
    EXPECT_FALSE(none.ok);
    EXPECT_FALSE(none.pending);
    EXPECT_EQ(none.detail, "Connect Vyr Intake in Settings first");
    // The connection is valid from here on, so the missing reference alone must stop the send.
    batch.intake_ref.reset();
    Sent noref = intake::send(conn, pdf, batch);
    EXPECT_FALSE(noref.ok);
    EXPECT_EQ(noref.detail, "this scan has no Intake reference");
    EXPECT_TRUE(requests().empty());
}

TEST_F(IntakeTest, AnswerPastTheLimitIsAnAnswerWithoutBody) {
    server->set_rules(
        json::array({{{"status", 201}, {"body", R"({"uid":"abc"})"}, {"size", intake::kMaxAnswer + 1}}}));
    intake::Attempt a = intake::attempt(conn, pdf, batch);
    EXPECT_TRUE(a.sent.pending);
    EXPECT_EQ(a.sent.detail, "Waiting to send to Vyr Intake: Vyr Intake answered without a document id");
    EXPECT_FALSE(a.service_down);
}

TEST_F(IntakeTest, AnswerAtTheLimitIsRead) {
    // Pad the JSON with blanks up to exactly the limit.
    std::string body = R"({"uid":"abc"})";
    // The size is taken before the append, so 13 bytes of JSON plus kMaxAnswer - 13 blanks make
    // exactly kMaxAnswer. Blanks after a JSON value are allowed, so the uid can still be read.
    body += std::string(intake::kMaxAnswer - body.size(), ' ');
    server->set_rules(json::array({{{"match", "POST /v1/documents"}, {"status", 201}, {"body", body}}}));
    EXPECT_EQ(intake::send(conn, pdf, batch).detail, "Sent to Vyr Intake (abc)");
}

TEST_F(IntakeTest, StalledServerRunsIntoTheTimeLimit) {
    server->set_rules(json::array({{{"status", 201}, {"body", R"({"uid":"abc"})"}, {"stall", 5}}}));
    // Limits is filled by position; with the same 400 ms in all four places the order of its
    // fields does not matter here.
    intake::Limits short_limits{std::chrono::milliseconds(400), std::chrono::milliseconds(400),
                                std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
    intake::set_seam({server->ca_file(), short_limits});
    auto t0 = std::chrono::steady_clock::now();
    intake::Attempt a = intake::attempt(conn, pdf, batch);
    auto r = intake::check(conn);
    // Two calls of about 400 ms each should end near 0.8 s. The bound of 4 s leaves room for a
    // slow machine and still fails if a call waits without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_TRUE(a.sent.pending);
    EXPECT_EQ(a.sent.detail.rfind("Waiting to send to Vyr Intake: could not reach Vyr Intake (", 0), 0u)
        << a.sent.detail;
    EXPECT_TRUE(a.service_down);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Could not reach " + conn.host + ": ", 0), 0u) << r.error();
}

TEST_F(IntakeTest, UntrustedCertificateIsATransportFailure) {
    intake::set_seam({});  // the system's CAs know nothing of the test CA
    auto r = intake::check(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Could not reach ", 0), 0u) << r.error();
    intake::Attempt a = intake::attempt(conn, pdf, batch);
    EXPECT_TRUE(a.sent.pending);
    EXPECT_TRUE(a.service_down);
    // The TLS handshake fails before any HTTP is exchanged, so neither the key nor the PDF reaches
    // the server.
    EXPECT_TRUE(requests().empty());
}

// ---- addresses the key must not travel to ------------------------------------------------------

struct AddressRow {
    const char* name;
    const char* host;
};

void PrintTo(const AddressRow& r, std::ostream* os) {
    *os << r.name;
}

class InsecureAddress : public IntakeTest, public ::testing::WithParamInterface<AddressRow> {};

TEST_P(InsecureAddress, IsRefusedBeforeAnyRequest) {
    conn.host = GetParam().host;
    auto r = intake::check(conn);
    ASSERT_FALSE(r.has_value());
    // The refusal has to tell the user which kind of address is wanted, and the next check makes
    // sure it does not quote the key.
    EXPECT_NE(r.error().find("https://"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("secret-key"), std::string::npos);
    Sent s = intake::send(conn, pdf, batch);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.pending) << "a waiting record would be retried forever";
    EXPECT_NE(s.detail.find("Connect Vyr Intake"), std::string::npos) << s.detail;
    // No result is looked at here; the call shows that a refused address does not make activity
    // throw or crash.
    intake::activity(conn, "idle", 1);
}

const AddressRow kAddressRows[] = {
    {"PlainHttp", "http://intake.example.com"},
    {"PlainHttpPrivateNet", "http://192.168.1.20:8080"},
    {"OtherProtocol", "ftp://intake.example.com"},
    {"FileUrl", "file:///etc"},
    {"NoScheme", "intake.example.com"},
    {"Empty", ""},
    {"ControlInHost", "https://intake.example.com\r\nX: y"},
};

INSTANTIATE_TEST_SUITE_P(Rows, InsecureAddress, ::testing::ValuesIn(kAddressRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, PlainHttpToLoopbackIsAllowed) {
    // The server speaks TLS only, so the plain request fails on the wire, not before it.
    conn.host = "http://127.0.0.1:" + std::to_string(server->port());
    auto r = intake::check(conn);
    ASSERT_FALSE(r.has_value());
    // This wording belongs to a failed connection, so the address itself passed the test that
    // refuses the rows above.
    EXPECT_EQ(r.error().rfind("Could not reach ", 0), 0u) << r.error();
}

// ---- header values ----------------------------------------------------------------------------

TEST_F(IntakeTest, KeyWithLineBreakIsAKeyProblemAndNeverSent) {
    // Unlike the trailing blank in the earlier test, a line break cannot be sent as part of the
    // key, because it would end the Authorization line. The key is refused, not trimmed.
    conn.key = "secret-key\n";
    auto r = intake::check(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("key"), std::string::npos);
    Sent s = intake::send(conn, pdf, batch);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.pending);
    EXPECT_NE(s.detail.find("key"), std::string::npos) << s.detail;
    EXPECT_EQ(s.detail.find("secret"), std::string::npos) << "the key never shows in a record";
    intake::activity(conn, "idle", 1);
    intake::preview(conn, "abc", "jpeg");
    // A single look at the log covers all four calls above: check, send, activity and preview.
    EXPECT_TRUE(requests().empty());
}

TEST_F(IntakeTest, SourceThatWouldInjectAHeaderIsRefused) {
    // Sent as it stands, this would add a second X-Intake-Pages line. The value is refused as a
    // whole instead of being cut at the line break.
    conn.source = "office\r\nX-Intake-Pages: 99";
    EXPECT_FALSE(intake::check(conn).has_value());
    Sent s = intake::send(conn, pdf, batch);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.pending);
    EXPECT_NE(s.detail.find("Connect Vyr Intake"), std::string::npos) << s.detail;
    intake::activity(conn, "scanning", 0);
    EXPECT_TRUE(requests().empty());
}

TEST_F(IntakeTest, ReferenceWithControlCharacterIsRefused) {
    batch.intake_ref = "ref\r\nX-Evil: 1";
    Sent s = intake::send(conn, pdf, batch);
    EXPECT_FALSE(s.ok);
    // A final failure, since the same stored reference would be refused again on each retry.
    EXPECT_FALSE(s.pending);
    EXPECT_TRUE(requests().empty());
}

TEST_F(IntakeTest, FileNameControlCharactersAreReplaced) {
    // A file name is repaired where a key, source or reference is refused, because the scan can be
    // delivered without its exact name. CR, LF and 0x7f each become one underscore, which gives
    // "a__X-Evil: 1_.pdf".
    std::filesystem::path odd = batch.dir / "a\r\nX-Evil: 1\x7f.pdf";
    vyr_testing::write_text(odd, "%PDF-1.7 odd");
    Sent s = intake::send(conn, odd, batch);
    ASSERT_TRUE(s.ok) << s.detail;
    auto got = requests();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].header("X-Intake-Filename"), "a__X-Evil: 1_.pdf");
    EXPECT_FALSE(got[0].header("X-Evil").has_value());
}

TEST_F(IntakeTest, FileNameInvalidUtf8IsReplaced) {
    // 0xFC followed by "r" is not valid UTF-8, so that byte alone is replaced with U+FFFD and the
    // rest of the name survives.
    std::filesystem::path odd = batch.dir / "B\xfcro.pdf";
    vyr_testing::write_text(odd, "%PDF-1.7 odd");
    ASSERT_TRUE(intake::send(conn, odd, batch).ok);
    auto got = requests();
    ASSERT_GE(got.size(), 1u);
    // The server reads header bytes as Latin-1: U+FFFD arrives as its three UTF-8 bytes.
    EXPECT_EQ(got[0].header("X-Intake-Filename"), "B\u00ef\u00bf\u00bdro.pdf");
}

// ---- the preview -------------------------------------------------------------------------------

struct PreviewRow {
    const char* name;
    // Size in bytes of the first page's preview file.
    std::size_t size;
    bool sent;
};

void PrintTo(const PreviewRow& r, std::ostream* os) {
    *os << r.name;
}

class PreviewSize : public IntakeTest, public ::testing::WithParamInterface<PreviewRow> {};

TEST_P(PreviewSize, IsSentOnlyUpToTheLimit) {
    std::string jpeg(GetParam().size, 'j');
    vyr_testing::write_text(batch.pages[0].view(batch.dir), jpeg);
    Sent s = intake::send(conn, pdf, batch);
    EXPECT_TRUE(s.ok) << s.detail;
    auto got = requests();
    // A preview over the limit is skipped without a word: the send is still ok, and the missing
    // second request is the one sign of it.
    ASSERT_EQ(got.size(), GetParam().sent ? 2u : 1u);
    if (GetParam().sent) {
        // The id in this path comes from the server's answer to the upload, the "abc" set in
        // SetUp.
        EXPECT_EQ(got[1].line, "POST /v1/documents/abc/preview HTTP/1.1");
        EXPECT_EQ(got[1].header("Content-Type"), "image/jpeg");
        EXPECT_EQ(got[1].header("Authorization"), "Bearer secret-key");
        EXPECT_EQ(got[1].header("X-Intake-Source"), "office-scanner");
        EXPECT_EQ(got[1].sha256, sha256_hex(jpeg));
    }
}

// The limit is 512 * 1024 = 524,288 bytes and is inclusive: that size is sent, one byte more is
// not.
const PreviewRow kPreviewRows[] = {
    {"Small", 1000, true},
    {"AtLimit", 524'288, true},
    {"OneOver", 524'289, false},
    {"SixHundredKB", 600'000, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, PreviewSize, ::testing::ValuesIn(kPreviewRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeTest, PreviewIsOfTheFirstKeptPage) {
    batch.pages[0].removed = true;
    // The record is changed before view() is asked for the path, so the file is written where the
    // changed page is looked up.
    batch.pages[1].version = 3;
    vyr_testing::write_text(batch.pages[1].view(batch.dir), "second page");
    ASSERT_TRUE(intake::send(conn, pdf, batch).ok);
    auto got = requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("X-Intake-Pages"), "1");
    EXPECT_EQ(got[1].sha256, sha256_hex("second page"));
}

TEST_F(IntakeTest, AllPagesRemovedSendsNoPreview) {
    for (auto& p : batch.pages) p.removed = true;
    ASSERT_TRUE(intake::send(conn, pdf, batch).ok);
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    // With no page kept the PDF still goes out, with a page count of 0.
    EXPECT_EQ(got[0].header("X-Intake-Pages"), "0");
}

TEST_F(IntakeTest, MissingPreviewFileStillDelivers) {
    // The preview is an extra: when its file is gone the upload still counts as sent, and no
    // second request is made.
    std::filesystem::remove(batch.pages[0].view(batch.dir));
    EXPECT_TRUE(intake::send(conn, pdf, batch).ok);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(IntakeTest, DocumentIdThatIsNotPlainSkipsThePreview) {
    // The id would become part of the preview's path, where "../" climbs to another endpoint, "/"
    // adds a segment, "?" starts a query and "%2e" may be decoded to a dot. Such ids still count
    // as a delivery and appear in the record, but no URL is built from them.
    for (const char* uid : {"../../v1/station/activity", "a b", "a/b", "x?y=1", "a%2e"}) {
        SCOPED_TRACE(uid);
        // The log is removed in each round, so the count below covers this id's requests alone.
        std::filesystem::remove(server->log_path());
        server->set_rules(json::array({{{"status", 201}, {"body", json{{"uid", uid}}.dump()}}}));
        Sent s = intake::send(conn, pdf, batch);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.detail, fmt::format("Sent to Vyr Intake ({})", uid));
        EXPECT_EQ(requests().size(), 1u);
    }
}

// ---- activity ----------------------------------------------------------------------------------

TEST_F(IntakeTest, ActivityBodyIsCompactJsonInKeyOrder) {
    intake::activity(conn, "scanning", 0);
    // An empty source drops the header but stays in the body as "station":"".
    conn.source = "";
    intake::activity(conn, "idle", 7);
    conn.source = "quote\" back\\slash";
    intake::activity(conn, "idle", 1);
    auto got = requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].line, "POST /v1/station/activity HTTP/1.1");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    // Compared as text, not as parsed JSON, because parsing would hide both the key order and any
    // blanks.
    EXPECT_EQ(got[0].body, R"({"state":"scanning","pages":0,"station":"office-scanner"})");
    EXPECT_EQ(got[0].header("X-Intake-Source"), "office-scanner");
    EXPECT_EQ(got[1].body, R"({"state":"idle","pages":7,"station":""})");
    EXPECT_FALSE(got[1].header("X-Intake-Source").has_value());
    EXPECT_EQ(got[2].body, R"({"state":"idle","pages":1,"station":"quote\" back\\slash"})");
}

// ---- pure helpers ------------------------------------------------------------------------------

TEST(ScannedAt, FollowsTheYearRules) {
    // There are three outcomes. Years 0 to 9999 are written out, years -9999 to -1 give an empty
    // string, and anything beyond either end falls back to the epoch. The paired rows sit one
    // second apart on either side of a boundary, and the two int64 extremes check that the
    // arithmetic copes with the whole range.
    struct Row {
        int64_t seconds;
        const char* text;
    } rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1763368200, "2025-11-17T08:30:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "1970-01-01T00:00:00Z"},   // year 10000
        {-62167219200, "0000-01-01T00:00:00Z"},   // year 0
        {-62167219201, ""},                       // year -1
        {-377705116800, ""},                      // -9999-01-01
        {-377705116801, "1970-01-01T00:00:00Z"},  // year -10000
        {INT64_MAX, "1970-01-01T00:00:00Z"},
        {INT64_MIN, "1970-01-01T00:00:00Z"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seconds);
        EXPECT_EQ(intake::scanned_at(r.seconds), r.text);
    }
}

TEST(JsonField, TakesOnlyTopLevelStrings) {
    struct Row {
        const char* body;
        std::optional<std::string> uid;
    } rows[] = {
        {R"({"uid":"abc"})", "abc"},
        {R"({"uid":""})", ""},
        {R"({"other":1,"uid":"x\u00e9"})", "x\u00e9"},
        {R"({"uid":42})", std::nullopt},
        {R"({"uid":null})", std::nullopt},
        {R"({"uid":["abc"]})", std::nullopt},
        {R"({"inner":{"uid":"abc"}})", std::nullopt},
        {R"(["abc"])", std::nullopt},
        {R"("abc")", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"({"uid":"abc")", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(intake::json_field(r.body, "uid"), r.uid);
    }
}

}  // namespace
