/*
 * Drives DesktopOpener against fake programs and checks the argument lists they record, the exit
 * or start error handed back, and the percent-encoding done by file_uri. The fixture supplies the
 * Programs; a test that needs another set copies that struct, changes a path and builds its own
 * opener from the copy. Some calls return before the started program has recorded anything, so
 * those tests poll the record up to a deadline before comparing it.
 */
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

// The path holds a blank and must still arrive as one argument. The "--" before it ends gio's
// options, so nothing after it can be read as one.
TEST_F(OpenerTest, WithoutAnApplicationTheDefaultOneOpensIt) {
    auto done = opener().open_with(std::nullopt, "/scans/-a file.pdf");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->success());
    EXPECT_EQ(gio.calls(), (std::vector<Args>{{"open", "--", "/scans/-a file.pdf"}}));
}

// A .desktop path selects "gio launch", with the desktop file first and the document second; a
// path to a plain program is started directly instead.
TEST_F(OpenerTest, ADesktopFileIsLaunchedWithTheFile) {
    auto done = opener().open_with(std::filesystem::path("/usr/share/applications/org.gnome.Evince.desktop"),
                                   "/scans/a.pdf");
    ASSERT_TRUE(done);
    EXPECT_EQ(gio.calls(),
              (std::vector<Args>{
                  {"launch", "--", "/usr/share/applications/org.gnome.Evince.desktop", "/scans/a.pdf"}}));
}

// An opener that ran and failed is a result, not a StartError: the expected holds a value, and the
// exit code 5 is found inside it.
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
    // open_with returned without waiting for the viewer, so its record may still be empty. Looking
    // every 10 ms for at most 20 seconds makes a lost call fail the comparison below instead of
    // hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (viewer.calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(viewer.calls(), (std::vector<Args>{{"/scans/a b.pdf"}}));
    // A program path must bypass gio altogether.
    EXPECT_TRUE(gio.calls().empty());
}

// Nothing exists at this path, so the failure shows at the start itself and comes back as an
// error, unlike the non-zero exit above.
TEST_F(OpenerTest, AProgramThatCannotStartIsAStartError) {
    auto done = opener().open_with(dir.path() / "apps" / "Preview.app", "/scans/a.pdf");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, std::errc::no_such_file_or_directory);
}

// Waits for the fake's record of a call it was started for without being waited on.
std::vector<Args> calls_of(const FakeProgram& p) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p.calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p.calls();
}

// The "?" and "&" must reach gio unchanged, as one argument: no file URI is made of an address and
// no shell sees it.
TEST_F(OpenerTest, AnAddressIsOpenedAsItIs) {
    ASSERT_TRUE(opener().open("https://vyr.app/download?v=26.1117.1&os=linux"));
    EXPECT_EQ(calls_of(gio),
              (std::vector<Args>{{"open", "--", "https://vyr.app/download?v=26.1117.1&os=linux"}}));
}

TEST_F(OpenerTest, AnOpenerThatCannotStartIsAStartError) {
    // Only the copy gets the missing path; the fixture's own programs stay as they are.
    Programs no_gio = programs;
    no_gio.gio = dir.path() / "missing";
    auto done = DesktopOpener(no_gio).open("https://vyr.app/");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, std::errc::no_such_file_or_directory);
}

