// The reading and writing rules shared by every record file.
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_scan_core/records/config.hpp"

namespace vyr_scan_core {
namespace {

// A row of the table of failing documents: the name only labels the trace when a row misbehaves,
// the text is what the reader gets.
struct Doc {
    const char* name;
    std::string text;
};

// Builds the smallest batch record that reads, with two places to vary it. The page text lands
// between the brackets of "pages", so it may be empty or hold one whole object. The extra text
// lands straight after the "sent" array and must therefore bring its own leading comma, as in
// ,"ended":null.
std::string batch_with(const std::string& extra, const std::string& page = "") {
    return R"({"id":"b","created":5,"profile":"p","pages":[)" + page + R"(],"sent":[])" + extra + "}";
}

// "version" has to stay the last key: the row for a page without a version cuts this text at its
// last ,"version" and puts the closing brace back.
const std::string kPage =
    R"({"id":1,"side":"back","kind":"bw","width":10,"height":20,"dpi":300,"steps":["a"],"blank":false,"removed":true,"turns":-1,"version":2})";

// Each text goes through config::from_json, and the row's own check then looks at the resulting
// settings. The texts are mostly raw string literals, so a backslash in them reaches the JSON
// reader instead of being resolved by the compiler.
TEST(JsonRead, DocumentsThatRead) {
    struct Row {
        const char* name;
        std::string text;
        std::function<void(const config::Config&)> check;
    };
    // The nesting row sits exactly on the limit: the outer object is one level and the 126
    // brackets add the rest, giving 127. Its twin among the failing documents has one bracket
    // more.
    const std::vector<Row> rows = {
        {"empty object is the built-in settings", "{}",
         [](const config::Config& c) { EXPECT_EQ(c, config::Config::make_default()); }},
        {"two trailing line feeds", "{\"keep_days\": 3}\n\n",
         [](const config::Config& c) { EXPECT_EQ(c.keep_days, 3u); }},
        {"unknown key skipped, even an object", R"({"zzz": {"a": [1, {"b": null}]}, "theme": "x"})",
         [](const config::Config& c) { EXPECT_EQ(c.theme, "x"); }},
        {"four window bounds", R"({"window": [0, 0.5, 1180, 780]})",
         [](const config::Config& c) {
             // The window is an optional, so this must hold before it is dereferenced below.
             // ASSERT_TRUE returns from the lambda only; the loop over the rows goes on.
             ASSERT_TRUE(c.window);
             EXPECT_EQ((*c.window)[1], 0.5f);
             EXPECT_EQ((*c.window)[2], 1180.0f);
         }},
        {"window null", R"({"window": null})", [](const config::Config& c) { EXPECT_FALSE(c.window); }},
        {"float beyond 32 bits reads as the largest finite", R"({"window": [1e300, -1e300, 0, 0]})",
         [](const config::Config& c) {
             // 1e300 fits a double but not a float, whose largest value is about 3.4e38. The
             // reader clamps it and keeps the sign, so no infinity gets into the settings.
             EXPECT_EQ((*c.window)[0], std::numeric_limits<float>::max());
             EXPECT_EQ((*c.window)[1], -std::numeric_limits<float>::max());
         }},
        {"keep_days at the top of its range", R"({"keep_days": 4294967295})",
         [](const config::Config& c) { EXPECT_EQ(c.keep_days, 4294967295u); }},
        {"escapes and non-ASCII", R"({"theme": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 \u2603 ü"})",
         [](const config::Config& c) {
             EXPECT_EQ(c.theme, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xE2\x98\x83 \xC3\xBC");
         }},
        {"nesting of 127 levels", R"({"zzz": )" + std::string(126, '[') + std::string(126, ']') + "}",
         [](const config::Config&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = config::from_json(row.text);
        // Has to stop the test, since the next line dereferences the result; the reader's message
        // is printed with the failure.
        ASSERT_TRUE(c) << c.error();
        row.check(*c);
    }
}

TEST(JsonRead, DocumentsThatFail) {
    // The rows run from broken syntax through repeated keys and nesting to values of the wrong
    // kind or range. Numbers sit just past their limit where there is one: 4294967296 is one more
    // than 32 bits hold, 256 one more than a byte holds. An integer field also refuses 30.0 and
    // 3e1, although both are whole numbers, because they are written as floats.
    const std::vector<Doc> rows = {
        {"empty file", ""},
        {"only white space", " \n"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"letter after the value", "{}x"},
        {"second value", "{} {}"},
        {"comment", "{} // c"},
        {"trailing comma", R"({"theme": "x",})"},
        {"single quotes", "{'theme': 'x'}"},
        {"unquoted key", "{theme: \"x\"}"},
        {"NaN", R"({"window": [NaN, 0, 0, 0]})"},
        {"leading plus", R"({"keep_days": +3})"},
        {"leading zero", R"({"keep_days": 03})"},
        {"bare dot", R"({"window": [.5, 0, 0, 0]})"},
        {"lone surrogate", R"({"theme": "\ud800"})"},
        {"unescaped control character", "{\"theme\": \"a\tb\"}"},
        {"invalid UTF-8", "{\"theme\": \"\xC3\x28\"}"},
        {"repeated key", R"({"theme": "a", "theme": "b"})"},
        {"repeated key deep inside", R"({"intake": {"host": "a", "host": "b"}})"},
        {"repeated key in a skipped value", R"({"zzz": {"a": 1, "a": 2}})"},
        {"nesting of 128 levels", R"({"zzz": )" + std::string(127, '[') + std::string(127, ']') + "}"},
        {"array in place of the record", "[]"},
        {"three window bounds", R"({"window": [1, 2, 3]})"},
        {"five window bounds", R"({"window": [1, 2, 3, 4, 5]})"},
        {"window bound null", R"({"window": [1, 2, 3, null]})"},
        {"keep_days -1", R"({"keep_days": -1})"},
        {"keep_days with a fraction", R"({"keep_days": 30.0})"},
        {"keep_days with an exponent", R"({"keep_days": 3e1})"},
        {"keep_days beyond 32 bits", R"({"keep_days": 4294967296})"},
        {"version null", R"({"version": null})"},
        {"theme a number", R"({"theme": 1})"},
        {"ocr language not a string", R"({"ocr_languages": ["en", 1]})"},
        {"colour text in capitals", R"({"profiles": [{"color": "Auto"}]})"},
        {"unknown colour", R"({"profiles": [{"color": "sepia"}]})"},
        {"sides in capitals", R"({"profiles": [{"sides": "BOTH"}]})"},
        {"negative dpi", R"({"profiles": [{"dpi": -300}]})"},
        {"fractional dpi", R"({"profiles": [{"dpi": 300.0}]})"},
        {"quality above 255", R"({"profiles": [{"quality": 256}]})"},
        {"sensitivity above 255", R"({"profiles": [{"cleanup": {"blank_sensitivity": 300}}]})"},
        {"repeated profile key", R"({"profiles": [{"dpi": 300, "dpi": 600}]})"},
        {"destination kind in capitals",
         R"({"profiles": [{"destinations": [{"kind": "Folder", "path": "/x"}]}]})"},
        {"destination unknown kind", R"({"profiles": [{"destinations": [{"kind": "mail"}]}]})"},
        {"destination without kind", R"({"profiles": [{"destinations": [{"path": "/x"}]}]})"},
        {"destination kind twice",
         R"({"profiles": [{"destinations": [{"kind": "intake", "kind": "intake"}]}]})"},
        {"destination kind not a string", R"({"profiles": [{"destinations": [{"kind": 0}]}]})"},
        {"folder without path", R"({"profiles": [{"destinations": [{"kind": "folder"}]}]})"},
        {"folder with null path", R"({"profiles": [{"destinations": [{"kind": "folder", "path": null}]}]})"},
        {"open with a numeric app", R"({"profiles": [{"destinations": [{"kind": "open", "app": 1}]}]})"},
        {"destination not an object", R"({"profiles": [{"destinations": ["folder"]}]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the refusal counts here; the wording of messages is checked in the next test.
        EXPECT_FALSE(config::from_json(row.text));
    }
}

// What a reader is told: where the file goes wrong and why, in our words.
TEST(JsonRead, FailuresSayWhereAndWhy) {
    // Columns count from 1 and in characters, not bytes. In the row with two accented letters the
    // bracket is the 16th character but the 18th byte, and 16 is expected. For a text that stops
    // short, the column is the one after the last character: the 3 stands in column 16, so 17 is
    // reported.
    const std::pair<std::string, std::string> rows[] = {
        {"", "the file is empty"},
        {" \n", "the file holds no JSON value"},
        {R"({"theme": x})", "the JSON is malformed at line 1, column 11: invalid literal"},
        {"{\n  \"theme\": \"a\",\n  \"keep_days\": 3", "the JSON stops short at line 3, column 17"},
        {"{\"theme\": \"\u00e9\u00e9\" ]}", "the JSON is malformed at line 1, column 16"},
        {R"({"profiles": [{"destinations": [{"kind": "folder", "path": "Scans"}]}]})",
         R"(the folder "Scans" of a destination is not a full path (one that begins with "/"))"},
    };
    for (const auto& [text, said] : rows) {
        SCOPED_TRACE(text);
        auto c = config::from_json(text);
        ASSERT_FALSE(c);
        // Searches for a part of the message, so the reader may put more text around it.
        EXPECT_NE(c.error().find(said), std::string::npos) << c.error();
        // nlohmann begins its own messages with this marker; finding it would mean that a library
        // text reached the user unchanged.
        EXPECT_EQ(c.error().find("json.exception"), std::string::npos) << c.error();
    }
    // The counterpart of the last row: the same profile with a full path reads, so the relative
    // path alone caused that refusal.
    EXPECT_TRUE(config::from_json(R"({"profiles": [{"destinations": [{"kind": "folder", "path": "/x"}]}]})"));
}

// The same idea for batch records, with good and bad texts in one table and the expected outcome
// in each row.
TEST(JsonRead, BatchFields) {
    struct Row {
        const char* name;
        std::string text;
        bool reads;
    };
    // Null is accepted for "ended", "pdf" and "intake_ref" but not for "pending" of a sent entry.
    // The numeric rows probe the edges: -9223372036854775808 is the lowest 64-bit value and reads,
    // while 2147483648 is one above the highest signed 32-bit value and fails.
    const std::vector<Row> rows = {
        {"optional fields missing", batch_with(""), true},
        {"optional fields null", batch_with(R"(,"ended":null,"pdf":null,"intake_ref":null)"), true},
        {"a page", batch_with("", kPage), true},
        {"created with a decimal point", R"({"id":"b","created":5.0,"profile":"p","pages":[],"sent":[]})",
         false},
        {"created far below 1970",
         R"({"id":"b","created":-9223372036854775808,"profile":"p","pages":[],"sent":[]})", true},
        {"no sent", R"({"id":"b","created":5,"profile":"p","pages":[]})", false},
        {"no id", R"({"created":5,"profile":"p","pages":[],"sent":[]})", false},
        {"page without version", batch_with("", kPage.substr(0, kPage.rfind(",\"version\"")) + "}"), false},
        {"page side in capitals",
         batch_with(
             "",
             R"({"id":1,"side":"Front","kind":"bw","width":1,"height":1,"dpi":1,"steps":[],"blank":false,"removed":false,"turns":0,"version":1})"),
         false},
        {"turns beyond 32 bits",
         batch_with(
             "",
             R"({"id":1,"side":"front","kind":"bw","width":1,"height":1,"dpi":1,"steps":[],"blank":false,"removed":false,"turns":2147483648,"version":1})"),
         false},
        {"sent without at",
         R"({"id":"b","created":5,"profile":"p","pages":[],"sent":[{"to":"folder","ok":true,"detail":"d"}]})",
         false},
        {"sent with fractional at",
         R"({"id":"b","created":5,"profile":"p","pages":[],"sent":[{"to":"folder","ok":true,"detail":"d","at":1.5}]})",
         false},
        {"sent with null pending",
         R"({"id":"b","created":5,"profile":"p","pages":[],"sent":[{"to":"folder","ok":true,"detail":"d","at":1,"pending":null}]})",
         false},
        {"sent ok and pending both true",
         R"({"id":"b","created":5,"profile":"p","pages":[],"sent":[{"to":"intake","ok":true,"detail":"d","at":1,"pending":true}]})",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The result converts to true when the record was read, whatever it holds; the content is
        // not compared.
        EXPECT_EQ(bool(batch::from_json(row.text)), row.reads);
    }
}

// Fixes the exact bytes of the written form, so a change of indentation, key order or escaping
// shows up here.
TEST(JsonWrite, PrettyFormAndFloats) {
    json::Writer w;
    w.begin_object();
    // key returns the writer itself, so the value that belongs to the key can be chained onto it.
    w.key("a").begin_array();
    w.begin_array();
    w.real(1.0f);
    w.real(0.97531f);
    w.real(-2.5f);
    w.end_array();
    w.end_array();
    w.key("e").begin_object();
    w.end_object();
    w.key("l").begin_array();
    w.end_array();
    w.key("s").string("q\"b\\/\x01\x1f\b\t\n\f\r\x7f\xC3\xA9");
    w.key("n").null();
    w.end_object();
    // finish can only be called on an rvalue, hence the move; the writer is not used again
    // afterwards.
    auto text = std::move(w).finish();
    ASSERT_TRUE(text);
    // Empty containers stay on one line as {} and [], while filled ones put each element on a line
    // of its own, even inside nested arrays.
    EXPECT_EQ(
        *text,
        "{\n  \"a\": [\n    [\n      1.0,\n      0.97531,\n      -2.5\n    ]\n  ],\n  \"e\": {},\n"
        "  \"l\": [],\n  \"s\": \"q\\\"b\\\\/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xC3\xA9\",\n  \"n\": null\n}");
}

TEST(JsonWrite, FloatsReadBackExactly) {
    // Mixes whole numbers, fractions without an exact binary form, and very small and very large
    // magnitudes.
    for (float f : {0.0f, 1180.0f, 0.1f, 1.0f / 3.0f, 1.25f, 0.8f, 1e-7f, 3.0e38f, -0.0f}) {
        SCOPED_TRACE(f);
        std::string s = json::format_float(f);
        // A float must still look like one in the file: 1180 has to keep a point or an exponent,
        // or it would read as an integer.
        EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
        EXPECT_EQ(std::stof(s), f);
    }
    // A non-finite float is never written as null or inf: that would lose the whole file.
    EXPECT_EQ(json::format_float(std::numeric_limits<float>::infinity()),
              json::format_float(std::numeric_limits<float>::max()));
    // NaN has no nearest finite value to clamp to, so it is written as zero.
    EXPECT_EQ(json::format_float(std::nanf("")), "0.0");
}

TEST(JsonWrite, InvalidUtf8) {
    json::Writer w;
    w.begin_object();
    // The byte 0xFF never occurs in valid UTF-8. A path must not be altered silently, as it would
    // then name another file, so the writer fails instead of replacing the byte.
    w.key("p").path(std::filesystem::path("/tmp/\xff"));
    // Writing goes on after the failure without a check; the writer remembers it and only finish
    // reports it.
    w.end_object();
    auto text = std::move(w).finish();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");

    // Other text keeps the file readable: the bad byte becomes U+FFFD.
    json::Writer t;
    t.begin_object();
    // The literal is split because b is a hex digit: written in one piece, \xffb would be taken as
    // a single escape. The expected text below is split for the same reason.
    t.key("s").string(
        "a\xff"
        "b");
    t.end_object();
    auto ok = std::move(t).finish();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok,
              "{\n  \"s\": \"a\xEF\xBF\xBD"
              "b\"\n}");
    // The repaired text must also pass our own strict parser, which refuses invalid UTF-8.
    EXPECT_TRUE(json::parse(*ok));
}

}  // namespace
}  // namespace vyr_scan_core
