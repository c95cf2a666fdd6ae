#include "main/cli/cli.hpp"

#include <vyr_scan_core/records/utf8.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <vyr_scan_core/records/config.hpp>

#include <vyr_scan_core/intake/intake.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/records/batch.hpp>
#include <vyr_scan_core/records/batch_lock.hpp>
#include <vyr_testing/https_server.hpp>
#include <vyr_testing/pages.hpp>
#include <vyr_testing/testing.hpp>
#include <vyr_testing/text_pages.hpp>

#include "main/store/batch_store.hpp"
#include "platform/runner.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
using vyr_testing::read_text;
using vyr_testing::TempDir;
using vyr_testing::write_text;

TEST(CliText, Durations) {
    using namespace std::chrono;
    const std::pair<nanoseconds, const char*> rows[] = {
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(850000), "850µs"},
        {nanoseconds(1500), "1.5µs"},
        {nanoseconds(12345678), "12.345678ms"},
        {milliseconds(1500), "1.5s"},
        {seconds(2), "2s"},
        {nanoseconds(1000000001), "1.000000001s"},
    };
    for (const auto& [d, text] : rows) EXPECT_EQ(format_duration(d), text);
}

TEST(CliText, QuotedLists) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"Cropped to the paper", "Paper whitened"}),
              R"(["Cropped to the paper", "Paper whitened"])");
    EXPECT_EQ(vyr_scan_core::debug_quote("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u{1}")");
    EXPECT_EQ(vyr_scan_core::debug_quote("Straightened 0.9\xC2\xB0"), "\"Straightened 0.9\xC2\xB0\"");
}

TEST(CliModes, OtherArgumentsStartTheApplication) {
    std::ostringstream out, err;
    Hooks none;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"vyr-scan"}, {"vyr-scan", "--READ", "x"}, {"vyr-scan", "--read"}, {"vyr-scan", "--help"}}) {
        EXPECT_FALSE(run_mode(args, none, out, err));
    }
    EXPECT_TRUE(out.str().empty() && err.str().empty());
}

// The built program, run with a data folder and home folder of the test's own.
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VYR_SCAN_HOME", (tmp.path() / "data").c_str(), 1);
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        program = vyr_testing::binary_dir() / "app" / "vyr-scan";
    }
    platform::Finished run(const std::vector<std::string>& args) {
        auto r = platform::run(program, args);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : platform::Finished{};
    }
    fs::path image(const std::string& name, uint32_t seed, bool text = true) {
        vyr_testing::PagePlan plan;
        plan.sheet = vyr_testing::kA5;
        plan.dpi = 100;
        plan.seed = seed;
        plan.content = text ? vyr_testing::Content::Text : vyr_testing::Content::Blank;
        const fs::path p = tmp.path() / name;
        write_text(p, vyr_scan_core::image_io::encode_pam(vyr_testing::make_page(plan).frame));
        return p;
    }
    std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    fs::path batches() const { return tmp.path() / "data" / "batches"; }
    fs::path only_batch() const { return fs::directory_iterator(batches())->path(); }

    TempDir tmp;
    fs::path program;
};

TEST_F(Program, MakeBatchThenSaveLatest) {
    const auto a = image("a.pnm", 1), b = image("b.pnm", 2, false), c = image("c.pnm", 3);
    auto made = run({"--make-batch", a.string(), b.string(), c.string()});
    ASSERT_TRUE(made.status.success()) << made.err;
    auto out = lines(made.out);
    ASSERT_EQ(out.size(), 4u) << made.out;
    EXPECT_EQ(out[0].rfind(a.string() + " in ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find(": [\""), std::string::npos) << out[0];
    EXPECT_EQ(out[3], only_batch().string());
    auto batch = vyr_scan_core::batch::Batch::load(only_batch());
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->pages.size(), 3u);
    using vyr_scan_core::batch::Side;
    const Side sides[] = {Side::Front, Side::Back, Side::Front};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch->pages[i].id, i + 1);
        EXPECT_EQ(batch->pages[i].side, sides[i]);
    }
    EXPECT_FALSE(batch->intake_ref);

    auto saved = run({"--save-latest"});
    ASSERT_TRUE(saved.status.success()) << saved.err;
    out = lines(saved.out);
    ASSERT_EQ(out.size(), 3u) << saved.out;
    EXPECT_NE(out[0].find(" pages, "), std::string::npos);
    EXPECT_NE(out[0].find(" bytes in "), std::string::npos);
    EXPECT_NE(out[0].find("; first line \""), std::string::npos);
    EXPECT_EQ(out[1].rfind("folder ok=true ", 0), 0u) << out[1];
    EXPECT_TRUE(fs::exists(out[2])) << out[2];
    EXPECT_EQ(fs::path(out[2]).parent_path(), tmp.path() / "home" / "Documents" / "Scans");
    batch = vyr_scan_core::batch::Batch::load(only_batch());
    ASSERT_EQ(batch->sent.size(), 1u);
    EXPECT_TRUE(batch->sent[0].ok);
    EXPECT_EQ(batch->pdf, fs::path(out[2]));
    ASSERT_TRUE(batch->intake_ref);
    EXPECT_TRUE(fs::exists(only_batch() / "scan.pdf"));
}

