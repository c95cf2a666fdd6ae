/*
 * Checks the updater from the inside out: first the signature, then the parsing of a release list,
 * the version comparison and the base address, and last the whole check against a local HTTPS
 * server. The list tests build JSON with entry and list_with, which sign it with test keys, and
 * then damage one detail to see which sentence comes back. The server tests share a fixture that
 * points the environment variable and the seam at its own server. Both are state of the whole
 * process, so the fixtures put them back after each test.
 */
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vyr_testing/https_server.hpp>
#include <vyr_testing/update.hpp>

#include "update/built_in.hpp"
#include "vyr_scan_core/update/update.hpp"

namespace update = vyr_scan_core::update;
using nlohmann::json;
using update_test::Key;
using vyr_testing::HttpsServer;
using vyr_testing::TempDir;

namespace {

// The digest of a fixed text, in lower-case hex, which both stored signatures below were made
// over.
const std::string kSha = vyr_scan_core::http::sha256_hex("abc");
// Stored signatures for version 26.1118.0, one per platform. They are literals rather than made by
// the test signer, so a changed message layout in verify_with shows up even if the signer changes
// along with it.
const std::string kDarwinSig =
    "dNusDXW/lDHyPf07HkBIpuIwDFQAjJfCYfpomI84o89EPgLc9w9JZhBvdZuGGAK2g8Km4/xdYsuBgKNalWgNAg==";
const std::string kLinuxSig =
    "M8mIQZX2ypDvhL9lZLtJnyDJZkQfTY1VyRxgPvC+S+/9Rzu/K89BRQ2JzAFDBoYwyuAtSwcDeQtCuAoYUdBjBA==";
// pick gives this one sentence for a bad digest and for a bad signature, so rows that expect it do
// not tell the two apart.
const std::string kUnsigned = "the release is not signed by Vyr Scan's release key; it was ignored";

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- the signature --------------------------------------------------------------------------

struct VerifyRow {
    // Shown by SCOPED_TRACE, so a failure in the shared loop names its row.
    const char* name;
    std::string version, platform, sha256, sig;
    bool ok;
};

TEST(UpdateSignature, GoldenVectorsAndNearMisses) {
    auto key = update_test::unhex(update_test::kPublicHex);
    // The signer's public half must equal the stored key. If it did not, the rows below would fail
    // for a reason that has nothing to do with verify_with.
    ASSERT_EQ(update_test::release_key().public_key(), key);
    // The first three rows verify; each later one spoils a single input. In "63 bytes" the
    // signature is cut from 88 to 84 characters, which is 21 whole groups of four or 63 bytes:
    // valid Base64, so only the length test refuses it. "QQ==QQ==" is two complete values, refused
    // because decoding must use up the whole text. The digest with a line feed fails since only
    // the signature is trimmed.
    const VerifyRow rows[] = {
        {"darwin", "26.1118.0", "darwin-arm64", kSha, kDarwinSig, true},
        {"linux", "26.1118.0", "linux-x86_64", kSha, kLinuxSig, true},
        {"blanks around the signature", "26.1118.0", "linux-x86_64", kSha, " \t" + kLinuxSig + "\n", true},
        {"final line feed", "26.1118.0", "linux-x86_64", kSha + "\n", kLinuxSig, false},
        {"upper-case sha256", "26.1118.0", "linux-x86_64", upper(kSha), kLinuxSig, false},
        {"other platform", "26.1118.0", "darwin-arm64", kSha, kLinuxSig, false},
        {"other version", "26.1118.1", "linux-x86_64", kSha, kLinuxSig, false},
        {"two padded values", "26.1118.0", "linux-x86_64", kSha, "QQ==QQ==", false},
        {"url-safe alphabet", "26.1118.0", "darwin-arm64", kSha,
         "dNusDXW_lDHyPf07HkBIpuIwDFQAjJfCYfpomI84o89EPgLc9w9JZhBvdZuGGAK2g8Km4_xdYsuBgKNalWgNAg==", false},
        {"no padding", "26.1118.0", "linux-x86_64", kSha, kLinuxSig.substr(0, kLinuxSig.size() - 2), false},
        {"63 bytes", "26.1118.0", "linux-x86_64", kSha,
         update_test::sign(update_test::release_key(), "26.1118.0", "linux-x86_64", kSha).substr(0, 84),
         false},
        {"empty", "26.1118.0", "linux-x86_64", kSha, "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(update::verify_with(key, r.version, r.platform, r.sha256, r.sig), r.ok);
    }
    // The inputs are those of a row that verifies, so the empty key alone causes the refusal.
    EXPECT_FALSE(update::verify_with({}, "26.1118.0", "linux-x86_64", kSha, kLinuxSig)) << "no key";
}

// ---- the release list -----------------------------------------------------------------------

json entry(const std::string& version, const std::string& file, const std::string& sha,
           const Key& key = update_test::release_key()) {
    // Signs the digest exactly as given and for linux-x86_64 only. A digest of 63 characters
    // therefore carries a valid signature, and its refusal must come from the length test in pick.
    return {{"file", file}, {"sha256", sha}, {"sig", update_test::sign(key, version, "linux-x86_64", sha)}};
}

// The version here and the one signed in the entry are separate arguments; they must agree for the
// list to be accepted.
json list_with(const std::string& version, json e) {
    return {{"version", version}, {"platforms", {{"linux-x86_64", std::move(e)}}}};
}

struct ListRow {
    // Names the row in failure output.
    const char* name;
    std::string text;
    std::string expect;  // the error, or the release as "version url sha256 page"
};

TEST(UpdateList, PickTakesOnlyTheSignedEntry) {
    const std::string b = "https://h/r";
    const std::string v = "26.1118.0";
    // The good list that most rows start from. It must stay unchanged while the rows are built,
    // since they copy it.
    auto signed_list = list_with(v, entry(v, "Vyr-Scan.zip", kSha));
    // Copies the good list, applies one change and returns the text. Nothing is signed again, so a
    // change to a signed field leaves the old signature in place.
    auto with = [&](auto change) {
        json l = signed_list;
        change(l);
        return l.dump();
    };
    auto& e = signed_list["platforms"]["linux-x86_64"];
    const std::string ok = fmt::format("{} {}/Vyr-Scan.zip {} {}/", v, b, kSha, b);
    // The order of tests in pick decides the sentence: version, then platform entry and file, then
    // file name, then signature. The "../x.zip" row is validly signed and still refused for its
    // name. A dmg with a folder or of the wrong type falls back to the plain page instead of
    // failing. The repeated key is written as raw text because a json object cannot hold the same
    // key twice.
    const ListRow rows[] = {
        {"signed", signed_list.dump(), ok},
        {"other keys ignored", with([](json& l) { l["notes"] = "x"; }), ok},
        {"upper-case sha256, signed over lower case",
         with([&](json& l) { l["platforms"]["linux-x86_64"]["sha256"] = upper(kSha); }), ok},
        {"dmg", with([](json& l) { l["dmg"] = "Vyr Scan.dmg"; }),
         fmt::format("{} {}/Vyr-Scan.zip {} {}/Vyr Scan.dmg", v, b, kSha, b)},
        {"dmg in a folder", with([](json& l) { l["dmg"] = "files/v.dmg"; }), ok},
        {"dmg not text", with([](json& l) { l["dmg"] = 3; }), ok},
        {"unsigned", with([](json& l) { l["platforms"]["linux-x86_64"].erase("sig"); }), kUnsigned},
        {"other key", list_with(v, entry(v, "Vyr-Scan.zip", kSha, update_test::other_key())).dump(),
         kUnsigned},
        {"sha256 of 63 characters", list_with(v, entry(v, "Vyr-Scan.zip", kSha.substr(1))).dump(), kUnsigned},
        {"sha256 not text", with([](json& l) { l["platforms"]["linux-x86_64"]["sha256"] = 1; }), kUnsigned},
        {"sig of two padded values",
         with([](json& l) { l["platforms"]["linux-x86_64"]["sig"] = "QQ==QQ=="; }), kUnsigned},
        {"signed for another version", with([](json& l) { l["version"] = "26.1119.0"; }), kUnsigned},
        {"file ../x.zip", list_with(v, entry(v, "../x.zip", kSha)).dump(), "the release names an odd file"},
        {"file a/b.zip", list_with(v, entry(v, "a/b.zip", kSha)).dump(), "the release names an odd file"},
        {"file not text", with([](json& l) { l["platforms"]["linux-x86_64"]["file"] = 7; }),
         "no build for linux-x86_64 in this release"},
        {"no platform entry", with([](json& l) { l["platforms"].erase("linux-x86_64"); }),
         "no build for linux-x86_64 in this release"},
        {"entry not an object", with([](json& l) { l["platforms"]["linux-x86_64"] = "x"; }),
         "no build for linux-x86_64 in this release"},
        {"no platforms", with([](json& l) { l.erase("platforms"); }),
         "no build for linux-x86_64 in this release"},
        {"no version", with([](json& l) { l.erase("version"); }), "the release list has no version"},
        {"version a number", with([](json& l) { l["version"] = 26; }), "the release list has no version"},
        {"a list, not an object", json::array({signed_list}).dump(), "the release list has no version"},
        {"repeated key", R"({"version":"1","version":"2","platforms":{}})",
         "the release list could not be read"},
        {"not JSON", "<html>", "the release list could not be read"},
    };
    (void)e;
    auto key = update_test::release_key().public_key();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = update::read_list(r.text, "linux-x86_64", key, b);
        // Result and error are flattened into one string, so a single comparison covers all four
        // fields, and an unexpected error shows its sentence.
        std::string shown =
            got ? fmt::format("{} {} {} {}", got->version, got->url, got->sha256, got->page) : got.error();
        EXPECT_EQ(shown, r.expect);
    }
}

// The version names files and folders in the work folder: anything but dotted numbers is refused,
// even when it is signed.
TEST(UpdateList, OnlyDottedNumbersAreVersions) {
    auto key = update_test::release_key().public_key();
    // Each list is signed for the very version it names, so the refusal can come only from
    // plain_version. The values cover path pieces, an empty piece in the middle and at either end,
    // a suffix, empty text and a leading blank.
    for (std::string v : {"../x", "/", "26.1118.0/..", "1..2", ".1", "1.", "26.1118.1-beta", "", " 26.1"}) {
        SCOPED_TRACE(v);
        auto got =
            update::read_list(list_with(v, entry(v, "f.zip", kSha)).dump(), "linux-x86_64", key, "https://h");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "the release list has no version");
    }
    // The number of pieces is free: one and four pass as well as three.
    for (std::string v : {"26", "26.1118.0", "0.0.0.1"}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(update::read_list(list_with(v, entry(v, "f.zip", kSha)).dump(), "linux-x86_64", key,
                                      "https://h"));
    }
}

