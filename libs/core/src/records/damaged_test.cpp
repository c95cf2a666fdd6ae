/*
 * Runs several kinds of stored record through several kinds of damage: the load must give a
 * reason, the next save must move the damaged bytes to a sibling ending in .unreadable, and the
 * record must then read without complaint. One table holds damaged file contents, the other gives
 * each record kind its path, load and save as callables, so a single loop covers all pairs. A
 * second test pins the wording of the settings sentence and tells a missing file from a folder in
 * its place.
 */
#include "vyr_scan_core/records/damaged.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_scan_core/records/config.hpp"

namespace vyr_scan_core {
namespace {

namespace fs = std::filesystem;
using vyr_testing::read_text;
using vyr_testing::TempHome;
using vyr_testing::write_text;

// Damage that each record file meets: the record must read as its stand-in, say why, and be
// kept aside before anything replaces it.
const std::pair<const char*, std::string> kDamage[] = {
    {"cut short", "{\"current\": \"docu"},
    {"repeated key", "{\"theme\": \"a\", \"theme\": \"b\"}"},
    {"byte-order mark", "\xEF\xBB\xBF{}"},
    {"wrong type", "{\"keep_days\": \"thirty\", \"id\": 5, \"made\": \"x\"}"},
    {"not an object", "[1, 2, 3]"},
};

// Adapts one record type to the common loop. The callables receive the home folder as an argument
// because each pair of record and damage runs in a new one.
struct Kind {
    const char* name;
    std::function<fs::path(const fs::path& home)> file;
    // The reason the load gives, empty when it gives none.
    std::function<std::string(const fs::path& home)> reason;
    std::function<bool(const fs::path& home)> replace;  // the save that rewrites the file
};

const Kind kKinds[] = {
    {"settings", [](const fs::path& h) { return h / "config.json"; },
     [](const fs::path&) {
         // Takes no folder, so the result depends on the TempHome that is alive in the calling
         // test.
         auto loaded = config::Config::load_checked();
         if (loaded.problem) {
             EXPECT_EQ(loaded.config, config::Config::make_default());
         }
         return loaded.problem.value_or("");
     },
     [](const fs::path&) {
         auto c = config::Config::load();
         c.theme = "dark";
         return c.save().has_value();
     }},
    {"calibration", [](const fs::path& h) { return h / "calibration.json"; },
     [](const fs::path& h) {
         auto loaded = calibration::load_checked(h);
         if (loaded.problem) {
             EXPECT_TRUE(loaded.map.empty());
         }
         return loaded.problem.value_or("");
     },
     [](const fs::path& h) { return calibration::store(h, "S1", calibration::Calibration{}).has_value(); }},
    {"batch", [](const fs::path& h) { return h / "batches" / "b" / "state.json"; },
     [](const fs::path& h) {
         auto b = batch::Batch::read(h / "batches" / "b");
         return b ? std::string() : b.error();
     },
     [](const fs::path& h) {
         // Filled by hand, since the damaged state file cannot be read into a batch; id and dir
         // must match the path in the row's first lambda.
         batch::Batch b;
         b.id = "b";
         b.dir = h / "batches" / "b";
         return b.save().has_value();
     }},
};

TEST(DamagedRecords, AreReportedAndKeptBeforeBeingReplaced) {
    for (const auto& kind : kKinds) {
        for (const auto& [damage, bytes] : kDamage) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.name, damage));
            // A new home for each pair, so that no record or copy of the pair before is seen.
            TempHome home;
            const fs::path file = kind.file(home.path());
            write_text(file, bytes);
            const std::string reason = kind.reason(home.path());
            EXPECT_FALSE(reason.empty());
            fs::path copy = file;
            copy += ".unreadable";
            // Puts a file where the copy will go, so the check below proves that the newest
            // damaged bytes win.
            write_text(copy, "an older copy");
            ASSERT_TRUE(kind.replace(home.path()));
            EXPECT_EQ(read_text(copy), bytes) << "the unreadable file is kept, replacing an older copy";
            // The save has written a good record, which the second save below depends on: it must
            // find nothing to keep.
            EXPECT_EQ(kind.reason(home.path()), "");
            // A readable file is replaced without a copy.
            fs::remove(copy);
            ASSERT_TRUE(kind.replace(home.path()));
            EXPECT_FALSE(fs::exists(copy));
        }
    }
}

TEST(DamagedRecords, SettingsSentenceNamesFileAndReason) {
    TempHome home;
    // Well-formed JSON with a number where the theme text belongs, so the reason comes from the
    // type check and not from the parser.
    write_text(home.path() / "config.json", "{\"theme\": 3}");
    auto loaded = config::Config::load_checked();
    ASSERT_TRUE(loaded.problem);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // sentence begins with this text.
    EXPECT_EQ(loaded.problem->rfind(
                  fmt::format("settings: {} could not be read (", (home.path() / "config.json").string()), 0),
              0u)
        << *loaded.problem;
    EXPECT_NE(loaded.problem->find("); using the default settings"), std::string::npos) << *loaded.problem;
    fs::remove(home.path() / "config.json");
    EXPECT_FALSE(config::Config::load_checked().problem) << "a missing file is no fault";
    fs::create_directories(home.path() / "config.json");
    EXPECT_TRUE(config::Config::load_checked().problem) << "a folder in its place";
}

}  // namespace
}  // namespace vyr_scan_core