// The program starts once, under its name and argv[0], so that ps and pgrep find "vyr-scan".
// It blocks opening the pipe until the test writes.
TEST_F(Program, KeepsItsNameAndStartsOnce) {
    // The program is looked at while its re-clean waits for the batch's save lock, which this
    // test holds: a run that has already ended shows no environment.
    auto batch = vyr_scan_core::batch::Batch::create(tmp.path() / "data", "p");
    ASSERT_TRUE(batch);
    ASSERT_TRUE(batch->save());
    auto locked = vyr_scan_core::batch::lock_save(batch->dir);
    ASSERT_TRUE(locked);
    std::optional<vyr_scan_core::batch::Lock> held(std::move(*locked));
    const fs::path lock = batch->dir / vyr_scan_core::batch::kSaveLockName;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, lock.c_str(), IN_OPEN), 0) << std::strerror(errno);
    const std::string argv0 = program.string(), mode = "--reclean", name = batch->dir.filename().string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("OMP_THREAD_LIMIT");
        char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>(mode.c_str()),
                        const_cast<char*>(name.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    pollfd opened{watch, POLLIN, 0};
    const bool waiting = ::poll(&opened, 1, 60'000) == 1;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string comm = read_text(proc + "/comm"), cmdline = read_text(proc + "/cmdline");
    const std::string environment = '\0' + read_text(proc + "/environ");
    held.reset();  // let it go on
    ::close(watch);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(waiting) << "the re-clean never came to the save lock";
    EXPECT_EQ(comm, "vyr-scan\n");
    EXPECT_EQ(cmdline, argv0 + '\0' + mode + '\0' + name + '\0');
    using namespace std::string_literals;
    EXPECT_EQ(environment.find("\0OMP_THREAD_LIMIT="s), std::string::npos)
        << "the program was started again with the thread limit";
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

// Without VYR_SCAN_HOME the records go to the XDG data folder, and nothing makes ~/Library.
TEST_F(Program, KeepsItsRecordsInTheXdgDataFolder) {
    ::unsetenv("VYR_SCAN_HOME");
    ::unsetenv("XDG_DATA_HOME");
    const fs::path page = image("a.pnm", 1);
    ASSERT_TRUE(run({"--make-batch", page.string()}).status.success());
    const fs::path home = tmp.path() / "home";
    EXPECT_FALSE(fs::is_empty(home / ".local" / "share" / "vyr-scan" / "batches"));
    EXPECT_FALSE(fs::exists(home / "Library"));
    EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

// A failing image is named with a plain sentence, and the pages made before it stay in the batch.
TEST_F(Program, BadImageStopsAndKeepsThePagesMade) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string says;
    };
    auto bomb = [](const fs::path& p) {
        // A real PNG header that promises 30000 × 30000 pixels, with its checksum.
        std::string png = std::string(
            "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x75\x30\x08\x02\0\0\0\xe9\x45\x6f\xed", 33);
        png += std::string(4000, '\0');
        write_text(p, png);
    };
    const Row rows[] = {
        {"not an image", [](const fs::path& p) { write_text(p, "not an image"); },
         "in a format this program can read"},
        {"decompression bomb", bomb, "30000 × 30000 pixels"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
        {"png cut in its header", [](const fs::path& p) { write_text(p, "\x89PNG\r\n\x1a\n\0\0"); },
         "cut short"},
    };
    const auto a = image("a.pnm", 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(batches());
        const fs::path bad = tmp.path() / "bad.png";
        fs::remove(bad);
        row.make(bad);
        auto r = run({"--make-batch", a.string(), bad.string()});
        EXPECT_FALSE(r.status.success());
        EXPECT_EQ(r.err.rfind("image: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(bad.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("OpenCV"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(only_batch() / "clean-0001.pnm"));
        EXPECT_EQ(vyr_scan_core::batch::Batch::load(only_batch())->pages.size(), 1u);
        // The same image first: no page was made, and no empty batch is left behind.
        fs::remove_all(batches());
        EXPECT_EQ(run({"--make-batch", bad.string(), a.string()}).status.code, 1);
        EXPECT_TRUE(fs::is_empty(batches()));
    }
}

// Pages are decoded, cleaned and finished side by side; a bad image anywhere stops the run as one
// page at a time would: the lines of the pages before it in order, their files and no others.
TEST_F(Program, BadImageStopsWherePagesOneAtATimeWould) {
    const fs::path good[] = {image("a.pnm", 1), image("b.pnm", 2), image("c.pnm", 3)};
    const fs::path bad = tmp.path() / "bad.png";
    write_text(bad, "not an image");
    for (size_t at = 0; at < 3; ++at) {
        SCOPED_TRACE(at);
        fs::remove_all(batches());
        std::vector<std::string> args = {"--make-batch"};
        for (size_t i = 0; i < 3; ++i) args.push_back((i == at ? bad : good[i]).string());
        auto r = run(args);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err.rfind("image: " + bad.string() + ": ", 0), 0u) << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), at) << r.out;
        for (size_t i = 0; i < at; ++i) EXPECT_EQ(out[i].rfind(good[i].string() + " in ", 0), 0u) << out[i];
        if (at == 0) {
            EXPECT_TRUE(fs::is_empty(batches()));
            continue;
        }
        std::set<std::string> want = {"state.json"};
        for (uint32_t id = 1; id <= at; ++id) {
            want.insert(vyr_scan_core::batch::raw_name(id));
            want.insert(vyr_scan_core::batch::clean_name(id));
            want.insert(vyr_scan_core::batch::view_name(id, 1));
        }
        std::set<std::string> have;
        for (const auto& e : fs::directory_iterator(only_batch())) have.insert(e.path().filename().string());
        EXPECT_EQ(have, want);
        EXPECT_EQ(vyr_scan_core::batch::Batch::load(only_batch())->pages.size(), at);
    }
}

// A page that fails in its last step while the pages after it are cleaned and finished: the run
// stops on it, and nothing of the later pages is left, as if they had never been begun.
TEST_F(Program, PageFailingWhileLaterOnesAreMadeLeavesNothingOfThem) {
    const auto a = image("a.pnm", 1), b = image("b.pnm", 2), c = image("c.pnm", 3), d = image("d.pnm", 4);
    std::atomic<int> calls{0};  // pages are finished side by side
    std::once_flag block;
    fs::path blocked;
    Hooks hooks{nullptr,
                [&](const vyr_paper::Image&) -> std::optional<uint32_t> {
                    // The second page's preview cannot be written: a folder stands in its place.
                    std::call_once(block, [&] {
                        blocked = only_batch() / vyr_scan_core::batch::view_name(2, 1);
                        fs::create_directory(blocked);
                    });
                    ++calls;
                    return std::nullopt;
                },
                nullptr};
    std::ostringstream out, err;
    EXPECT_EQ(run_mode({"vyr-scan", "--make-batch", a.string(), b.string(), c.string(), d.string()}, hooks,
                       out, err),
              1);
    EXPECT_GE(calls, 2);
    EXPECT_EQ(err.str().rfind("page: Could not write " + blocked.string(), 0), 0u) << err.str();
    const auto printed = lines(out.str());
    ASSERT_EQ(printed.size(), 1u) << out.str();
    EXPECT_EQ(printed[0].rfind(a.string() + " in ", 0), 0u) << printed[0];
    // The second page's raw file stays, as it does one page at a time; the later pages have none.
    std::set<std::string> have;
    for (const auto& e : fs::directory_iterator(only_batch())) have.insert(e.path().filename().string());
    namespace b_ = vyr_scan_core::batch;
    EXPECT_EQ(have, (std::set<std::string>{"state.json", b_::raw_name(1), b_::clean_name(1),
                                           b_::view_name(1, 1), b_::raw_name(2), b_::view_name(2, 1)}));
    EXPECT_EQ(b_::Batch::load(only_batch())->pages.size(), 1u);
}

// A FIFO in place of a page file held --save-latest until it was killed.
TEST_F(Program, SaveLatestWithAFifoForAPageEnds) {
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    const fs::path clean = only_batch() / "clean-0001.pnm";
    fs::remove(clean);
    ASSERT_EQ(::mkfifo(clean.c_str(), 0600), 0);
    auto r = run({"--save-latest"});
    EXPECT_FALSE(r.status.success());
    EXPECT_NE(r.err.find(clean.string() + ": Not a regular file"), std::string::npos) << r.err;
}

// A data folder that is a link to nowhere: mkdir's "File exists" named neither.
TEST_F(Program, DanglingDataFolderIsNamed) {
    const fs::path data = tmp.path() / "data";
    fs::create_symlink(tmp.path() / "gone", data);
    auto r = run({"--make-batch", image("a.pnm", 1).string()});
    EXPECT_FALSE(r.status.success());
    EXPECT_NE(r.err.find(fmt::format("batch: {} is a link to {}, which does not exist\n", data.string(),
                                     (tmp.path() / "gone").string())),
              std::string::npos)
        << r.err;
}

TEST_F(Program, SaveLatestFailures) {
    auto none = run({"--save-latest"});
    EXPECT_EQ(none.status.code, 1);
    EXPECT_EQ(none.err,
              fmt::format("a batch: There is no batch with pages to save in {}.\n", batches().string()));

    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    auto batch = *vyr_scan_core::batch::Batch::load(only_batch());
    for (auto& p : batch.pages) p.removed = true;
    ASSERT_TRUE(batch.save());
    auto empty = run({"--save-latest"});
    EXPECT_FALSE(empty.status.success());
    EXPECT_EQ(empty.err, fmt::format("pdf: batch {}: There are no pages to save.\n", batch.id));
}

TEST_F(Program, RecleanGoodThenMissing) {
    ASSERT_TRUE(
        run({"--make-batch", image("a.pnm", 1).string(), image("b.pnm", 2).string()}).status.success());
    auto batch = *vyr_scan_core::batch::Batch::load(only_batch());
    batch.intake_ref = "kept-ref";
    ASSERT_TRUE(batch.save());
    auto r = run({"--reclean", batch.id, "no-such-batch"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, fmt::format("a batch: there is no batch no-such-batch in {}\n", batches().string()));
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0].rfind(batch.id + " page 1: removed=false [", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind(batch.id + " page 2: removed=", 0), 0u) << out[1];
    EXPECT_EQ(out[2].rfind("  folder ok=true ", 0), 0u) << out[2];
    EXPECT_EQ(out[3].rfind("  2 pages -> ", 0), 0u) << out[3];
    auto after = *vyr_scan_core::batch::Batch::load(only_batch());
    EXPECT_EQ(after.intake_ref, "kept-ref");
    EXPECT_EQ(after.pages[0].version, 2u);
    EXPECT_EQ(after.sent.size(), 1u);
}

TEST_F(Program, ArgumentThatIsNotUtf8) {
    auto r = run({"--make-batch", "bad\xff.png"});
    EXPECT_FALSE(r.status.success());
    EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(batches()));
}

