/*
 * Starts child processes with posix_spawn, collects what they write and turns their end into an
 * Exit. SpawnSetup prepares the child's descriptors, signals and session, and must have been
 * prepared before it spawns. run reads two pipes until both are at their end and only then reaps
 * the child; spawn_quiet uses no pipes and serves both run_quiet, which waits in the caller, and
 * start_detached, which leaves the waiting to a thread. Failures before the child runs come back
 * as a StartError, later ones as an Exit.
 */
#include "platform/runner.hpp"

#include <vyr_scan_core/records/utf8.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child our
// environment.
extern char** environ;

namespace vyr_scan::platform {

namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // The source is set to -1 so that only one object closes the descriptor; make_pipe relies on
    // this when it returns a Pipe.
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // Can be called early and again by the destructor: after the first close fd is -1 and nothing
    // is closed twice.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
};

tl::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    // pipe2 sets close-on-exec in the same step that creates the pipe, so a child started by
    // another thread in between cannot inherit it. The dup2 onto 1 or 2 in the child yields a copy
    // without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
    Pipe p;
    p.read.fd = fds[0];
    p.write.fd = fds[1];
    return p;
}

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
  public:
    // ok_ is true only when both objects are initialised. If the second fails, the first is
    // destroyed here, so the destructor has either both to destroy or neither.
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        if (ok_ && ::posix_spawnattr_init(&attr_) != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            ok_ = false;
        }
    }
    ~SpawnSetup() {
        if (!ok_) return;
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // stdout and stderr go to the given descriptors, or /dev/null when negative.
    int prepare(int out_fd, int err_fd, bool new_session) {
        // The constructor keeps no error number, so a failed initialisation is reported as out of
        // memory.
        if (!ok_) return ENOMEM;
        // The actions run in the child in the order they are added here. Reading standard input
        // from /dev/null gives end of file at once.
        int e = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        if (e == 0)
            e = out_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1)
                            : ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        if (e == 0)
            e = err_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2)
                            : ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors that other threads opened without close-on-exec stay ours.
        if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
        // These functions return the error number instead of setting errno, so it can be handed
        // straight to the caller.
        if (e != 0) return e;

        // The child starts with no blocked signals and a default SIGPIPE, whatever this
        // thread or the toolkit set up for itself.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // The mask and the default set take effect only with these flags; without them posix_spawn
        // ignores both.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // In a session of its own the child has left our terminal's process group, so a Ctrl-C
        // meant for us does not reach it.
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        e = ::posix_spawnattr_setsigmask(&attr_, &none);
        if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        if (e == 0) e = ::posix_spawnattr_setflags(&attr_, flags);
        return e;
    }

    // The program is taken as a path, with no search through PATH. For two arguments argv has four
    // entries: the program, both arguments and the closing null.
    int spawn(pid_t& pid, const std::filesystem::path& program, const std::vector<std::string>& args) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        std::string arg0 = program.native();
        argv.push_back(arg0.data());
        // posix_spawn wants writable char pointers, hence the copies. They are complete before any
        // pointer is taken, as a growing vector would move the strings and leave argv dangling.
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        return ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

Exit wait_for(pid_t pid) {
    int st = 0;
    // A signal handler can interrupt the wait, which is then repeated. Any other failure gives
    // code -1, so success() is false.
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return Exit{-1, 0};
    }
    if (WIFSIGNALED(st)) return Exit{0, WTERMSIG(st)};
    return Exit{WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0};
}

StartError start_error(const std::filesystem::path& program, int e) {
    return StartError{program, std::error_code(e, std::generic_category())};
}

}  // namespace

std::string Exit::text() const {
    if (signal > 0) {
        // The abbreviation comes without its prefix, "KILL" for 9, and is null for a number
        // without a name.
        const char* abbrev = ::sigabbrev_np(signal);
        if (abbrev) return fmt::format("signal: {} (SIG{})", signal, abbrev);
        return fmt::format("signal: {}", signal);
    }
    return fmt::format("exit status: {}", code);
}

std::string StartError::text() const {
    return fmt::format("could not start {}: {}", path_text(program.filename()), code.message());
}

tl::expected<Finished, StartError> run(const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
    auto out = make_pipe();
    if (!out) return tl::unexpected(StartError{program, out.error()});
    auto err = make_pipe();
    if (!err) return tl::unexpected(StartError{program, err.error()});

    pid_t pid = -1;
    {
        SpawnSetup setup;
        if (int e = setup.prepare(out->write.fd, err->write.fd, false); e != 0)
            return tl::unexpected(start_error(program, e));
        if (int e = setup.spawn(pid, program, args); e != 0) return tl::unexpected(start_error(program, e));
    }
    // Our own write ends must go before reading starts: while we hold them, the pipes never reach
    // their end and the loop below never finishes.
    out->write.reset();
    err->write.reset();

    Finished done;
    std::array<pollfd, 2> fds{pollfd{out->read.fd, POLLIN, 0}, pollfd{err->read.fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&done.out, &done.err};
    std::array<char, 65536> buf;
    int open_count = 2;
    // Each output ends only when every holder of its write end has closed it. A process the child
    // leaves behind with these outputs therefore keeps this loop going after the child has exited.
    while (open_count > 0) {
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, a hang-up included, since buffered bytes may remain; the
            // read then returns 0 once they are used up. poll skips entries whose descriptor is
            // negative.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                sinks[i]->append(buf.data(), size_t(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of this output; the Fd still closes it
                --open_count;
            }
        }
    }
    // After a failed poll a child still writing gets EPIPE instead of blocking our wait.
    out->read.reset();
    err->read.reset();
    // Until it is reaped, an ended child stays a zombie with its exit status, so waiting this late
    // loses nothing.
    done.status = wait_for(pid);
    return done;
}

namespace {

// Starts the program with every stream on /dev/null.
tl::expected<pid_t, StartError> spawn_quiet(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
    pid_t pid = -1;
    SpawnSetup setup;
    if (int e = setup.prepare(-1, -1, true); e != 0) return tl::unexpected(start_error(program, e));
    if (int e = setup.spawn(pid, program, args); e != 0) return tl::unexpected(start_error(program, e));
    return pid;
}

}  // namespace

// Success says only that the program started; how it ends is dropped by the reaping thread.
tl::expected<void, StartError> start_detached(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
    auto started = spawn_quiet(program, args);
    if (!started) return tl::unexpected(started.error());
    const pid_t pid = *started;
    try {
        std::thread([pid] { wait_for(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to reap it: it stays a zombie until we exit, which harms nobody.
    }
    return {};
}

tl::expected<Exit, StartError> run_quiet(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
    auto started = spawn_quiet(program, args);
    if (!started) return tl::unexpected(started.error());
    // Waits for this child alone, not for anything it started in turn.
    return wait_for(*started);
}

Runner& system_runner() {
    static ChildRunner runner;
    return runner;
}

std::string path_text(const std::filesystem::path& p) {
    return vyr_scan_core::lossy_utf8(p.native());
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kSpace);
    // The result is a view into the caller's text and lives no longer than it. For " a b " b is 1
    // and e is 3, giving the three characters "a b".
    return s.substr(b, e - b + 1);
}

}  // namespace vyr_scan::platform
