#pragma once
// The simulated scanner's state, shared by its rooms: the option table (options.cpp), the command
// language (commands.cpp), the feeder and its frames (feeder.cpp) and the SANE entry points with
// the control interface (entry.cpp). Every member is used under `mu`.
#include <sane/sane.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_sane_sim::backend {

namespace fs = std::filesystem;

std::string status_name(SANE_Status s);
SANE_Word fix(double v);

// ---- sheets and faults

enum class FaultKind { None, Jam, DoubleFeed, CoverOpen, Io, Status };

struct Fault {
    FaultKind kind = FaultKind::None;
    int side = 0;                               // 0 front, 1 back
    long long after = -1;                       // -1: at the start of the frame; else bytes into it
    SANE_Status status = SANE_STATUS_IO_ERROR;  // for FaultKind::Status
};

// One side of a sheet as its file's header gives it: the image is read only when the side is
// fed, so that a full feeder holds no pixels.
struct SheetSide {
    fs::path file;  // empty: white, of the front's size and layout
    uint32_t width = 0;
    uint32_t height = 0;
    bool gray = true;
};

struct Sheet {
    SheetSide sides[2];
    Fault fault;
    long long cut[2] = {-1, -1};  // the frame ends after this many bytes
};

// A generic fault: the next `count` calls of an operation fail (count -1: all of them).
struct OpFault {
    std::string op;      // init, devices, open, start, parameters, read, get, set
    std::string option;  // for get and set: one option, or any when empty
    SANE_Status status = SANE_STATUS_IO_ERROR;
    int count = 1;
};

// ---- options

struct Opt {
    std::string name;
    std::string title;
    int type = SANE_TYPE_INT;  // any code, as a broken backend may send
    SANE_Unit unit = SANE_UNIT_NONE;
    SANE_Int size = sizeof(SANE_Word);
    SANE_Int cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    SANE_Constraint_Type ctype = SANE_CONSTRAINT_NONE;
    SANE_Range range{0, 0, 0};
    std::vector<SANE_Word> words;  // count first
    std::vector<std::string> strings;
    std::vector<const char*> string_ptrs;
    std::vector<uint8_t> value;  // size bytes
    bool sensor = false;         // read live from the simulated machine
    SANE_Option_Descriptor desc{};

    void finish();
    SANE_Word word() const;
    void set_word(SANE_Word w);
    std::string text() const;
    void set_text(const std::string& t);
};

std::vector<std::unique_ptr<Opt>> standard_options();

// ---- the simulated machine

struct Frame {
    int side = 0;
    SANE_Parameters params{};
    std::vector<uint8_t> bytes;  // given back once read to the frame's end
    size_t pos = 0;
    size_t end = 0;  // where the frame stops (a cut frame stops early)
    Fault fault;     // a fault part way into this frame
    int stalls_left = 0;
    bool eof = false;
};

struct DeviceEntry {
    std::string name, vendor, model, type;
};

struct Sim {
    std::mutex mu;
    std::vector<std::string> journal;
    size_t journal_cap = 200000;

    std::vector<DeviceEntry> devices;
    std::vector<const SANE_Device*> device_list;
    std::deque<SANE_Device> device_records;

    std::vector<std::unique_ptr<Opt>> options;
    SANE_Option_Descriptor count_desc{};

    std::deque<Sheet> feeder;
    std::vector<OpFault> op_faults;
    int press_reads = 0;  // reads of "scan" still to report pressed
    bool held = false;
    bool cover_open = false;
    bool power_save = false;
    bool double_feed = false;
    int ghost_left = 0;  // NoDocs answers that still sense paper (-1: always)
    bool ghost_now = false;
    bool side_truthful = true;
    size_t chunk = 0;      // most bytes per read; 0: as many as asked
    int stall = 0;         // empty reads at the start of each frame
    int forced_depth = 0;  // 0: by mode
    bool lines_unknown = false;
    bool zero_bpl = false;
    int overreport = 0;
    bool null_list = false;

    fs::path inbox;  // "sim.commands" beside the sim.conf read, when there was one

    bool open = false;
    std::string open_name;
    bool started = false;
    std::optional<Frame> frame;
    std::optional<Sheet> duplex_back;  // the sheet whose back comes next

    // feeder.cpp
    void log(std::string line);
    void reset();
    void rebuild_devices();
    std::optional<SANE_Status> fault_for(std::string_view op, std::string_view option = {});
    std::string mode();
    std::string source();
    SANE_Parameters frame_parameters(const SheetSide& side);
    std::optional<Frame> make_frame(const Sheet& sheet, int side);
    SANE_Status start();
    SANE_Status parameters(SANE_Parameters* p);
    SANE_Status read(SANE_Byte* buf, SANE_Int max, SANE_Int* len, std::string& note);
    void cancel();
    SANE_Status get_sensor(Opt& o);
    size_t held_bytes() const;

    // options.cpp
    Opt* find(std::string_view name);
    void finish_options();
    SANE_Status control(SANE_Int n, SANE_Action action, void* val, SANE_Int* info);

    // commands.cpp
    bool command(const std::string& line, const fs::path& base, std::string& error);
    void read_inbox();
};

Sim& sim();

// commands.cpp: every line of a command text; the first bad line ends it.
bool run_commands(Sim& s, const std::string& text, const fs::path& base, std::string& error);
// The set-up file: in the first configuration folder that holds one.
std::optional<fs::path> config_file();
// Milliseconds every read first sleeps, outside the lock.
extern std::atomic<int> g_slow_ms;

}  // namespace vyr_sane_sim::backend