// The text layer of a saved PDF gives back the printed words: of two letters, and of a receipt
// with its prices.
TEST_F(Program, SavedPdfIsSearchable) {
    std::vector<vyr_testing::TextPage> pages;
    for (uint32_t seed = 1; seed <= 2; ++seed)
        pages.push_back(
            vyr_testing::render_text_page(tmp.path(), "t" + std::to_string(seed),
                                          {.lines = 25, .font_pt = 11, .seed = seed, .antialias = true}));
    pages.push_back(vyr_testing::render_receipt_page(
        tmp.path(), "receipt", {.lines = 22, .font_pt = 9, .font = "Courier", .seed = 3, .antialias = true}));
    std::vector<std::string> args = {"--make-batch"};
    for (const auto& page : pages) {
        ASSERT_FALSE(page.png.empty());
        args.push_back(page.png.string());
    }
    ASSERT_TRUE(run(args).status.success());
    auto saved = run({"--save-latest"});
    ASSERT_TRUE(saved.status.success()) << saved.err;
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(pages[i].png.filename().string());
        const std::string n = std::to_string(i + 1);
        auto text = platform::run("/usr/bin/pdftotext",
                                  {"-f", n, "-l", n, (only_batch() / "scan.pdf").string(), "-"});
        ASSERT_TRUE(text && text->status.success());
        std::vector<std::string> found;
        std::istringstream in(text->out);
        for (std::string w; in >> w;) found.push_back(w);
        EXPECT_GE(vyr_testing::word_recall(pages[i].lines, found), 0.98) << text->out;
        EXPECT_GE(vyr_testing::word_recall(pages[i].lines, found, true), 0.95) << text->out;
    }

    // Plain text pages are black and white: 1-bit images, in a file qpdf finds sound.
    const std::string pdf = (only_batch() / "scan.pdf").string();
    auto check = platform::run("/usr/bin/qpdf", {"--check", pdf});
    ASSERT_TRUE(check && check->status.success()) << (check ? check->out : "");
    auto list = platform::run("/usr/bin/pdfimages", {"-list", pdf});
    ASSERT_TRUE(list && list->status.success());
    std::istringstream rows(list->out);
    std::vector<std::string> bits;
    size_t line = 0;
    for (std::string row; std::getline(rows, row); ++line) {
        if (line < 2) continue;  // the heading and its rule
        std::istringstream f(row);
        std::vector<std::string> fields;
        for (std::string w; f >> w;) fields.push_back(w);
        if (fields.size() > 7) bits.push_back(fields[7]);
    }
    EXPECT_EQ(bits, std::vector<std::string>(pages.size(), "1")) << list->out;
}

}  // namespace
}  // namespace vyr_scan

