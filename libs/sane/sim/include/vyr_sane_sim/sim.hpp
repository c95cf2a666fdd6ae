#pragma once
// Test support: drives the simulated sheet-fed scanner (libs/sane/sim) from a test in the
// same process. Link the CMake target vyr_sane_sim; it builds the backend and names its folder.
//
// The backend resets itself and reads "sim.conf" from SANE_CONFIG_DIR in every sane_init, so
// send run-time commands after the binding has loaded it. Another process (a person running the
// application on it, say) writes commands to "sim.commands" beside sim.conf: the next read of a
// sensor takes the file away and runs its lines (`echo press >> .../sane.d/sim.commands` presses
// the button; scripts/sim tries each command first and turns sheets of other formats into PAM).
// Commands, one a line (relative paths in sim.conf and sim.commands are taken from
// their folder):
//
//   device NAME                 list a device; its model is NAME up to the first ':'
//   devices none                list none
//   devices null                answer the device list with a null pointer
//   sheet front=IMG [back=IMG] [fault=KIND [on=front|back] [after=BYTES]] [cut=BYTES]
//                               put a sheet in the feeder (PNM P5/P6 or PAM, 8-bit gray or RGB,
//                               read when the sheet is fed; no back: a white one). KIND: jam,
//                               double-feed (only when "df-action" is "Stop"; sets the
//                               "double-feed" sensor), cover-open (the sheet stays, the cover
//                               reads open until "cover off"), io, or a status name; at the
//                               frame's start, or after BYTES of it.
//                               cut=BYTES ends that side's frame early.
//   empty-feeder
//   press [N]                   the next N reads of "scan" report the button pressed
//   hold | release              the button stays down / comes up
//   cover on|off, power-save on|off, double-feed on|off   the sensors
//   ghost-paper N|always        the next N "no documents" answers still sense paper
//   fail OP[:OPTION] STATUS [N|always]   the next N calls fail (OP: init, devices, open, start,
//                               parameters, read, get, set; STATUS: a name such as Busy or a code)
//   clear-faults
//   slow MS                     every read first sleeps MS milliseconds
//   chunk BYTES                 at most BYTES per read (0: as many as asked)
//   stall N                     the first N reads of every frame return no bytes
//   depth 0|1|8|16              frames of that depth (0: by "mode"; Lineart gives 1)
//   lines unknown|known         parameters give lines -1 (the length is not known in advance)
//   bytes-per-line 0|normal
//   overreport N                reads claim N more bytes than they placed
//   side truthful|front|int|bool   "side" tells the truth / always reads front / its type
//   omit OPTION
//   size OPTION BYTES, cap OPTION BITS, type OPTION CODE   change an option's descriptor
//   value OPTION TEXT           a text option's raw bytes (no NUL when they fill it)
//   constraint OPTION range MIN MAX [QUANT] | words A B ... | strings A|B|... | none
//   clear-journal
//
// The journal, one call a line: "init", "exit", "devices", "open NAME[ -> STATUS]", "close",
// "get NAME", "set NAME VALUE" (texts as sent, numbers as the raw words joined by ','),
// "parameters", "start front|back" or "start -> STATUS", "read BYTES" or "read -> STATUS",
// "cancel". Statuses are written as the binding's log form (Jammed, NoDocs, Other(12)).
#include <dlfcn.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vyr_sane_sim {

// The folder the build lays out: Frameworks/libsane-fujitsu.so and sane.d.
inline std::filesystem::path dir() {
    return VYR_SANE_SIM_DIR;
}
inline std::filesystem::path library() {
    return dir() / "Frameworks" / "libsane-fujitsu.so";
}
inline std::filesystem::path config_dir() {
    return dir() / "sane.d";
}

class Control {
  public:
    // Finds the control functions; loads the library as the binding does when needed.
    static tl::expected<Control, std::string> attach(const std::filesystem::path& lib = library()) {
        void* h = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        if (!h) {
            const char* e = dlerror();
            return tl::unexpected(std::string(e ? e : "cannot open the simulated scanner"));
        }
        Control c;
        c.command_ = reinterpret_cast<CommandFn>(dlsym(h, "vyr_sim_command"));
        c.journal_ = reinterpret_cast<JournalFn>(dlsym(h, "vyr_sim_journal"));
        c.held_ = reinterpret_cast<HeldFn>(dlsym(h, "vyr_sim_held_bytes"));
        dlclose(h);  // stays mapped (RTLD_NODELETE)
        if (!c.command_ || !c.journal_ || !c.held_) {
            return tl::unexpected(lib.string() + " is not the simulated scanner");
        }
        return c;
    }

    tl::expected<void, std::string> command(std::string_view text) const {
        std::string t(text);
        char error[512] = {};
        if (command_(t.c_str(), error, sizeof error) != 0) {
            return tl::unexpected(std::string(error));
        }
        return {};
    }

    // Every journal line, or only those that start with the prefix.
    std::vector<std::string> journal(std::string_view prefix = {}) const {
        std::string all(journal_(nullptr, 0), '\0');
        journal_(all.data(), all.size() + 1);
        std::vector<std::string> out;
        size_t p = 0;
        while (p < all.size()) {
            size_t nl = all.find('\n', p);
            if (nl == std::string::npos) nl = all.size();
            std::string line = all.substr(p, nl - p);
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
            p = nl + 1;
        }
        return out;
    }

    // The bytes of sheet images and frames the simulator holds now: a sheet's image is read when
    // it is fed, and a frame is given back once it has been read to its end.
    size_t held_bytes() const { return held_(); }

  private:
    using HeldFn = size_t (*)();
    using CommandFn = int (*)(const char*, char*, size_t);
    using JournalFn = size_t (*)(char*, size_t);
    CommandFn command_ = nullptr;
    JournalFn journal_ = nullptr;
    HeldFn held_ = nullptr;
};

}  // namespace vyr_sane_sim
