// The built program's start: which shared libraries each kind of run loads, and what a run says
// when a module beside the program is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_testing/pages.hpp>
#include <vyr_testing/testing.hpp>

#include "platform/runner.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
using vyr_testing::TempDir;

class ProgramStart : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VYR_SCAN_HOME", (tmp.path() / "data").c_str(), 1);
        ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        program = vyr_testing::binary_dir() / "app" / "vyr-scan";
        vyr_testing::PagePlan sheet;
        sheet.sheet = vyr_testing::kA5;
        sheet.dpi = 100;
        sheet.content = vyr_testing::Content::Text;
        page = tmp.path() / "page.pam";
        vyr_testing::write_text(page,
                                vyr_scan_core::image_io::encode_pam(vyr_testing::make_page(sheet).frame));
    }

    platform::Finished run(const fs::path& p, const std::vector<std::string>& args) {
        auto r = platform::run(p, args);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : platform::Finished{};
    }

    // The file names of every object the dynamic loader mapped during the run, dlopen's included.
    std::set<std::string> loaded_by(const std::vector<std::string>& args) {
        const fs::path log = tmp.path() / "ld";
        fs::remove_all(log);
        fs::create_directories(log);
        ::setenv("LD_DEBUG", "files", 1);
        ::setenv("LD_DEBUG_OUTPUT", (log / "run").c_str(), 1);
        last = run(program, args);
        ::unsetenv("LD_DEBUG");
        ::unsetenv("LD_DEBUG_OUTPUT");
        std::set<std::string> names;
        for (const auto& f : fs::directory_iterator(log)) {
            std::istringstream in(vyr_testing::read_text(f.path()));
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find("file=");
                if (at == std::string::npos) continue;
                const std::string file = line.substr(at + 5, line.find_first_of(" \t;", at + 5) - at - 5);
                names.insert(fs::path(file).filename().string());
            }
        }
        return names;
    }

    TempDir tmp;
    fs::path program, page;
    platform::Finished last;
};

// A start loads only what its work needs: no Qt outside the desktop, Tesseract only once a page is
// read or turned, libcurl only for a request or with Tesseract.
TEST_F(ProgramStart, EachRunLoadsOnlyTheLibrariesItsWorkNeeds) {
    const std::vector<std::string> qt = {"libQt6Core.so.6", "libQt6Gui.so.6", "libQt6Quick.so.6",
                                         "vyr-scan-desktop.so"};
    const std::vector<std::string> recognition = {"vyr-scan-ocr.so", "libtesseract.so.5", "libgomp.so.1"};
    const std::vector<std::string> http = {"libcurl.so.4"};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool reads;  // recognition loads
    };
    const Row rows[] = {
        {"read of a missing file", {"--read", (tmp.path() / "missing.png").string()}, 1, false},
        {"read", {"--read", page.string()}, 0, true},
        {"make-batch", {"--make-batch", page.string()}, 0, true},
        {"save-latest to a folder", {"--save-latest"}, 0, true},  // the batch made above
        {"reclean of a missing batch", {"--reclean", "none"}, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto names = loaded_by(row.args);
        ASSERT_TRUE(names.count("libc.so.6")) << "no loader output";
        EXPECT_EQ(last.status.code, row.status) << last.err;
        for (const auto& n : qt) EXPECT_FALSE(names.count(n)) << n;
        // Tesseract links libcurl itself (for pages named by address).
        if (!row.reads) {
            for (const auto& n : http) EXPECT_FALSE(names.count(n)) << n;
        }
        for (const auto& n : recognition) EXPECT_EQ(names.count(n), row.reads ? 1u : 0u) << n;
    }
}

// A program whose modules are gone says so in a sentence and does not crash: the modes work on
// without text, the desktop does not start.
TEST_F(ProgramStart, AMissingModuleIsNamed) {
    const fs::path alone = tmp.path() / "bin" / "vyr-scan";
    fs::create_directories(alone.parent_path());
    fs::copy_file(program, alone);
    auto read = run(alone, {"--read", page.string()});
    EXPECT_EQ(read.status.code, 0) << read.err;
    EXPECT_EQ(read.status.signal, 0);
    EXPECT_NE(read.err.find("Text recognition is off: vyr-scan-ocr.so could not be loaded ("),
              std::string::npos)
        << read.err;
    EXPECT_NE(read.out.find("0 words in "), std::string::npos) << read.out;
#ifndef VYR_MODES_ONLY
    auto desktop = run(alone, {});
    EXPECT_EQ(desktop.status.code, 1) << desktop.err;
    EXPECT_EQ(desktop.status.signal, 0);
    EXPECT_NE(
        desktop.err.find("The desktop application cannot start: vyr-scan-desktop.so could not be loaded ("),
        std::string::npos)
        << desktop.err;
#endif
}

}  // namespace
}  // namespace vyr_scan