namespace vyr_scan {
namespace {

using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
using vyr_scan_core::batch::Sent;

std::vector<fs::path> pdfs_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

TEST_F(Program, DamagedSettingsAreSaid) {
    const auto a = image("a.pnm", 1);
    write_text(tmp.path() / "data" / "config.json", "{\"current\": \"docu");
    auto r = run({"--make-batch", a.string()});
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.err.rfind(fmt::format("settings: {} could not be read (",
                                      (tmp.path() / "data" / "config.json").string()),
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("); using the default settings\n"), std::string::npos) << r.err;
}

TEST_F(Program, SaveLatestSaysWhichNewerBatchItSkipped) {
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    const fs::path older = only_batch();
    write_text(batches() / "29991231-235959" / "state.json", "{\"id\": ");
    auto r = run({"--save-latest"});
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.err.rfind("batch 29991231-235959: skipped, its record could not be read (", 0), 0u) << r.err;
    EXPECT_EQ(Batch::load(older)->sent.size(), 1u);
}

// Side by side, saves of one batch deliver one file and keep every record.
TEST_F(Program, ConcurrentSavesDeliverOnceAndKeepEveryRecord) {
    for (size_t n : {2u, 8u}) {
        SCOPED_TRACE(n);
        fs::remove_all(tmp.path() / "data");
        fs::remove_all(tmp.path() / "home");
        ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
        std::vector<platform::Finished> done(n);
        std::vector<std::thread> runs;
        for (size_t i = 0; i < n; ++i) runs.emplace_back([&, i] { done[i] = run({"--save-latest"}); });
        for (auto& t : runs) t.join();
        for (const auto& d : done) EXPECT_TRUE(d.status.success()) << d.err;
        const auto copies = pdfs_in(tmp.path() / "home" / "Documents" / "Scans");
        ASSERT_EQ(copies.size(), 1u);
        auto batch = Batch::load(only_batch());
        ASSERT_TRUE(batch);
        ASSERT_EQ(batch->sent.size(), n);
        EXPECT_EQ(batch->sent[0].detail, copies[0].string());
        for (size_t i = 1; i < n; ++i) EXPECT_EQ(batch->sent[i].detail, "Updated " + copies[0].string());
        EXPECT_EQ(batch->pdf, copies[0]);
    }
}

// A save killed after its folder copy, in the delivery after it: the copy and its record are
// stored, and the next save updates that copy.
TEST_F(Program, SaveKilledAfterItsCopyIsFollowedByAnUpdateInPlace) {
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    auto config = vyr_scan_core::config::Config::load();
    vyr_scan_core::profile::Destination open;
    open.value = vyr_scan_core::profile::Destination::Open{};
    for (auto& p : config.profiles) p.destinations.push_back(open);
    ASSERT_TRUE(config.save());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The hook runs after the folder copy and before the record is saved.
        Hooks dying{nullptr, nullptr, [](const auto&, const auto&, const auto&) -> std::optional<Sent> {
                        ::raise(SIGKILL);
                        return std::nullopt;
                    }};
        std::ostringstream out, err;
        run_mode({"vyr-scan", "--save-latest"}, dying, out, err);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto copies = pdfs_in(tmp.path() / "home" / "Documents" / "Scans");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Batch::load(only_batch())->pdf, copies[0]) << "the copy is known before it is written";