// An opener whose application keeps the opener's outputs open for as long as it runs (a
// browser, a viewer), here until the test ends it: no call waits for the application.
TEST_F(OpenerTest, NoCallWaitsForWhatTheOpenerStarted) {
    // The script puts a loop in the background, which inherits its outputs, and exits 0 at once.
    // The loop runs until the ".quit" file appears or 600 rounds of 0.05 seconds have passed,
    // about 30 seconds, and then leaves ".ended" behind.
    const std::filesystem::path fake = dir.path() / "bin" / "gio-starting-a-browser";
    vyr_testing::write_text(
        fake,
        "#!/bin/sh\n"
        "(i=0; while [ ! -e \"$0.quit\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;"
        " : > \"$0.ended\") &\n"
        "exit 0\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    Programs starting = programs;
    starting.gio = fake;
    // With no gdbus to start, reveal has to fall back to opening the folder through gio, so that
    // path is tried against the lingering child too.
    starting.gdbus = dir.path() / "missing";
    DesktopOpener o(starting);
    EXPECT_TRUE(o.open("https://vyr.app/"));
    auto opened = o.open_with(std::nullopt, "/scans/a.pdf");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->success());
    opened = o.open_with(std::filesystem::path("/usr/share/applications/org.gnome.Evince.desktop"),
                         "/scans/a.pdf");
    ASSERT_TRUE(opened);
    EXPECT_EQ(o.reveal("/scans/a.pdf"), std::nullopt);
    // A call that waited for the background loop would have lasted until its rounds ran out, and
    // ".ended" would exist by now.
    EXPECT_FALSE(std::filesystem::exists(fake.string() + ".ended")) << "a call waited for the application";
    // Ends the loops early instead of leaving them to use up their rounds.
    vyr_testing::write_text(fake.string() + ".quit", "");
}

// Encoding works byte by byte: the two bytes C3 BC become %C3%BC. The slash stays, while a literal
// percent becomes %25 so that decoding gives back the same path.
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

// The URI travels inside a single-quoted string in gdbus's argument syntax. The apostrophe becomes
// %27, so it cannot end that string early; the last argument is an empty string in the same
// syntax.
TEST_F(OpenerTest, RevealAsksTheFileManagerToShowTheFile) {
    EXPECT_EQ(opener().reveal("/home/a/Scans/it's me.pdf"), std::nullopt);
    EXPECT_EQ(gdbus.calls(),
              (std::vector<Args>{{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "--timeout", "5",
                                  "['file:///home/a/Scans/it%27s%20me.pdf']", "''"}}));
    EXPECT_TRUE(gio.calls().empty());
}

// Without a file manager the folder is opened; when that fails too, the reason comes back.
TEST_F(OpenerTest, RevealFallsBackToTheFolderAndElseSaysWhy) {
    const std::string lead =
        "Could not show a.pdf in a folder: no file manager answered, and the folder did not open (";
    struct Row {
        const char* name;
        bool gdbus_there;
        bool gio_there;
        int gio_status;
        std::optional<std::string> expect;
    };
    const Row rows[] = {
        {"no file manager service", true, true, 0, std::nullopt},
        {"no gdbus", false, true, 0, std::nullopt},
        {"nothing opens folders", true, true, 2, lead + "gio open ended with exit status: 2)."},
        {"no gio either", false, false, 0, lead + "could not start missing-gio: No such file or directory)."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh directory and fresh fakes for each row, so the calls checked below come from
        // this row alone.
        vyr_testing::TempDir run;
        FakeProgram fm{run.path(), "gdbus"}, folders{run.path(), "gio"};
        // The gdbus fake fails in every row, so the fallback is reached whether gdbus starts or
        // not.
        fm.answer("", 1, "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n");
        folders.answer("", r.gio_status, "gio: no application\n");
        Programs p = programs;
        p.gdbus = r.gdbus_there ? fm.path() : run.path() / "missing-gdbus";
        // The missing program's file name matters: StartError::text puts "missing-gio" into the
        // reason the last row expects.
        p.gio = r.gio_there ? folders.path() : run.path() / "missing-gio";
        EXPECT_EQ(DesktopOpener(p).reveal("/home/a/Scans/a.pdf"), r.expect);
        if (r.gio_there) {
            // The folder is opened, not the file: /home/a/Scans for /home/a/Scans/a.pdf.
            EXPECT_EQ(folders.calls(), (std::vector<Args>{{"open", "--", "/home/a/Scans"}}));
        }
    }
}

}  // namespace
}  // namespace vyr_scan::platform
