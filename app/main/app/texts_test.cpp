/*
 * Checks the user-facing texts against literal expectations. Status and label cases are tables of
 * input and expected words, so a new case is one more row. The application-name test is instead a
 * sequence on one `AppNames` object, where each step depends on what earlier calls recorded, so
 * its order matters.
 */
#include "main/app/texts.hpp"

#include <gtest/gtest.h>

#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

using vyr_scan_core::profile::Destination;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;

// Rows with several flags set pin the order of precedence. Cover open with paper loaded must read
// "Cover open", and power save with paper loaded must read "Asleep".
TEST(Texts, ScannerStatusFirstMatchingRowWins) {
    struct Row {
        Kind kind;
        bool cover, sleep, paper;
        std::string_view title;
        uint32_t colour;
    };
    for (const Row& r : {Row{Kind::Starting, false, false, false, "Starting", 0x8b857c},
                         Row{Kind::NotConnected, false, false, false, "Not connected", 0x8b857c},
                         Row{Kind::InUse, false, false, false, "In use", 0xd4870f},
                         Row{Kind::Ready, true, false, true, "Cover open", 0xd4870f},
                         Row{Kind::Ready, false, true, true, "Asleep", 0x8b857c},
                         Row{Kind::Ready, false, false, true, "Paper loaded", 0x23a55a},
                         Row{Kind::Ready, false, false, false, "Ready", 0x23a55a},
                         Row{Kind::Scanning, false, false, false, "Scanning", 0x2563eb}}) {
        // A fresh status for each row keeps flags from leaking into the next one.
        vyr_scan_core::scanner::ScannerStatus s;
        s.state.kind = r.kind;
        s.cover_open = r.cover;
        s.power_save = r.sleep;
        s.page_loaded = r.paper;
        auto t = scanner_status_texts(s);
        EXPECT_EQ(t.title, r.title);
        // The title is added to the failure message because the colour alone does not tell the
        // rows apart: several share one.
        EXPECT_EQ(t.colour, r.colour) << r.title;
    }
    // Kept out of the table because its hint is not fixed: the text given to the state must come
    // through unchanged.
    vyr_scan_core::scanner::ScannerStatus missing;
    missing.state = vyr_scan_core::scanner::ScannerState::driver_missing("No driver at x.");
    EXPECT_EQ(scanner_status_texts(missing).hint, "No driver at x.");
}

// Without a name of its entry's, an application is named by its file: the label reads none.
TEST(Texts, DestinationLabels) {
    vyr_testing::TempDir dir;
    const auto entry = dir.path() / "org.gnome.Evince.desktop";
    // The entry really carries a different name, "Document Viewer", so a label that read the file
    // would fail the row expecting "org.gnome.Evince".
    vyr_testing::write_text(entry, "[Desktop Entry]\nType=Application\nName=Document Viewer\nExec=evince\n");
    struct Row {
        Destination d;
        std::string label;
    };
    // The folder rows cover a trailing slash, which is ignored, and two paths without a plain last
    // name, which are shown whole. The application rows cover one extension, an inner dot, a
    // leading dot, no extension, a path with no name and no application at all.
    for (const Row& r :
         {Row{{Destination::Folder{"/Volumes/Archive/Scans/"}}, "Folder: Scans"},
          Row{{Destination::Folder{"/"}}, "Folder: /"},
          Row{{Destination::Folder{"/a/b/.."}}, "Folder: /a/b/.."},
          Row{{Destination::Open{"/Applications/Preview.app"}}, "Open in Preview"},
          Row{{Destination::Open{"/Applications/My.Tool.app"}}, "Open in My.Tool"},
          Row{{Destination::Open{"/usr/bin/.hidden"}}, "Open in .hidden"},
          Row{{Destination::Open{"/usr/bin/evince"}}, "Open in evince"},
          Row{{Destination::Open{entry}}, "Open in org.gnome.Evince"},
          Row{{Destination::Open{"/"}}, "Open in "}, Row{{Destination::Open{}}, "Open"},
          Row{{Destination::Devonthink{}}, "DEVONthink"}, Row{{Destination::Intake{}}, "Vyr Intake"}})
        EXPECT_EQ(destination_label(r.d), r.label);
}

// Each desktop entry of the settings is handed out for reading once; a learnt name stays.
TEST(Texts, ApplicationNamesAreAskedForOnceAndKept) {
    using vyr_scan_core::config::Config;
    // Only the first path ends in ".desktop", so it is the only one that may be handed out for
    // reading.
    const std::filesystem::path viewer = "/usr/share/applications/viewer.desktop";
    const std::filesystem::path tool = "/opt/tool/bin/tool";
    auto config = Config::make_default();
    config.profiles.front().destinations.push_back(Destination{Destination::Open{viewer}});
    // A destination without an application must be skipped and not dereferenced.
    config.profiles.front().destinations.push_back(Destination{Destination::Open{}});
    // The copy repeats the viewer's entry, so the first `to_read` has to drop a duplicate that
    // spans two profiles.
    auto second = config.profiles.front();
    second.id = "second";
    second.destinations.push_back(Destination{Destination::Open{tool}});
    config.profiles.push_back(second);

    AppNames names;
    EXPECT_EQ(names.of(viewer), "viewer") << "the file's name until the entry is read";
    EXPECT_EQ(names.to_read(config), (std::vector<std::filesystem::path>{viewer}))
        << "entries only, once each";
    // The entry counts as asked from the moment it was handed out, even though no name has been
    // learnt yet.
    EXPECT_TRUE(names.to_read(config).empty());
    names.learn(viewer, "Document Viewer");
    EXPECT_EQ(names.of(viewer), "Document Viewer");
    // An empty name must not erase the stored one, or the label would fall back to "viewer".
    names.learn(viewer, "");
    EXPECT_EQ(names.of(viewer), "Document Viewer") << "an entry without a name keeps the known one";
    // The lambda puts the learnt names in place of the default, which would give "Open in viewer".
    EXPECT_EQ(destination_label(Destination{Destination::Open{viewer}},
                                [&](const std::filesystem::path& p) { return names.of(p); }),
              "Open in Document Viewer");
    // A program that is no desktop entry is never asked for, so its file name stays.
    EXPECT_EQ(names.of(tool), "tool");

    const std::filesystem::path picked = "/home/a/.local/share/applications/picked.desktop";
    // Learnt before the settings mention it, as with a pick from the list; `learn` marks the path
    // as asked, so adding the destination next creates nothing to read.
    names.learn(picked, "Picked");
    config.profiles.back().destinations.push_back(Destination{Destination::Open{picked}});
    EXPECT_TRUE(names.to_read(config).empty()) << "a name the list gave needs no reading";
}

TEST(Texts, StoredOutcomesCopyEveryRecord) {
    EXPECT_TRUE(stored_outcomes({}).empty());
    // One delivered and one waiting record show that the flag follows each record: a waiting one
    // becomes false but keeps its detail. The comparison also fixes the order.
    auto lines = stored_outcomes({vyr_scan_core::batch::Sent::delivered("folder", "/a/x.pdf"),
                                  vyr_scan_core::batch::Sent::waiting("intake", "Waiting")});
    EXPECT_EQ(lines, (std::vector<OutcomeLine>{{true, "/a/x.pdf"}, {false, "Waiting"}}));
}

}  // namespace
}  // namespace vyr_scan
