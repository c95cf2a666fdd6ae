#include "main/app/texts.hpp"

#include <gtest/gtest.h>

#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

using vyr_scan_core::profile::Destination;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;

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
        vyr_scan_core::scanner::ScannerStatus s;
        s.state.kind = r.kind;
        s.cover_open = r.cover;
        s.power_save = r.sleep;
        s.page_loaded = r.paper;
        auto t = scanner_status_texts(s);
        EXPECT_EQ(t.title, r.title);
        EXPECT_EQ(t.colour, r.colour) << r.title;
    }
    vyr_scan_core::scanner::ScannerStatus missing;
    missing.state = vyr_scan_core::scanner::ScannerState::driver_missing("No driver at x.");
    EXPECT_EQ(scanner_status_texts(missing).hint, "No driver at x.");
}

TEST(Texts, DestinationLabels) {
    vyr_testing::TempDir dir;
    const auto entry = dir.path() / "org.gnome.Evince.desktop";
    vyr_testing::write_text(
        entry, "[Desktop Action x]\nName=Other\n[Desktop Entry]\nName[de]=Dokumente\nName=Document Viewer\n");
    struct Row {
        Destination d;
        std::string label;
    };
    for (const Row& r :
         {Row{{Destination::Folder{"/Volumes/Archive/Scans/"}}, "Folder: Scans"},
          Row{{Destination::Folder{"/"}}, "Folder: /"},
          Row{{Destination::Folder{"/a/b/.."}}, "Folder: /a/b/.."},
          Row{{Destination::Open{"/Applications/Preview.app"}}, "Open in Preview"},
          Row{{Destination::Open{"/Applications/My.Tool.app"}}, "Open in My.Tool"},
          Row{{Destination::Open{"/usr/bin/.hidden"}}, "Open in .hidden"},
          Row{{Destination::Open{"/usr/bin/evince"}}, "Open in evince"},
          Row{{Destination::Open{entry}}, "Open in Document Viewer"},
          Row{{Destination::Open{"/"}}, "Open in "}, Row{{Destination::Open{}}, "Open"},
          Row{{Destination::Devonthink{}}, "DEVONthink"}, Row{{Destination::Intake{}}, "Vyr Intake"}})
        EXPECT_EQ(destination_label(r.d), r.label);
}

// A redraw reads no file: the entry is read again once the settings changed.
TEST(Texts, ApplicationNamesAreReadOncePerSettingsChange) {
    vyr_testing::TempDir dir;
    const auto entry = dir.path() / "viewer.desktop";
    vyr_testing::write_text(entry, "[Desktop Entry]\nName=Document Viewer\n");
    auto config = vyr_scan_core::config::Config::make_default();
    AppNames names;
    EXPECT_EQ(names.of(config, entry), "Document Viewer");
    vyr_testing::write_text(entry, "[Desktop Entry]\nName=Renamed\n");
    EXPECT_EQ(names.of(config, entry), "Document Viewer");
    EXPECT_EQ(destination_label(Destination{Destination::Open{entry}},
                                [&](const std::filesystem::path& p) { return names.of(config, p); }),
              "Open in Document Viewer");
    config.keep_days += 1;
    EXPECT_EQ(names.of(config, entry), "Renamed");
    EXPECT_EQ(names.of(config, dir.path() / "Preview.app"), "Preview");
}

TEST(Texts, StoredOutcomesCopyEveryRecord) {
    EXPECT_TRUE(stored_outcomes({}).empty());
    auto lines = stored_outcomes({vyr_scan_core::batch::Sent::delivered("folder", "/a/x.pdf"),
                                  vyr_scan_core::batch::Sent::waiting("intake", "Waiting")});
    EXPECT_EQ(lines, (std::vector<OutcomeLine>{{true, "/a/x.pdf"}, {false, "Waiting"}}));
}

}  // namespace
}  // namespace vyr_scan