    Hooks quiet{nullptr, nullptr,
                [](const auto&, const auto&, const auto&) { return std::optional<Sent>(); }};
    std::ostringstream out, err;
    ASSERT_EQ(run_mode({"vyr-scan", "--save-latest"}, quiet, out, err), 0) << err.str();
    EXPECT_EQ(pdfs_in(tmp.path() / "home" / "Documents" / "Scans").size(), 1u);
    auto batch = Batch::load(only_batch());
    ASSERT_EQ(batch->sent.size(), 2u);
    EXPECT_EQ(batch->sent[0].detail, copies[0].string());
    EXPECT_EQ(batch->sent[1].detail, "Updated " + copies[0].string());
}

TEST_F(Program, SaveLatestHasAStatusOfItsOwnWhenADestinationDidNotTakeTheFile) {
    struct Row {
        const char* name;
        std::string folder;  // relative to the home folder
        int status;
    };
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    write_text(tmp.path() / "home" / "a-file", "x");
    for (const Row& r : {Row{"delivered", "Scans", 0}, Row{"the folder is a file", "a-file", kUndelivered},
                         Row{"a folder inside a file", "a-file/Scans", kUndelivered}}) {
        SCOPED_TRACE(r.name);
        auto config = vyr_scan_core::config::Config::load();
        for (auto& p : config.profiles)
            p.destinations = {vyr_scan_core::profile::Destination{
                vyr_scan_core::profile::Destination::Folder{tmp.path() / "home" / r.folder}}};
        ASSERT_TRUE(config.save());
        auto saved = run({"--save-latest"});
        EXPECT_EQ(saved.status.code, r.status) << saved.err;
        EXPECT_EQ(saved.err, "");
        // The lines are printed as ever: the record and the delivered file.
        auto out = lines(saved.out);
        ASSERT_EQ(out.size(), 3u) << saved.out;
        EXPECT_EQ(out[1].rfind(r.status ? "folder ok=false " : "folder ok=true ", 0), 0u) << out[1];
        EXPECT_EQ(out[2], Batch::load(only_batch())->pdf->string());
    }
}

// A reclean killed once the second page has its new preview: every file the record names is there.
TEST_F(Program, KilledRecleanLeavesARecordWhoseFilesAreAllThere) {
    ASSERT_TRUE(
        run({"--make-batch", image("a.pnm", 1).string(), image("b.pnm", 2).string()}).status.success());
    const std::string id = only_batch().filename().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "--reclean", id.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path second = only_batch() / vyr_scan_core::batch::view_name(2, 2);
    int status = 0;
    bool ended = false;
    while (!fs::exists(second) && !ended) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        std::this_thread::yield();
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(fs::exists(second));
    auto batch = Batch::load(only_batch());
    ASSERT_TRUE(batch);
    for (const auto& p : batch->pages) {
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(fs::exists(p.view(batch->dir)));
        EXPECT_TRUE(fs::exists(p.clean(batch->dir)));
    }
    auto again = run({"--reclean", id});
    EXPECT_TRUE(again.status.success()) << again.err;
}

TEST_F(Program, DataFolderThatIsNotUtf8DeliversNothing) {
    const fs::path data = tmp.path() / "data\xff";
    ::setenv("VYR_SCAN_HOME", data.c_str(), 1);
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    auto r = run({"--save-latest"});
    EXPECT_FALSE(r.status.success());
    const fs::path batch = fs::directory_iterator(data / "batches")->path();
    EXPECT_EQ(r.err, fmt::format("save: batch {}: path contains invalid UTF-8 characters\n",
                                 batch.filename().string()));
    EXPECT_TRUE(pdfs_in(tmp.path() / "home" / "Documents" / "Scans").empty());
    EXPECT_FALSE(fs::exists(batch / "scan.pdf"));
    EXPECT_TRUE(Batch::load(batch)->sent.empty());
}

// A small file system of its own, filled to the last byte after the first save.
class FullDisk : public Program {
  protected:
    bool mount_at(const fs::path& at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=24m") != 0) return false;
        mounted = at;
        return true;
    }
    void fill() {
        const std::string block(1 << 16, 'x');
        std::ofstream f(mounted / "filler", std::ios::binary);
        while (f.write(block.data(), std::streamsize(block.size()))) {
        }
        // tmpfs leaves no byte over, but make sure of it with small writes too.
        for (int i = 0; i < 64; ++i) {
            std::ofstream g(mounted / ("small" + std::to_string(i)), std::ios::binary);
            g << 'x';
        }
    }
    void TearDown() override {
        if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    }
    fs::path mounted;
};

