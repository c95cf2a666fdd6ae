#pragma once
// Helpers shared by the test programs.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vyr_testing {

// Source tree root, handed to every test by CTest.
inline std::filesystem::path source_dir() {
    const char* v = std::getenv("VYR_SOURCE_DIR");
    return v ? std::filesystem::path(v) : std::filesystem::current_path();
}

inline std::filesystem::path binary_dir() {
    const char* v = std::getenv("VYR_BINARY_DIR");
    return v ? std::filesystem::path(v) : std::filesystem::current_path();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Tests take write permission away from folders; give it back so removal works.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A temporary data folder named by VYR_SCAN_HOME for the test's lifetime.
class TempHome : public TempDir {
  public:
    TempHome() { ::setenv("VYR_SCAN_HOME", path().c_str(), 1); }
    ~TempHome() { ::unsetenv("VYR_SCAN_HOME"); }
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Names in `dir` of the temporary files of a write (".tmp", ".part"), sorted.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const auto ext = e.path().extension();
        if (ext == ".tmp" || ext == ".part") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ShellResult {
    int status = -1;  // as pclose gives it: 0 for success
    std::string out;  // output and error output together
};

// Runs a command line under /bin/sh. For tests only, with paths from their own folders.
inline ShellResult shell(const std::string& command) {
    ShellResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

// A path as one shell word (our temporary paths hold no quote).
inline std::string shell_word(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

}  // namespace vyr_testing