// Also fixes how newer treats text that plain_version would refuse, since the current version
// reaches it without that test.
TEST(UpdateVersion, NewerComparesNumbersPieceByPiece) {
    struct Row {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // The number of twenty nines does not fit 64 bits and counts as 0. So "99999999999999999999.1"
    // reads as 0, 1 and is above 0, 0, while the same number alone is 0 and below 1. The last row
    // uses the largest 64-bit value, which still compares exactly.
    const Row rows[] = {
        {"26.1117.10", "26.1117.9", true},
        {"26.1117.9", "26.1117.10", false},
        {"26.1117", "26.1117.0", false},
        {"26.1117.0", "26.1117", false},
        {"26.1117.1-beta", "26.1117.0", false},
        {"26.1118.0", "26.1117.1", true},
        {"26.1117.1", "26.1117.1", false},
        {" 27 . 1", "26.9", true},
        {"26.1117.0.1", "26.1117", true},
        {"99999999999999999999.1", "0.0", true},
        {"99999999999999999999", "1", false},
        {"", "0", false},
        {"18446744073709551615", "18446744073709551614", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("{} vs {}", r.candidate, r.current));
        EXPECT_EQ(update::newer(r.candidate, r.current), r.newer);
    }
}

TEST(UpdateVersion, SafePageName) {
    EXPECT_EQ(update::safe_page_name(std::string("v.dmg")), "v.dmg");
    // An empty name is returned as it is, not turned into no name.
    EXPECT_EQ(update::safe_page_name(std::string("")), "");
    EXPECT_EQ(update::safe_page_name(std::string("files/v.dmg")), std::nullopt);
    EXPECT_EQ(update::safe_page_name(std::nullopt), std::nullopt);
}

// ---- the base address -----------------------------------------------------------------------

class UpdateBase : public ::testing::Test {
  protected:
    // The variable belongs to the process, so a value left behind would reach base() in later
    // tests.
    void TearDown() override { ::unsetenv("VYR_SCAN_UPDATE_URL"); }
};

TEST_F(UpdateBase, FromTheVariableElseBuiltIn) {
    // Trimmed of slashes in the same way as base(), so the expectation holds however the built-in
    // address is written.
    std::string built_in(update::kBuiltInBase);
    while (!built_in.empty() && built_in.back() == '/') built_in.pop_back();
    struct Row {
        const char* name;
        // No value means the variable is removed; an empty string means it is set but empty. Both
        // must lead to the built-in address.
        std::optional<std::string> value;
        std::string base;
    };
    const Row rows[] = {
        {"unset", std::nullopt, built_in},
        {"blank", " \t ", built_in},
        {"empty", "", built_in},
        {"not UTF-8", "https://h\xff", built_in},
        {"two slashes", "https://h//", "https://h"},
        {"kept untrimmed", " https://h/u ", " https://h/u "},
        {"path", "https://h/a/b/", "https://h/a/b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.value) {
            ::setenv("VYR_SCAN_UPDATE_URL", r.value->c_str(), 1);
        } else {
            ::unsetenv("VYR_SCAN_UPDATE_URL");
        }
        EXPECT_EQ(update::base(), r.base);
    }
    // check refuses a plain http address outside this computer, so the built-in one has to start
    // with https.
    EXPECT_EQ(built_in.rfind("https://", 0), 0u) << built_in;
}

// ---- check against a server -----------------------------------------------------------------

class UpdateCheck : public ::testing::Test {
  protected:
    // The server must exist first, since its address and CA file feed the variable and the seam.
    // The slash added to the address lets these tests also cover its removal in base().
    void SetUp() override {
        server = std::make_unique<HttpsServer>(tmp.path());
        ::setenv("VYR_SCAN_UPDATE_URL", (server->url() + "/").c_str(), 1);
        seam.key = update_test::release_key().public_key();
        seam.ca_file = server->ca_file();
        update::set_seam(seam);
    }
    void TearDown() override {
        // An empty seam brings back the defaults, among them the built-in key.
        update::set_seam({});
        ::unsetenv("VYR_SCAN_UPDATE_URL");
    }
    // The server takes a list of rules, so the single one is wrapped in an array.
    void serve(const json& rule) { server->set_rules(json::array({rule})); }
    // Puts the version into the file name too, so the download address in the result shows which
    // list was read.
    void serve_list(const std::string& version) {
        serve({{"match", "GET /latest.json"},
               {"body", list_with(version, entry(version, "Vyr-Scan-" + version + ".zip", kSha)).dump()}});
    }

    // Declared before the server, which was given its path: members are destroyed in reverse
    // order, so the folder outlives the server.
    TempDir tmp;
    std::unique_ptr<HttpsServer> server;
    update::Seam seam;
};

TEST_F(UpdateCheck, SignedNewerReleaseIsOffered) {
    serve_list("26.1118.0");
    auto got = update::check("26.1117.1");
    ASSERT_TRUE(got) << got.error();
    // Two layers are tested: the check succeeded, and it found something newer.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->version, "26.1118.0");
    EXPECT_EQ((*got)->url, server->url() + "/Vyr-Scan-26.1118.0.zip");
    EXPECT_EQ((*got)->sha256, kSha);
    EXPECT_EQ((*got)->page, server->url() + "/");
    auto seen = server->requests();
    // Exactly one request: a check fetches the list but not the release file it names.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line, "GET /latest.json HTTP/1.1");
    // The version in this header comes from the kUserAgent constant, not from the argument of
    // check, so the text has to follow that constant.
    EXPECT_EQ(seen[0].header("User-Agent"), "VyrScan/26.1117.1");
}

TEST_F(UpdateCheck, OlderOrSameReleaseIsNone) {
    // One older version and one equal to the current one. Both are properly signed, so the answer
    // is a success without a release, not an error.
    for (const char* v : {"26.1117.0", "26.1117.1"}) {
        serve_list(v);
        auto got = update::check("26.1117.1");
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->has_value()) << v;
    }
}

