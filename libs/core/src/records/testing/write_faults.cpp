// The tests' switches for failing writes; linked only into test programs.
#include <mutex>
#include <string>
#include <utility>

#include "records/write_faults.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::files {

namespace {

// Guards all the settings below, so a test can change them while another thread is writing.
std::mutex lock;
std::string fault_name;
int fault_error = 0;
std::string stop_name;
std::function<void()> stop;
std::string step_name;
std::function<void()> at_that_step;
bool plain_moves = false;

}  // namespace

// One name is held at a time: a new call replaces the last, and an empty name turns the fault off.
void fail_writes_of(std::string file_name, int error) {
    std::lock_guard hold(lock);
    fault_name = std::move(file_name);
    fault_error = error;
}

void on_write_of(std::string file_name, std::function<void()> then) {
    std::lock_guard hold(lock);
    stop_name = std::move(file_name);
    stop = std::move(then);
}

void on_step(std::string step, std::function<void()> then) {
    std::lock_guard hold(lock);
    step_name = std::move(step);
    at_that_step = std::move(then);
}

void without_exclusive_moves(bool on) {
    std::lock_guard hold(lock);
    plain_moves = on;
}

void seam::at_step(std::string_view step, const std::filesystem::path&) {
    std::function<void()> then;
    {
        // The hook is copied under the lock and run after its release, so it may itself call the
        // functions here; this mutex is not recursive.
        std::lock_guard hold(lock);
        if (!step_name.empty() && step == step_name) then = at_that_step;
    }
    if (then) then();
}

bool seam::without_exclusive_moves() {
    std::lock_guard hold(lock);
    return plain_moves;
}

int seam::write_fault(const std::filesystem::path& path) {
    std::function<void()> then;
    int error = 0;
    {
        std::lock_guard hold(lock);
        // Only the last part of the path is compared, so a name matches in whatever folder the
        // file lies.
        if (!stop_name.empty() && path.filename() == stop_name) then = stop;
        if (!fault_name.empty() && path.filename() == fault_name) error = fault_error;
    }
    // The error was picked before the hook runs, so a hook that changes the fault affects later
    // writes only.
    if (then) then();
    return error;
}

}  // namespace vyr_scan_core::files
