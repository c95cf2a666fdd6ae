/*
 * Tests how calibrations are kept as JSON: the written text, what the reader accepts, and the file
 * operations built on both. The first tests pass text straight through map_to_json and
 * map_from_json. Later ones use a calibration.json in a temporary home, filled by hand or by
 * store, and read it back with load or load_checked. The last one runs store and forget from two
 * threads on the same file.
 */
#include "vyr_scan_core/records/calibration.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <vyr_testing/testing.hpp>

namespace vyr_scan_core::calibration {
namespace {

namespace fs = std::filesystem;
using vyr_testing::read_text;
using vyr_testing::TempHome;
using vyr_testing::write_text;

// Only the front is filled, so one value covers both a present side and an absent one. 0.97531 has
// no exact float form, which makes its written digits worth checking.
Calibration sample(int64_t made) {
    Calibration c;
    c.made = made;
    c.front = SideGains{300, {{1.0f, 0.97531f, 1.25f}, {0.8f, 1.1f, 1.0f}}, 1};
    return c;
}

TEST(CalibrationFile, WrittenForm) {
    // B is given before A, yet the expected text starts with A: the order of the keys decides, not
    // the order of insertion.
    Map m{{"B", sample(5)}, {"A", Calibration{}}};
    auto text = map_to_json(m);
    ASSERT_TRUE(text);
    // An absent side is written as null rather than left out, and a whole gain keeps its decimal
    // point (1.0).
    EXPECT_EQ(*text,
              "{\n  \"A\": {\n    \"made\": 0,\n    \"front\": null,\n    \"back\": null\n  },\n"
              "  \"B\": {\n    \"made\": 5,\n    \"front\": {\n      \"dpi\": 300,\n      \"gains\": [\n"
              "        [\n          1.0,\n          0.97531,\n          1.25\n        ],\n"
              "        [\n          0.8,\n          1.1,\n          1.0\n        ]\n      ],\n"
              "      \"weak\": 1\n    },\n    \"back\": null\n  }\n}");
    EXPECT_EQ(*map_from_json(*text), m);
    EXPECT_EQ(*map_to_json({}), "{}");
}

TEST(CalibrationFile, ReadingRules) {
    struct Row {
        const char* name;
        const char* text;
        bool reads;
    };
    // A calibration may lack made or a side and may hold unknown keys, but a side that is present
    // needs its weak count and exactly three numbers in each gain. A repeated serial reads, while
    // a repeated key inside one calibration does not.
    const Row rows[] = {
        {"no made, front null, no back", R"({"s": {"front": null}})", true},
        {"same serial twice: the later wins", R"({"s": {"made": 1}, "s": {"made": 2}})", true},
        {"integer gains", R"({"s": {"front": {"dpi": 300, "gains": [[1, 1, 1]], "weak": 0}}})", true},
        {"unknown keys", R"({"s": {"x": 1, "front": {"dpi": 1, "gains": [], "weak": 0, "y": [1]}}})", true},
        {"side without weak", R"({"s": {"front": {"dpi": 300, "gains": []}}})", false},
        {"two-number gain", R"({"s": {"front": {"dpi": 300, "gains": [[1, 1]], "weak": 0}}})", false},
        {"four-number gain", R"({"s": {"front": {"dpi": 300, "gains": [[1, 1, 1, 1]], "weak": 0}}})", false},
        {"null gain", R"({"s": {"front": {"dpi": 300, "gains": [[1, null, 1]], "weak": 0}}})", false},
        {"repeated key in a calibration", R"({"s": {"made": 1, "made": 2}})", false},
        {"text after the object", R"({} x)", false},
        {"made with a fraction", R"({"s": {"made": 1.5}})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = map_from_json(row.text);
        EXPECT_EQ(bool(m), row.reads) << (m ? "" : m.error());
    }
    // The table only shows that a repeated serial reads; this shows which of the two is kept.
    EXPECT_EQ(map_from_json(R"({"s": {"made": 1}, "s": {"made": 2}})")->at("s").made, 2);
}

// A gain of 0 or 1e38 turned every kept page black and every text page blank, without a word.
TEST(CalibrationFile, GainsOutsideWhatASensorNeedsAreUnreadable) {
    struct Row {
        const char* gain;
        bool reads;
    };
    // Both ends of the range belong to it: 0.5 and 4 read, 0.49 and 4.01 do not. 1e38 still fits a
    // float, so reading the number alone would not turn it down; 1e39 does not fit.
    const Row rows[] = {{"0.5", true},   {"4", true},      {"0.8", true},   {"1.25", true},
                        {"0", false},    {"0.49", false},  {"4.01", false}, {"-1", false},
                        {"1e38", false}, {"-1e38", false}, {"1e39", false}, {"1e-30", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.gain);
        // The row's gain sits between two gains of 1, so it alone decides whether the text reads.
        const std::string text = std::string(R"({"s": {"front": {"dpi": 300, "gains": [[1, )") + row.gain +
                                 R"(, 1]], "weak": 0}}})";
        auto m = map_from_json(text);
        EXPECT_EQ(bool(m), row.reads) << (m ? "" : m.error());
        if (!m) {
            // The message has to name the gain, or a row could pass by failing for an unrelated
            // reason.
            EXPECT_NE(m.error().find("gain"), std::string::npos) << m.error();
        }
        TempHome home;
        write_text(home.path() / "calibration.json", text);
        // The same text through a file: one bad gain empties the map, and the problem is what
        // tells this apart from having no calibrations.
        const Loaded loaded = load_checked(home.path());
        EXPECT_EQ(loaded.map.empty(), !row.reads);
        EXPECT_EQ(loaded.problem.has_value(), !row.reads);
    }
}

TEST(CalibrationFile, StoreAndForget) {
    TempHome home;
    const fs::path file = home.path() / "calibration.json";
    // No file yet counts as an empty map.
    EXPECT_TRUE(load(home.path()).empty());
    ASSERT_TRUE(store(home.path(), "S2", sample(2)));
    ASSERT_TRUE(store(home.path(), "S1", sample(1)));
    EXPECT_LT(read_text(file).find("\"S1\""), read_text(file).find("\"S2\""));
    Calibration replaced;
    replaced.made = 9;
    // The new value has a back but no front, so the comparison below shows that store replaces the
    // whole entry instead of merging its sides.
    replaced.back = SideGains{600, {}, 0};
    ASSERT_TRUE(store(home.path(), "S2", replaced));
    EXPECT_EQ(load(home.path()).at("S2"), replaced);

    const std::string before = read_text(file);
    // Forgetting an unknown serial succeeds and leaves the bytes as they were.
    ASSERT_TRUE(forget(home.path(), "nobody"));
    EXPECT_EQ(read_text(file), before);
    ASSERT_TRUE(forget(home.path(), "S1"));
    ASSERT_TRUE(forget(home.path(), "S2"));
    EXPECT_EQ(read_text(file), "{}");

    // Valid JSON, but 1 is not a calibration. It loads as an empty map, and a store over it
    // succeeds with the new entry as the only one.
    write_text(file, "{\"s\": 1}");
    EXPECT_TRUE(load(home.path()).empty());
    ASSERT_TRUE(store(home.path(), "S", sample(3)));
    EXPECT_EQ(load(home.path()).size(), 1u);
}

// The pages thread stores while the main thread forgets: neither may undo the other.
TEST(CalibrationFile, StoreAndForgetKeepOrder) {
    TempHome home;
    std::thread storer([&] {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(store(home.path(), "keep-" + std::to_string(i), sample(i)));
    });
    std::thread forgetter([&] {
        // These serials are never stored, so a missing "keep-" entry at the end would point to a
        // forget that wrote back a map read before a store.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(forget(home.path(), "other-" + std::to_string(i)));
    });
    storer.join();
    forgetter.join();
    EXPECT_EQ(load(home.path()).size(), 200u);
}

}  // namespace
}  // namespace vyr_scan_core::calibration
