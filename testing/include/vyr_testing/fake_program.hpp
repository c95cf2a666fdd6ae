#pragma once
// An outside program stood in for by testing/fakes/fake-program: it records every call's
// arguments and answers what the test set.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_testing/testing.hpp"

namespace vyr_testing {

class FakeProgram {
  public:
    // The fake, copied into `dir` under `name` (so its answers and calls live beside it).
    FakeProgram(const std::filesystem::path& dir, std::string_view name) : path_(dir / name) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(source_dir() / "testing" / "fakes" / "fake-program", path_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& path() const { return path_; }

    // What the next calls print and the code they exit with.
    void answer(std::string_view out, int status = 0, std::string_view err = {}) const {
        write_text(side(".stdout"), std::string(out));
        write_text(side(".stderr"), std::string(err));
        write_text(side(".status"), std::to_string(status));
    }
    // The next calls end by this signal after printing.
    void end_by_signal(int signal) const { write_text(side(".signal"), std::to_string(signal)); }

    // The arguments of every call so far, oldest first.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all;
        std::string bytes = read_text(side(".calls"));
        std::vector<std::string> call;
        std::string arg;
        for (char c : bytes) {
            if (c == '\0') {
                call.push_back(std::move(arg));
                arg.clear();
            } else if (c == '\036') {
                all.push_back(std::move(call));
                call.clear();
            } else {
                arg.push_back(c);
            }
        }
        return all;
    }

  private:
    std::filesystem::path side(std::string_view ext) const { return path_.string() + std::string(ext); }
    std::filesystem::path path_;
};

}  // namespace vyr_testing
