// A simulated sheet-fed duplex scanner behind the SANE entry points, for tests and for
// running the application without hardware. It looks like the fujitsu backend (same option
// names), feeds sheets from image files and fails on demand.
//
// Set-up: "sim.conf" in the first SANE_CONFIG_DIR folder that holds one, read by every
// sane_init (which first resets everything, so nothing survives a reload of the library).
// The same commands, one per line, go through vyr_sim_command at run time, or from another
// process through "sim.commands" beside sim.conf, which the next sensor read takes and runs; see
// libs/sane/sim/include/vyr_sane_sim/sim.hpp for the grammar.
//
// Frames are the sheet images as stored: "resolution" is recorded but does not resample. A
// sheet's image is read when the sheet is fed, so a full feeder holds no pixels.
//
// This file: the SANE entry points, each under the machine's lock, and the control interface.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "machine.hpp"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vyr_sane_sim::backend;

// ---- the SANE entry points

SIM_EXPORT SANE_Status sane_init(SANE_Int* version, SANE_Auth_Callback) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.reset();
    g_slow_ms = 0;
    s.log("init");
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    s.inbox.clear();
    if (auto f = config_file()) {
        s.inbox = f->parent_path() / "sim.commands";
        std::ifstream in(*f);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        if (!run_commands(s, text, f->parent_path(), error)) {
            std::fprintf(stderr, "simulated scanner: %s: %s\n", f->c_str(), error.c_str());
            return SANE_STATUS_INVAL;
        }
    }
    if (auto st = s.fault_for("init")) return *st;
    return SANE_STATUS_GOOD;
}

namespace {

// sane_exit and sane_close alike: a scan under way stops and the device is closed.
void close_for(const char* call) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log(call);
    s.cancel();
    s.open = false;
}

}  // namespace

SIM_EXPORT void sane_exit(void) {
    close_for("exit");
}

SIM_EXPORT SANE_Status sane_get_devices(const SANE_Device*** list, SANE_Bool) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log("devices");
    if (auto st = s.fault_for("devices")) return *st;
    *list = s.null_list ? nullptr : s.device_list.data();
    return SANE_STATUS_GOOD;
}

SIM_EXPORT SANE_Status sane_open(SANE_String_Const name, SANE_Handle* h) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    std::string n = name ? name : "";
    SANE_Status st = SANE_STATUS_GOOD;
    auto known =
        std::find_if(s.devices.begin(), s.devices.end(), [&](const DeviceEntry& d) { return d.name == n; });
    if (auto f = s.fault_for("open"))
        st = *f;
    else if (known == s.devices.end())
        st = SANE_STATUS_INVAL;
    else if (s.open)
        st = SANE_STATUS_DEVICE_BUSY;
    s.log("open " + n + (st == SANE_STATUS_GOOD ? "" : " -> " + status_name(st)));
    if (st != SANE_STATUS_GOOD) return st;
    s.open = true;
    s.open_name = n;
    s.started = false;
    s.frame.reset();
    s.duplex_back.reset();
    *h = &s;
    return SANE_STATUS_GOOD;
}

SIM_EXPORT void sane_close(SANE_Handle) {
    close_for("close");
}

SIM_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle, SANE_Int n) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    if (!s.open || n < 0 || size_t(n) > s.options.size()) return nullptr;
    if (n == 0) return &s.count_desc;
    return &s.options[size_t(n - 1)]->desc;
}

SIM_EXPORT SANE_Status sane_control_option(SANE_Handle, SANE_Int n, SANE_Action a, void* v, SANE_Int* info) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    if (info) *info = 0;
    return s.control(n, a, v, info);
}

SIM_EXPORT SANE_Status sane_get_parameters(SANE_Handle, SANE_Parameters* p) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log("parameters");
    return s.parameters(p);
}

SIM_EXPORT SANE_Status sane_start(SANE_Handle) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    SANE_Status st = s.start();
    if (st == SANE_STATUS_GOOD) {
        s.log(std::string("start ") + (s.frame->side ? "back" : "front"));
    } else {
        s.log("start -> " + status_name(st));
    }
    return st;
}

SIM_EXPORT SANE_Status sane_read(SANE_Handle, SANE_Byte* buf, SANE_Int max, SANE_Int* len) {
    if (int ms = g_slow_ms.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    *len = 0;
    std::string note;
    SANE_Status st = s.read(buf, max, len, note);
    s.log(st == SANE_STATUS_GOOD ? "read " + note : "read -> " + status_name(st));
    return st;
}

SIM_EXPORT void sane_cancel(SANE_Handle) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log("cancel");
    s.cancel();
}

SIM_EXPORT SANE_Status sane_set_io_mode(SANE_Handle, SANE_Bool) {
    return SANE_STATUS_UNSUPPORTED;
}

SIM_EXPORT SANE_Status sane_get_select_fd(SANE_Handle, SANE_Int*) {
    return SANE_STATUS_UNSUPPORTED;
}

// ---- the control interface (see vyr_sane_sim/sim.hpp)

// Runs command lines; 0 on success, else -1 with the reason in `error` (cut to its size).
SIM_EXPORT int vyr_sim_command(const char* text, char* error, size_t error_size) {
    Sim& s = sim();
    std::string why;
    bool ok;
    {
        std::lock_guard lock(s.mu);
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        ok = run_commands(s, text ? text : "", here, why);
    }
    if (!ok && error && error_size) {
        std::snprintf(error, error_size, "%s", why.c_str());
    }
    return ok ? 0 : -1;
}

// The journal, one call a line; returns its full length so a caller can size its buffer.
SIM_EXPORT size_t vyr_sim_journal(char* out, size_t size) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    std::string all;
    for (auto& l : s.journal) {
        all += l;
        all += '\n';
    }
    if (out && size) {
        size_t n = std::min(size - 1, all.size());
        std::memcpy(out, all.data(), n);
        out[n] = '\0';
    }
    return all.size();
}

// The bytes of sheet images and frames the simulator holds.
SIM_EXPORT size_t vyr_sim_held_bytes(void) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    return s.held_bytes();
}
