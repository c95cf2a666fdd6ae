/*
 * Runs the settings edits against a real config.json in a temporary home and checks the result
 * both in the returned value and in the stored file. The cases cover single field edits, the order
 * of destinations, removing profiles and edits from two threads. Tests that need a special
 * starting state save it first, since an edit loads the file again and would not see a change held
 * in memory.
 */
#include "settings/edit.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "vyr_testing/testing.hpp"

namespace vyr_scan::settings {
namespace {

using vyr_scan_core::config::Config;

class Edits : public ::testing::Test {
  protected:
    vyr_testing::TempHome home;
    // Taken from a separately made default configuration, so the tests rely on default profiles
    // getting the same ids each time.
    std::string first = Config::make_default().profiles.front().id;
};

TEST_F(Edits, EachEditLandsInTheFile) {
    struct Row {
        const char* what;
        std::function<Edited()> edit;
        // Applied twice per row, to the returned config and to the one parsed from the file.
        std::function<bool(const Config&)> holds;
    };
    const std::vector<Row> rows{
        {"name trimmed", [&] { return store_profile_name(first, " \u00a0Mail\u3000 "); },
         [&](const Config& c) { return c.profiles[0].name == "Mail"; }},
        {"empty pattern", [&] { return store_name_pattern(first, ""); },
         [&](const Config& c) { return c.profiles[0].name_pattern.empty(); }},
        {"dpi", [&] { return store_dpi(first, set_dpi, 600); },
         [&](const Config& c) { return c.profiles[0].dpi == 600; }},
        {"flag", [&] { return store_profile_flag(first, set_whiten, false); },
         [&](const Config& c) { return !c.profiles[0].cleanup.whiten; }},
        {"unknown id changes nothing", [&] { return store_dpi("nobody", set_dpi, 150); },
         [&](const Config& c) { return c.profiles == Config::make_default().profiles; }},
        {"current unchecked", [&] { return store_current_profile("nobody"); },
         [&](const Config& c) { return c.current == "nobody"; }},
        {"keep days", [&] { return store_keep_days(7); }, [&](const Config& c) { return c.keep_days == 7; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Without the file a row starts from the defaults again, so an earlier row's edit cannot
        // make a later one pass. The unknown id row depends on this, as it compares with the
        // default profiles.
        std::filesystem::remove(home.path() / "config.json");
        auto e = r.edit();
        EXPECT_FALSE(e.save_error);
        EXPECT_TRUE(r.holds(e.config));
        // Parses the file's text directly, so a value that was returned but never written would be
        // noticed.
        auto raw = vyr_scan_core::config::from_json(vyr_testing::read_text(home.path() / "config.json"));
        ASSERT_TRUE(raw);
        EXPECT_TRUE(r.holds(*raw));
    }
}

TEST_F(Edits, SetDestinationReplacesItsKindAtTheEnd) {
    using D = Destination;
    auto c = Config::load();
    c.profiles[0].destinations = {{D::Folder{"/f"}}, {D::Open{"/usr/bin/x"}}, {D::Intake{}}};
    ASSERT_TRUE(c.save());
    // The Open in the middle is replaced by one without an application and moves to the end.
    auto e = store_open_enabled(first, true);
    EXPECT_EQ(e.config.profiles[0].destinations,
              (std::vector<D>{{D::Folder{"/f"}}, {D::Intake{}}, {D::Open{}}}));
    e = store_intake_enabled(first, false);
    // Repeated on purpose: removing a kind that is already absent must leave the other
    // destinations as they are.
    e = store_intake_enabled(first, false);
    EXPECT_EQ(e.config.profiles[0].destinations, (std::vector<D>{{D::Folder{"/f"}}, {D::Open{}}}));
}

TEST_F(Edits, RemovalFixesCurrentAndNeverEmptiesTheList) {
    auto c = Config::load();
    const std::string second = c.profiles[1].id;
    c.current = first;
    ASSERT_TRUE(c.save());
    auto e = store_profile_removal(first);
    // The removed profile was current, so the first one left takes over; this needs at least two
    // default profiles.
    EXPECT_EQ(e.config.current, second);
    e = store_profile_removal("nobody");
    EXPECT_EQ(e.config.current, second);
    // Every profile carrying the one id left: nothing changes.
    c = Config::load();
    // Removal matches by id, so giving all profiles one id would empty the list, which is the case
    // the edit refuses.
    for (auto& p : c.profiles) p.id = "same";
    c.current = "same";
    ASSERT_TRUE(c.save());
    e = store_profile_removal("same");
    EXPECT_EQ(e.config.profiles.size(), c.profiles.size());
    EXPECT_EQ(e.config.current, "same");
}

// Each thread appends 20 profiles with ids of its own, a0 to a19 and b0 to b19. An edit that
// loaded before the other thread's save and saved after it would lose a profile, and the total
// would fall short of the defaults plus 40.
TEST_F(Edits, TwoThreadsEditingAtOnceBothLand) {
    std::thread a([&] {
        for (uint32_t i = 0; i < 20; ++i)
            store_new_profile([&] {
                auto p = Config::make_default().profiles.front();
                p.id = "a" + std::to_string(i);
                return p;
            }());
    });
    std::thread b([&] {
        for (uint32_t i = 0; i < 20; ++i)
            store_new_profile([&] {
                auto p = Config::make_default().profiles.front();
                p.id = "b" + std::to_string(i);
                return p;
            }());
    });
    a.join();
    b.join();
    EXPECT_EQ(Config::load().profiles.size(), Config::make_default().profiles.size() + 40);
}

}  // namespace
}  // namespace vyr_scan::settings