TEST_F(FullDisk, PreviousFilesStayReadable) {
    struct Row {
        const char* name;
        bool data_full;  // else the destination folder
    };
    for (const Row row : {Row{"destination", false}, Row{"data folder", true}}) {
        SCOPED_TRACE(row.name);
        TearDown();
        mounted.clear();
        fs::remove_all(tmp.path() / "data");
        fs::remove_all(tmp.path() / "home");
        const fs::path at = row.data_full ? tmp.path() / "data" : tmp.path() / "home" / "Documents" / "Scans";
        if (!mount_at(at)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
        ASSERT_TRUE(run({"--save-latest"}).status.success());
        const fs::path scan = only_batch() / "scan.pdf";
        const auto copies = pdfs_in(tmp.path() / "home" / "Documents" / "Scans");
        ASSERT_EQ(copies.size(), 1u);
        const std::string scan_before = read_text(scan), copy_before = read_text(copies[0]);
        fill();
        auto r = run({"--save-latest"});
        if (row.data_full) {
            EXPECT_FALSE(r.status.success());
            EXPECT_EQ(r.err,
                      fmt::format("deliver: batch {}: Could not write the PDF: No space left on device\n",
                                  only_batch().filename().string()));
        } else {
            // Made and recorded, not delivered: a status of its own.
            EXPECT_EQ(r.status.code, kUndelivered) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(fmt::format("folder ok=false {}: No space left on device",
                                             (tmp.path() / "home" / "Documents" / "Scans").string())),
                      std::string::npos)
                << r.out;
        }
        EXPECT_EQ(read_text(scan), scan_before);
        EXPECT_EQ(read_text(copies[0]), copy_before);
        EXPECT_FALSE(fs::exists(fs::path(scan.string() + ".part")));
        fs::path part = copies[0];
        part.replace_extension("pdf.part");
        EXPECT_FALSE(fs::exists(part));
        auto batch = Batch::load(only_batch());
        ASSERT_TRUE(batch) << "the record stays readable";
        EXPECT_EQ(batch->sent.size(), row.data_full ? 1u : 2u);
    }
}

// A batch that cannot be made on a full data disk: the sentence names its folder, and no folder is
// left for every later save to call unreadable.
TEST_F(FullDisk, MakeBatchThatCannotBeMadeLeavesNoFolder) {
    if (!mount_at(tmp.path() / "data")) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    const fs::path first = only_batch();
    fill();
    auto r = run({"--make-batch", image("b.pnm", 2).string()});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("batch: " + batches().string() + "/", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(batches())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{first});
    // Once there is room again, the next save finds the batch before and nothing it cannot read.
    fs::remove(mounted / "filler");
    const auto later = run({"--save-latest"});
    EXPECT_TRUE(later.status.success()) << later.err;
    EXPECT_EQ(later.err, "");
}

// Sends to the intake service of the test, and leaves the other destinations to the core.
Hooks intake_hooks(const vyr_scan_core::intake::Connection& conn) {
    return {nullptr, nullptr,
            [conn](const vyr_scan_core::profile::Destination& d, const fs::path& pdf,
                   const Batch& b) -> std::optional<Sent> {
                if (!std::holds_alternative<vyr_scan_core::profile::Destination::Intake>(d.value))
                    return std::nullopt;
                return vyr_scan_core::intake::send(conn, pdf, b);
            }};
}

void add_intake(const fs::path& folder) {
    auto config = vyr_scan_core::config::Config::load();
    for (auto& p : config.profiles)
        p.destinations = {
            vyr_scan_core::profile::Destination{vyr_scan_core::profile::Destination::Folder{folder}},
            vyr_scan_core::profile::Destination{vyr_scan_core::profile::Destination::Intake{}}};
    ASSERT_TRUE(config.save());
}

bool clean_line(std::string_view line) {
    return std::none_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A service that answers every upload with ten megabytes of refusal, terminal escapes and a bell
// in it: the record keeps a few hundred bytes of each answer, and every printed line is one.
TEST_F(Program, ChattyRefusalsKeepTheRecordSmallAndTheLinesClean) {
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    add_intake(tmp.path() / "home" / "Scans");
    fs::create_directories(tmp.path() / "server");
    vyr_testing::HttpsServer server(tmp.path() / "server", nlohmann::json::array());
    vyr_scan_core::intake::set_seam({server.ca_file(), {}});
    const std::string noise =
        "\x1b]0;owned\x07\x1b[2J\rsecond line\n\xC2\x9B"
        "31m";
    const fs::path json_answer = tmp.path() / "server" / "answer.json";
    write_text(json_answer, nlohmann::json{{"error", noise + std::string(10'000'000, 'e')}}.dump());
    const auto hooks = intake_hooks({server.url(), "key", "office"});
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        nlohmann::json rule = {{"match", "POST /v1/documents"}, {"status", i % 2 ? 403 : 400}};
        if (i % 2)
            rule["file"] = json_answer.string();
        else
            rule.update({{"body", noise}, {"size", 10'000'000}});
        server.set_rules(nlohmann::json::array({rule}));
        std::ostringstream out, err;
        EXPECT_EQ(run_mode({"vyr-scan", "--save-latest"}, hooks, out, err), kUndelivered) << err.str();
        const auto printed = lines(out.str());
        auto it = std::find_if(printed.begin(), printed.end(),
                               [](const std::string& l) { return l.rfind("intake ", 0) == 0; });
        ASSERT_NE(it, printed.end()) << out.str().substr(0, 2000);
        const std::string& said = *it;
        EXPECT_EQ(said.rfind(i % 2 ? "intake ok=false Vyr Intake refused this key: \\u{1b}]0;owned\\u{7}"
                                   : "intake ok=false Vyr Intake refused the scan (400): \\u{1b}]0;owned",
                             0),
                  0u)
            << said.substr(0, 200);
        EXPECT_NE(said.find("\\rsecond line\\n\\u{9b}31m"), std::string::npos) << said.substr(0, 200);
        EXPECT_LT(said.size(), 400u);
        for (const auto& l : printed) EXPECT_TRUE(clean_line(l)) << l.substr(0, 200);
    }
    vyr_scan_core::intake::set_seam({});
    EXPECT_LT(fs::file_size(only_batch() / "state.json"), 32u << 10);
    auto batch = Batch::read(only_batch());
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(std::count_if(batch->sent.begin(), batch->sent.end(),
                            [](const Sent& x) { return x.to == "intake" && !x.ok && !x.pending; }),
              20);
}