// Without a key or with the placeholder address the check says so and asks no server.
TEST_F(UpdateCheck, BuildThatCannotTakeAReleaseAsksNoServer) {
    const std::string placeholder(update::kPlaceholderBase);
    struct Row {
        const char* name;
        bool key;
        std::string base;
        // Serves as the expected result of unconfigured() and as the error text of check.
        std::optional<std::string> expect;  // none: the check goes through
    };
    const Row rows[] = {
        {"key and address", true, server->url(), std::nullopt},
        {"no key", false, server->url(), "This build has no release key, so it cannot check for updates."},
        {"placeholder address", true, placeholder + "/",
         "This build has no release address, so it cannot check for updates."},
        {"neither", false, placeholder,
         "This build has no release key or address, so it cannot check for updates."},
    };
    serve_list("26.1118.0");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // "No key" has to be an empty vector. Resetting the optional would make release_key fall
        // back to the built-in key, and the row would depend on the build.
        seam.key = r.key ? update_test::release_key().public_key() : std::vector<unsigned char>();
        update::set_seam(seam);
        ::setenv("VYR_SCAN_UPDATE_URL", r.base.c_str(), 1);
        // The server keeps its requests across rows, so the count is taken before each check and
        // compared afterwards.
        const std::size_t asked = server->requests().size();
        EXPECT_EQ(update::unconfigured(), r.expect);
        auto got = update::check("26.1117.1");
        if (r.expect) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *r.expect);
            EXPECT_EQ(server->requests().size(), asked);
        } else {
            // Shows that the served list is acceptable, so the other rows fail because of their
            // configuration alone.
            EXPECT_TRUE(got && got->has_value()) << (got ? "" : got.error());
        }
    }
    // A key of the wrong length is no key.
    EXPECT_EQ(update::unconfigured(std::vector<unsigned char>(31, 1), server->url()),
              "This build has no release key, so it cannot check for updates.");
}

