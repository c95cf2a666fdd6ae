#include "platform/opener.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_programs.hpp"

namespace vyr_scan::platform {
namespace {

using vyr_testing::FakeProgram;
using Args = std::vector<std::string>;

class OpenerTest : public fakes::FakeProgramsTest {
  protected:
    DesktopOpener opener() const { return DesktopOpener(programs); }
};

TEST_F(OpenerTest, WithoutAnApplicationTheDefaultOneOpensIt) {
    auto done = opener().open_with(std::nullopt, "/scans/-a file.pdf");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->success());
    EXPECT_EQ(gio.calls(), (std::vector<Args>{{"open", "--", "/scans/-a file.pdf"}}));
}

TEST_F(OpenerTest, ADesktopFileIsLaunchedWithTheFile) {
    auto done = opener().open_with(std::filesystem::path("/usr/share/applications/org.gnome.Evince.desktop"),
                                   "/scans/a.pdf");
    ASSERT_TRUE(done);
    EXPECT_EQ(gio.calls(),
              (std::vector<Args>{
                  {"launch", "--", "/usr/share/applications/org.gnome.Evince.desktop", "/scans/a.pdf"}}));
}

TEST_F(OpenerTest, TheOpenersFailingExitIsReported) {
    gio.answer("", 5, "gio: no application\n");
    auto done = opener().open_with(std::nullopt, "/scans/a.pdf");
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->success());
    EXPECT_EQ(done->code, 5);
}

TEST_F(OpenerTest, AProgramIsStartedDetachedWithTheFile) {
    FakeProgram viewer{dir.path() / "apps", "viewer"};
    auto done = opener().open_with(viewer.path(), "/scans/a b.pdf");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->success());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (viewer.calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(viewer.calls(), (std::vector<Args>{{"/scans/a b.pdf"}}));
    EXPECT_TRUE(gio.calls().empty());
}

TEST_F(OpenerTest, AProgramThatCannotStartIsAStartError) {
    auto done = opener().open_with(dir.path() / "apps" / "Preview.app", "/scans/a.pdf");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(OpenerTest, AnAddressIsOpenedAsItIs) {
    ASSERT_TRUE(opener().open("https://vyr.app/download?v=26.1117.1&os=linux"));
    EXPECT_EQ(gio.calls(),
              (std::vector<Args>{{"open", "--", "https://vyr.app/download?v=26.1117.1&os=linux"}}));
}

TEST(FileUri, EncodesEverythingButPlainPathCharacters) {
    struct Row {
        const char* name;
        std::string path;
        std::string uri;
    } rows[] = {
        {"plain", "/home/a/Scans/scan_1-2.pdf", "file:///home/a/Scans/scan_1-2.pdf"},
        {"blank and quotes", "/a b/it's \"x\".pdf", "file:///a%20b/it%27s%20%22x%22.pdf"},
        {"backslash, comma and percent", "/a\\b,c%d", "file:///a%5Cb%2Cc%25d"},
        {"non-ascii", "/B\xC3\xBCro", "file:///B%C3%BCro"},
        {"line break", "/a\nb", "file:///a%0Ab"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(file_uri(r.path), r.uri);
    }
}

TEST_F(OpenerTest, RevealAsksTheFileManagerToShowTheFile) {
    opener().reveal("/home/a/Scans/it's me.pdf");
    EXPECT_EQ(gdbus.calls(),
              (std::vector<Args>{{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "--timeout", "5",
                                  "['file:///home/a/Scans/it%27s%20me.pdf']", "''"}}));
    EXPECT_TRUE(gio.calls().empty());
}

TEST_F(OpenerTest, WithoutAFileManagerRevealOpensTheFolder) {
    gdbus.answer("", 1, "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n");
    opener().reveal("/home/a/Scans/a.pdf");
    EXPECT_EQ(gio.calls(), (std::vector<Args>{{"open", "--", "/home/a/Scans"}}));
}

TEST_F(OpenerTest, WithoutGdbusRevealOpensTheFolder) {
    Programs no_gdbus = programs;
    no_gdbus.gdbus = dir.path() / "missing";
    DesktopOpener(no_gdbus).reveal("/home/a/Scans/a.pdf");
    EXPECT_EQ(gio.calls(), (std::vector<Args>{{"open", "--", "/home/a/Scans"}}));
}

}  // namespace
}  // namespace vyr_scan::platform
