// The names GIO gives desktop entries, for the application list and for a chosen application's
// label alike. Each test runs in a process of its own, so setting the language is safe here.
#include "platform/apps.hpp"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vyr_testing/testing.hpp"

namespace vyr_scan::platform {
namespace {

TEST(AppDisplayName, TheEntryAsGioReadsIt) {
    ::setenv("LANGUAGE", "de", 1);
    vyr_testing::TempDir dir;
    struct Row {
        const char* name;
        std::string entry;  // none written when empty
        std::optional<std::string> shown;
    } rows[] = {
        {"plain", "[Desktop Entry]\nType=Application\nName=Document Viewer\nExec=true\n", "Document Viewer"},
        {"localised", "[Desktop Entry]\nType=Application\nName=Documents\nName[de]=Dokumente\nExec=true\n",
         "Dokumente"},
        {"other language only",
         "[Desktop Entry]\nType=Application\nName=Viewer\nName[fr]=Visionneuse\nExec=true\n", "Viewer"},
        {"escapes", "[Desktop Entry]\nType=Application\nName=Scan\\sand\\tPrint\nExec=true\n",
         "Scan and\tPrint"},
        {"a link, not an application", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n",
         std::nullopt},
        {"entry group not first",
         "[Desktop Action x]\nName=Other\n[Desktop Entry]\nType=Application\nName=V\n", std::nullopt},
        {"no file", "", std::nullopt},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto file = dir.path() / ("entry" + std::to_string(i++) + ".desktop");
        if (!r.entry.empty()) vyr_testing::write_text(file, r.entry);
        EXPECT_EQ(app_display_name(file), r.shown);
    }
}

// The list and a chosen application's label name one application the same way.
TEST(AppDisplayName, IsTheNameTheApplicationListShows) {
    vyr_testing::TempDir system, user;
    ::setenv("LANGUAGE", "de", 1);
    ::setenv("XDG_DATA_DIRS", system.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", user.path().c_str(), 1);
    const auto entry = system.path() / "applications" / "viewer.desktop";
    vyr_testing::write_text(
        entry,
        "[Desktop Entry]\nType=Application\nName=Document Viewer\nName[de]=Dokumentenbetrachter\n"
        "Exec=true\nMimeType=application/pdf;\n");
    const auto apps = list_apps();
    const auto listed =
        std::find_if(apps.begin(), apps.end(), [&](const AppEntry& a) { return a.entry == entry; });
    ASSERT_NE(listed, apps.end());
    EXPECT_EQ(listed->name, "Dokumentenbetrachter");
    EXPECT_EQ(app_display_name(entry), listed->name);
}

}  // namespace
}  // namespace vyr_scan::platform
