/*
 * Checks the process functions against real children: a fake program that records its arguments
 * and answers as told, and the system's readlink and ls, which report the descriptors they were
 * given. The tests cover argument passing, output collection, exit codes and signals, start errors
 * and detached starts. Two tables at the end check the text helpers lossy_utf8 and trim without
 * any process.
 */
#include "platform/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <vyr_scan_core/records/utf8.hpp>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vyr_testing/fake_program.hpp"

namespace vyr_scan::platform {
namespace {

using vyr_testing::FakeProgram;
using vyr_testing::TempDir;

class RunnerTest : public ::testing::Test {
  protected:
    // dir has to stay declared before fake: members are initialised in this order, and fake takes
    // its path from dir.
    TempDir dir;
    FakeProgram fake{dir.path(), "prog"};
};

TEST_F(RunnerTest, PassesEveryArgumentAsItIsWithoutAShell) {
    // A shell would expand, split or run most of these. The empty argument must survive as an
    // entry of its own, and "-e" must arrive as plain data.
    const std::vector<std::string> args = {
        "plain",         "two words", "$HOME", "`id`; rm -rf /", "quote\"and'", "back\\slash", "line\nbreak",
        "Bücher \u203A", "",          "-e"};
    auto done = run(fake.path(), args);
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], args);
}

TEST_F(RunnerTest, CollectsBothOutputsAndTheExitCode) {
    fake.answer("the answer\n", 3, "went wrong\n");
    auto done = run(fake.path(), {});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, "the answer\n");
    EXPECT_EQ(done->err, "went wrong\n");
    EXPECT_FALSE(done->status.success());
    EXPECT_EQ(done->status.code, 3);
    EXPECT_EQ(done->status.text(), "exit status: 3");
}

// Far more than a pipe holds on each output, error output first: reading one output to its
// end before the other would leave the child blocked forever.
TEST_F(RunnerTest, AFullPipeDoesNotStallTheOther) {
    // A Linux pipe holds 65,536 bytes by default, so three million on each output force run to
    // drain both while the child is still writing.
    const std::string out(3'000'000, 'o');
    const std::string err(3'000'000, 'e');
    fake.answer(out, 0, err);
    auto done = run(fake.path(), {});
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->status.success());
    EXPECT_EQ(done->out.size(), out.size());
    EXPECT_EQ(done->err.size(), err.size());
    EXPECT_EQ(done->out, out);
    EXPECT_EQ(done->err, err);
}

// A child ended by a signal still counts as a finished run: done holds a value, and the signal is
// in its status.
TEST_F(RunnerTest, TellsTheSignalThatEndedTheChild) {
    fake.end_by_signal(SIGKILL);
    auto done = run(fake.path(), {});
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->status.success());
    EXPECT_EQ(done->status.signal, SIGKILL);
    EXPECT_EQ(done->status.text(), "signal: 9 (SIGKILL)");
}

TEST(Runner, AMissingProgramIsAStartError) {
    TempDir dir;
    auto done = run(dir.path() / "nothing-here", {"x"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, std::errc::no_such_file_or_directory);
    // The text names only the last part of the path, so the temporary directory does not show up
    // in it.
    EXPECT_EQ(done.error().text(), "could not start nothing-here: No such file or directory");
}

TEST(Runner, StandardInputIsDevNull) {
    // readlink resolves its own descriptor 0, so its output names what the child really got as
    // standard input.
    auto done = run("/usr/bin/readlink", {"/proc/self/fd/0"});
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->out, "/dev/null\n");
}

// A descriptor another thread opened without close-on-exec (a pipe of a concurrent run, say)
// must not reach the child, or that other run would wait for this child to end.
TEST(Runner, TheChildGetsOnlyItsThreeStandardDescriptors) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // F_DUPFD gives the lowest free number from 200 up, and the copy has close-on-exec off, so
    // exec alone would let it through. So high a number is also unlikely to turn up in the listing
    // for another reason.
    int high = ::fcntl(fd, F_DUPFD, 200);
    ::close(fd);
    ASSERT_GE(high, 200);
    auto done = run("/usr/bin/ls", {"/proc/self/fd"});
    ::close(high);
    ASSERT_TRUE(done) << done.error().text();
    // ls also lists the descriptor it reads the directory with, so the test looks for the one
    // number instead of comparing the whole listing.
    EXPECT_EQ(done->out.find(std::to_string(high)), std::string::npos) << done->out;
}

TEST_F(RunnerTest, StartsDetachedWithTheArguments) {
    ASSERT_TRUE(start_detached(fake.path(), {"/some/file.pdf"}));
    // The child runs on its own; wait for it to have written its call.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives up after 20 seconds, so a child that never ran fails the count below instead of
    // blocking the test.
    while (fake.calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], (std::vector<std::string>{"/some/file.pdf"}));
}

// Even without waiting for the program, a missing one is reported to the caller directly.
TEST(Runner, ADetachedStartOfAMissingProgramFails) {
    TempDir dir;
    auto started = start_detached(dir.path() / "gone", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, std::errc::no_such_file_or_directory);
}

// EF BF BD is U+FFFD, the replacement character. A sequence that began validly and was cut short
// gives one: E2 80 becomes a single U+FFFD. Where the second byte can never follow the first, each
// byte gives its own, so E0 80 AF becomes three.
TEST(LossyUtf8, ReplacesEachBrokenSequenceOnce) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"empty", "", ""},
        {"ascii", "scan 1.pdf", "scan 1.pdf"},
        {"valid multibyte", "B\xC3\xBCro \xE2\x80\xBA \xF0\x9F\x93\x84",
         "B\xC3\xBCro \xE2\x80\xBA \xF0\x9F\x93\x84"},
        {"latin-1 byte", "B\xFCro", "B\xEF\xBF\xBDro"},
        {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"cut short at the end", "a\xE2\x80", "a\xEF\xBF\xBD"},
        {"cut short before ascii", "\xE2\x80z", "\xEF\xBF\xBDz"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vyr_scan_core::lossy_utf8(r.in), r.out);
    }
}

// The tab inside the text stays; text of nothing but white space becomes empty.
TEST(Trim, RemovesAsciiWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim("  \t added\tX \r\n"), "added\tX");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("a"), "a");
}

}  // namespace
}  // namespace vyr_scan::platform