TEST_F(UpdateCheck, FailedRequestsGiveTheirSentence) {
    const std::string b = server->url();
    struct Row {
        const char* name;
        json rule;
        // Only the beginning is compared, because the transport may add details, such as times,
        // after its message.
        std::string expect;  // the error starts with this
    };
    // The size row is one byte above the limit of 10,485,760, and its sentence lacks "could not
    // reach" since the server did answer. The redirect row expects an error with status 302, so
    // the Location header is not followed. The last row passes the transport and fails in
    // read_list.
    const Row rows[] = {
        {"not found",
         {{"status", 404}, {"body", "gone"}},
         "could not reach " + b + ": The requested URL returned error: 404"},
        {"server error",
         {{"status", 500}},
         "could not reach " + b + ": The requested URL returned error: 500"},
        {"redirect",
         {{"status", 302},
          {"headers", json::array({json::array({"Location", "https://example.com/latest.json"})})}},
         "could not reach " + b + ": The requested URL returned error: 302"},
        {"body of 10 MiB + 1", {{"size", 10'485'761}}, "the answer is longer than 10485760 bytes"},
        {"stall past the limit", {{"stall", 5}}, "could not reach " + b + ": Operation timed out"},
        {"repeated key",
         {{"body", R"({"version":"1","version":"2"})"}},
         "the release list could not be read"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Long enough for 10 MiB through the test server, short against the stall.
        seam.list_limit = std::chrono::milliseconds(r.rule.contains("stall") ? 300 : 20'000);
        update::set_seam(seam);
        serve(r.rule);
        auto got = update::check("26.1117.1");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().substr(0, r.expect.size()), r.expect) << got.error();
    }
}

TEST_F(UpdateCheck, ServerOfAnUnknownCaIsRefused) {
    serve_list("26.1118.0");
    // Takes away only the CA file; key, address and list stay good, so the failure comes from the
    // TLS connection.
    seam.ca_file.reset();
    update::set_seam(seam);
    auto got = update::check("26.1117.1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("could not reach " + server->url() + ": ", 0), 0u) << got.error();
    // The exact wording belongs to the TLS library, so only one word of it is looked for.
    EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
}

TEST_F(UpdateCheck, PlainHttpOnlyToThisComputer) {
    ::setenv("VYR_SCAN_UPDATE_URL", "http://example.com/r", 1);
    auto got = update::check("26.1117.1");
    ASSERT_FALSE(got);
    // The address is refused before a request is built, so this test needs no network.
    EXPECT_EQ(got.error(), "could not reach http://example.com/r: updates are fetched only over https");
    // To this machine it is allowed: the request goes out (and meets a TLS server).
    ::setenv("VYR_SCAN_UPDATE_URL", fmt::format("http://127.0.0.1:{}", server->port()).c_str(), 1);
    got = update::check("26.1117.1");
    ASSERT_FALSE(got);
    // The check still fails, as the server expects TLS; what matters is that the reason is no
    // longer the refusal of plain http.
    EXPECT_EQ(got.error().find("only over https"), std::string::npos) << got.error();
}

}  // namespace