// --reclean takes a batch by its name (with the "/" shell completion adds) or by its folder,
// however that path is spelled; anything else is said to be outside the batches folder, and
// only a batch that is not there is said to be missing.
TEST_F(Program, RecleanTakesABatchByNameOrByItsFolder) {
    auto made = run({"--make-batch", image("a.pnm", 1).string()});
    ASSERT_EQ(made.status.code, 0) << made.err;
    const std::string printed = lines(made.out).back();
    const std::string id = fs::path(printed).filename();
    auto config = vyr_scan_core::config::Config::load();
    for (auto& p : config.profiles) p.ocr = false;  // only the naming is looked at
    ASSERT_TRUE(config.save());

    const std::vector<std::string> taken = {id, id + "/", printed,
                                            fs::relative(printed, fs::current_path()).string() + "/",
                                            (batches() / ".." / "batches" / id).string()};
    std::vector<std::string> args = {"--reclean"};
    args.insert(args.end(), taken.begin(), taken.end());
    auto r = run(args);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> firsts;
    for (const auto& l : lines(r.out))
        if (l.find(" page 1: removed=") != std::string::npos)
            firsts.push_back(l.substr(0, l.find(" page 1: ")));
    EXPECT_EQ(firsts, taken) << r.out;
    EXPECT_EQ(Batch::load(printed)->pages.at(0).version, 1u + taken.size());

    const fs::path elsewhere = tmp.path() / "elsewhere" / id;  // a folder of the same name
    fs::create_directories(elsewhere);
    const std::string outside = "is not in the batches folder " + batches().string();
    const std::string missing = "there is no batch ";
    const std::pair<std::string, std::string> refused[] = {
        {elsewhere.string(), elsewhere.string() + " " + outside},
        {"..", ".. " + outside},
        {"../" + id, outside},
        {printed + "/..", outside},
        {"/", outside},
        {"/tmp", outside},
        {"", outside},
        {"no-such-batch", missing + "no-such-batch in " + batches().string()},
        {(batches() / "no-such-batch").string(), missing},
    };
    for (const auto& [arg, said] : refused) {
        SCOPED_TRACE(arg);
        auto no = run({"--reclean", arg});
        EXPECT_EQ(no.status.code, 1) << no.err;
        EXPECT_EQ(no.err.rfind("a batch: ", 0), 0u) << no.err;
        EXPECT_NE(no.err.find(said), std::string::npos) << no.err;
        if (said.find(outside) != std::string::npos) {
            EXPECT_EQ(no.err.find(missing), std::string::npos) << no.err;
        }
        EXPECT_EQ(no.out, "");
    }
}

// A re-clean and the other writers of a batch's pages, one between the other's steps, in-process
// with a hook after each page the re-clean has cleaned again.
class Beside : public Program {
  protected:
    void SetUp() override {
        Program::SetUp();
        auto made = run({"--make-batch", image("a.pnm", 1).string(), image("b.pnm", 2).string()});
        ASSERT_EQ(made.status.code, 0) << made.err;
        dir = only_batch();
        window = *Batch::load(dir);  // as the open window holds it
    }
    int reclean(std::function<void(uint32_t)> between = nullptr) {
        Hooks hooks;
        if (between) hooks.recleaned = [&](const fs::path&, uint32_t page) { between(page); };
        out.str({});
        err.str({});
        return run_mode({"vyr-scan", "--reclean", dir.filename().string()}, hooks, out, err).value_or(-1);
    }
    // A page that a scan which ended before added late: page 1's files under its own id.
    PageRec late_page(uint32_t id) const {
        PageRec p = window.pages.at(0);
        const PageRec& from = window.pages.at(0);
        p.id = id;
        fs::copy_file(from.raw(dir), p.raw(dir));
        fs::copy_file(from.clean(dir), p.clean(dir));
        fs::copy_file(from.view(dir), p.view(dir));
        return p;
    }
    // Every page file the stored record names is there, and it has the pages `ids`.
    void all_there(const std::vector<uint32_t>& ids) const {
        auto stored = Batch::load(dir);
        ASSERT_TRUE(stored);
        std::vector<uint32_t> have;
        for (const auto& p : stored->pages) {
            have.push_back(p.id);
            for (const fs::path& f : {p.raw(dir), p.clean(dir), p.view(dir)})
                EXPECT_TRUE(fs::exists(f)) << f << " named by page " << p.id;
        }
        EXPECT_EQ(have, ids);
    }
    static void toggle(Batch& b, uint32_t id) {
        const bool removed = !vyr_scan_core::batch::page_of(b, id)->removed;
        ASSERT_TRUE(store_batch(b, [&](Batch& stored) {
            if (auto* p = vyr_scan_core::batch::page_of(stored, id)) p->removed = removed;
        }));
    }

    fs::path dir;
    Batch window;
    std::ostringstream out, err;
};

