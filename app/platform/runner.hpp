#pragma once
// Outside programs: started as child processes without a shell, their outputs collected.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace vyr_scan::platform {

// Every outside program the application runs, in one place; tests point these at fakes.
struct Programs {
    std::filesystem::path osascript = "/usr/bin/osascript";
    std::filesystem::path gio = "/usr/bin/gio";
    std::filesystem::path gdbus = "/usr/bin/gdbus";
    std::filesystem::path pgrep = "/usr/bin/pgrep";
};

// How a child ended: its exit code, or the signal that ended it (then `signal` > 0).
struct Exit {
    int code = 0;
    int signal = 0;

    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)".
    std::string text() const;
};

struct Finished {
    Exit status;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
};

// The program could not be started (missing, not executable, out of processes).
struct StartError {
    std::filesystem::path program;
    std::error_code code;
    // "could not start osascript: No such file or directory"
    std::string text() const;
};

// Runs the program with the arguments and waits for it. Standard input is /dev/null; both
// outputs are read together, so a child filling one pipe never stalls on the other.
tl::expected<Finished, StartError> run(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

// Starts the program in a session of its own and does not wait for it; a background thread
// reaps it. Its outputs go to /dev/null.
tl::expected<void, StartError> start_detached(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

// Runs the program in a session of its own with every standard stream on /dev/null and waits for
// its exit only. For openers such as gio: what they start (a browser, a viewer) inherits their
// outputs and may hold them open for as long as it runs, which would hold a reader of pipes too.
tl::expected<Exit, StartError> run_quiet(const std::filesystem::path& program,
                                         const std::vector<std::string>& args);

// What the services below start their programs through: child processes here, a recording
// fake in tests that only look at what was asked.
class Runner {
  public:
    virtual ~Runner() = default;
    virtual tl::expected<Finished, StartError> run(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) = 0;
    virtual tl::expected<void, StartError> start_detached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) = 0;
    virtual tl::expected<Exit, StartError> run_quiet(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) = 0;
};

// The functions above.
class ChildRunner final : public Runner {
  public:
    tl::expected<Finished, StartError> run(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) override {
        return platform::run(program, args);
    }
    tl::expected<void, StartError> start_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) override {
        return platform::start_detached(program, args);
    }
    tl::expected<Exit, StartError> run_quiet(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) override {
        return platform::run_quiet(program, args);
    }
};

// The one the application uses; lives as long as the process.
Runner& system_runner();

// A path's bytes as UTF-8 text, invalid bytes replaced.
std::string path_text(const std::filesystem::path& p);
// Without ASCII white space at either end.
std::string_view trim(std::string_view s);

}  // namespace vyr_scan::platform