// Between its pages: a scan that would continue the batch cannot mark it (the station then
// scans into a new batch), and what the window stores stays: a page that came late and a
// leave-out.
TEST_F(Beside, WhatTheWindowStoresWhileARecleanRunsStays) {
    const bool was_removed = window.pages.at(1).removed;
    bool met = false;
    const int status = reclean([&](uint32_t page) {
        if (page != 1) return;
        met = true;
        auto scan = vyr_scan_core::batch::mark_scanning(dir);
        ASSERT_FALSE(scan);
        EXPECT_TRUE(vyr_scan_core::batch::marked_by_another(scan.error()));
        const PageRec late = late_page(3);
        ASSERT_TRUE(store_batch(window, [&](Batch& b) { vyr_scan_core::batch::put_page(b, late); }));
        toggle(window, 2);
    });
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_TRUE(met);
    all_there({1, 2, 3});
    auto stored = *Batch::load(dir);
    EXPECT_EQ(stored.pages[0].version, 2u);
    EXPECT_EQ(stored.pages[1].version, 2u);
    EXPECT_EQ(stored.pages[1].removed, !was_removed);
    EXPECT_EQ(stored.pages[2].version, 1u);
    EXPECT_EQ(vyr_scan_core::batch::scan_state(dir), vyr_scan_core::batch::ScanState::none);
}

// After it: the window's next store, from the pages it read before, keeps the renewed pages.
TEST_F(Beside, TheWindowsNextStoreKeepsWhatARecleanRenewed) {
    ASSERT_EQ(reclean(), 0) << err.str();
    toggle(window, 1);
    all_there({1, 2});
    EXPECT_EQ(window, *Batch::load(dir));  // the window now shows what is stored
    EXPECT_EQ(window.pages[0].version, 2u);
    EXPECT_TRUE(window.pages[0].removed);
}

// A scan that holds the batch first: the re-clean stops before it changes anything, and once
// the scan has ended it renews every page, the scan's too.
TEST_F(Beside, ARecleanWaitsForTheScanThatHoldsTheBatch) {
    {
        auto scan = vyr_scan_core::batch::mark_scanning(dir);
        ASSERT_TRUE(scan);
        const PageRec late = late_page(3);
        ASSERT_TRUE(store_batch(window, [&](Batch& b) { vyr_scan_core::batch::put_page(b, late); }));
        const std::string before = read_text(dir / "state.json");
        EXPECT_EQ(reclean(), 1);
        EXPECT_EQ(err.str(), fmt::format("reclean: batch {}: it is still being scanned; clean it up again "
                                         "once the scan has ended.\n",
                                         dir.filename().string()));
        EXPECT_EQ(read_text(dir / "state.json"), before);
    }
    ASSERT_EQ(reclean(), 0) << err.str();
    all_there({1, 2, 3});
    const auto stored = Batch::load(dir);
    for (const auto& p : stored->pages) EXPECT_EQ(p.version, 2u) << p.id;
}

// --reclean stops on a missing or damaged batch naming it and why, and says with its status when
// a destination did not take the PDF.
TEST_F(Program, RecleanNamesTheBatchAndHasTheStatusOfAnUndeliveredSave) {
    ASSERT_TRUE(run({"--make-batch", image("a.pnm", 1).string()}).status.success());
    const std::string id = only_batch().filename().string();
    write_text(tmp.path() / "home" / "a-file", "x");
    auto config = vyr_scan_core::config::Config::load();
    for (auto& p : config.profiles)
        p.destinations = {vyr_scan_core::profile::Destination{
            vyr_scan_core::profile::Destination::Folder{tmp.path() / "home" / "a-file"}}};
    ASSERT_TRUE(config.save());
    auto undelivered = run({"--reclean", id});
    EXPECT_EQ(undelivered.status.code, kUndelivered) << undelivered.err;
    EXPECT_NE(undelivered.out.find("  folder ok=false "), std::string::npos) << undelivered.out;

    std::string state = read_text(only_batch() / "state.json");
    const auto at = state.find("\"dpi\": 300");
    ASSERT_NE(at, std::string::npos) << state;
    state.replace(at, 10, "\"dpi\": 0");
    write_text(only_batch() / "state.json", state);
    auto damaged = run({"--reclean", id});
    EXPECT_EQ(damaged.status.code, 1);
    EXPECT_EQ(damaged.err,
              fmt::format("a batch: batch {}: its record could not be read (\"dpi\" must be from 50 "
                          "to 1200, not 0)\n",
                          id));
}

// Runs of --make-batch killed midway leave empty batches with page files; the next run of any
// batch mode removes them, and leaves the batch another run is making.
TEST_F(Program, KilledMakeBatchRunsAreSweptByTheNextRun) {
    const auto a = image("a.pnm", 1), b = image("b.pnm", 2);
    auto folders = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(batches())) out.push_back(e.path());
        return out;
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Killed as the second page is being finished: the first page's raw file is written.
            std::atomic<int> pages{0};
            Hooks dying{nullptr,
                        [&](const vyr_paper::Image&) -> std::optional<uint32_t> {
                            if (++pages == 2) ::raise(SIGKILL);
                            return std::nullopt;
                        },
                        nullptr};
            std::ostringstream out, err;
            run_mode({"vyr-scan", "--make-batch", a.string(), b.string()}, dying, out, err);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // Each run removed what the one before it left.
        const auto left = folders();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(fs::exists(left[0] / vyr_scan_core::batch::raw_name(1)));
    }
    // One being made now, by this process.
    auto live = Batch::create(tmp.path() / "data", "p");
    ASSERT_TRUE(live);
    auto mark = vyr_scan_core::batch::mark_scanning(live->dir);
    ASSERT_TRUE(mark);
    auto r = run({"--save-latest"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(folders(), std::vector<fs::path>{live->dir});
}

}  // namespace
}  // namespace vyr_scan
