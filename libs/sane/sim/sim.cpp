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
// Frames are the sheet images as stored: "resolution" is recorded but does not resample.
#include <sane/sane.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "words.hpp"

// C linkage gives the plain names a SANE frontend looks up, and default visibility exports them
// even when the build hides symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;

// Indexed by the SANE status code, so the order must stay that of SANE_Status: 0 is Good, 7 is
// NoDocs, 11 is AccessDenied. parse_status() searches the same table the other way.
constexpr const char* STATUS_NAMES[] = {"Good",      "Unsupported", "Cancelled", "Busy",
                                        "Invalid",   "Eof",         "Jammed",    "NoDocs",
                                        "CoverOpen", "Io",          "NoMem",     "AccessDenied"};

// A code outside the table, which a command may inject as a number, is shown as in "Other(42)".
std::string status_name(SANE_Status s) {
    int c = int(s);
    if (c >= 0 && c <= 11) {
        return STATUS_NAMES[c];
    }
    return "Other(" + std::to_string(c) + ")";
}

// The whole text must be a number: "12" gives 12, while "12x", " 12", "+12", an empty text and a
// value too large for an int give nullopt.
std::optional<int> parse_int(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// The same rule as parse_int() with a wider range, as byte offsets need: the largest RGB image
// accepted below has 30,000,000,000 bytes.
std::optional<long long> parse_long(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// from_chars ignores the locale, so "215.9" is read with a point wherever the simulator runs.
std::optional<double> parse_double(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Takes a name from the table or a bare number. Good is left out both by name and as 0, because an
// injected status has to be a failure. A number beyond the table passes, so "42" becomes status
// 42.
std::optional<SANE_Status> parse_status(std::string_view s) {
    for (int i = 1; i <= 11; ++i) {
        if (s == STATUS_NAMES[i]) {
            return SANE_Status(i);
        }
    }
    if (auto n = parse_int(s); n && *n != 0) {
        return SANE_Status(*n);
    }
    return std::nullopt;
}

// SANE fixed-point words have 16 fraction bits. The half is added away from zero because the cast
// cuts toward zero: 215.9 gives 14149222.4, then 14149222.9, then 14149222.
SANE_Word fix(double v) {
    return SANE_Word(v * 65536.0 + (v < 0 ? -0.5 : 0.5));
}

// ---- images

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    bool gray = true;
    std::vector<uint8_t> pixels;  // rows of width pixels, 1 or 3 bytes each
};

// PNM P5/P6 and PAM P7 (GRAYSCALE or RGB), MAXVAL 255.
std::optional<Image> read_image(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    // The file is held whole, header and raster together, so pos can index both.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    // Returns the next header word, passing over blanks and '#' comments, and leaves pos on the
    // blank behind it. At the end of the data the word is empty.
    auto token = [&]() -> std::string {
        for (;;) {
            while (pos < data.size() && std::isspace(uint8_t(data[pos]))) ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        size_t start = pos;
        while (pos < data.size() && !std::isspace(uint8_t(data[pos]))) ++pos;
        return data.substr(start, pos - start);
    };
    Image img;
    std::string magic = token();
    long long w = 0, h = 0, depth = 0, maxval = 0;
    if (magic == "P5" || magic == "P6") {
        // A number that is missing or unreadable becomes 0 and is refused by the size check below,
        // so it needs no error of its own.
        w = parse_long(token()).value_or(0);
        h = parse_long(token()).value_or(0);
        maxval = parse_long(token()).value_or(0);
        depth = magic == "P5" ? 1 : 3;
        ++pos;  // the single blank before the raster
    } else if (magic == "P7") {
        std::string tupl;
        for (;;) {
            std::string key = token();
            // An empty word means the data ran out. Without this test the loop would go on for
            // ever.
            if (key.empty()) {
                error = path.string() + ": PAM header has no ENDHDR";
                return std::nullopt;
            }
            if (key == "ENDHDR") break;
            // Taken for unknown keys too, so that their values are not mistaken for keys.
            std::string val = token();
            if (key == "WIDTH")
                w = parse_long(val).value_or(0);
            else if (key == "HEIGHT")
                h = parse_long(val).value_or(0);
            else if (key == "DEPTH")
                depth = parse_long(val).value_or(0);
            else if (key == "MAXVAL")
                maxval = parse_long(val).value_or(0);
            else if (key == "TUPLTYPE")
                tupl = val;
        }
        while (pos < data.size() && data[pos] != '\n') ++pos;
        // Steps over the newline that ends the ENDHDR line. The raster starts right behind it, and
        // its first bytes may look like blanks, so no more is skipped.
        ++pos;
    } else {
        error = path.string() + ": not a PNM or PAM image";
        return std::nullopt;
    }
    // A MAXVAL of 255 means one byte per sample, which the raster size relies on. The limits on
    // width and height keep the product below well inside 64 bits.
    if (w <= 0 || h <= 0 || w > 100000 || h > 100000 || maxval != 255 || (depth != 1 && depth != 3)) {
        error = path.string() + ": only 8-bit gray or RGB images of a sane size are supported";
        return std::nullopt;
    }
    size_t need = size_t(w) * size_t(h) * size_t(depth);
    // A header that ends with the file leaves pos one past the data: "P5 2 2 255" has 10 bytes and
    // pos is 11. Testing that first keeps the unsigned subtraction from wrapping.
    if (pos > data.size() || data.size() - pos < need) {
        error = path.string() + ": the raster is cut short";
        return std::nullopt;
    }
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    img.gray = depth == 1;
    // Bytes behind the raster are ignored.
    img.pixels.assign(data.begin() + long(pos), data.begin() + long(pos + need));
    return img;
}

// Makes the back of a sheet that was given a front alone. It copies the layout as well as the
// size, because make_frame() takes its pixel stride from gray.
Image white_like(const Image& other) {
    Image img;
    img.width = other.width;
    img.height = other.height;
    img.gray = other.gray;
    img.pixels.assign(other.pixels.size(), 255);
    return img;
}

// ---- sheets and faults

enum class FaultKind { None, Jam, DoubleFeed, CoverOpen, Io, Status };

// A fault planned for one side of a sheet. With after at -1 start() raises it; otherwise start()
// hands it to the frame and read() raises it once that many bytes have gone out.
struct Fault {
    FaultKind kind = FaultKind::None;
    int side = 0;                               // 0 front, 1 back
    long long after = -1;                       // -1: at the start of the frame; else bytes into it
    SANE_Status status = SANE_STATUS_IO_ERROR;  // for FaultKind::Status
};

struct Sheet {
    // Shared and constant, so that copying a sheet into duplex_back or back into the feeder copies
    // no pixels. The "sheet" command fills both sides before a sheet is queued, and start() relies
    // on that.
    std::shared_ptr<const Image> sides[2];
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
    // Points into strings, so it goes stale when they change, until finish() rebuilds it.
    std::vector<const char*> string_ptrs;
    std::vector<uint8_t> value;  // size bytes
    bool sensor = false;         // read live from the simulated machine
    // Points into this very object, at its name, range and lists. An Opt must therefore stay at
    // one address, which is why the table holds each behind a unique_ptr.
    SANE_Option_Descriptor desc{};

    // Brings the value buffer and the descriptor into line with the fields above. Call it after
    // changing a field that the frontend sees.
    void finish() {
        // Growing adds zero bytes and shrinking cuts the tail. One byte is kept even at size 0,
        // because set_text() subtracts 1 from the length.
        value.resize(size_t(std::max<SANE_Int>(size, 1)), 0);
        string_ptrs.clear();
        for (auto& s : strings) string_ptrs.push_back(s.c_str());
        string_ptrs.push_back(nullptr);
        desc = {};
        desc.name = name.c_str();
        desc.title = title.c_str();
        desc.desc = title.c_str();
        // A byte copy lets the "type" command pass on a code that the SANE enum does not have.
        std::memcpy(&desc.type, &type, sizeof type);
        desc.unit = unit;
        desc.size = size;
        desc.cap = cap;
        desc.constraint_type = ctype;
        if (ctype == SANE_CONSTRAINT_RANGE) desc.constraint.range = &range;
        if (ctype == SANE_CONSTRAINT_WORD_LIST) desc.constraint.word_list = words.data();
        if (ctype == SANE_CONSTRAINT_STRING_LIST) desc.constraint.string_list = string_ptrs.data();
    }
    SANE_Word word() const {
        SANE_Word w = 0;
        // With a buffer shorter than a word, the bytes that are not covered stay 0.
        std::memcpy(&w, value.data(), std::min(value.size(), sizeof w));
        return w;
    }
    void set_word(SANE_Word w) {
        // A buffer too short for a whole word is left as it is.
        if (value.size() >= sizeof w) std::memcpy(value.data(), &w, sizeof w);
    }
    // The search may end at the buffer's end, because the "value" command can fill the buffer
    // without a NUL.
    std::string text() const {
        auto end = std::find(value.begin(), value.end(), uint8_t(0));
        return std::string(value.begin(), end);
    }
    void set_text(const std::string& t) {
        std::fill(value.begin(), value.end(), 0);
        // One byte is held back for the NUL that the fill left there.
        std::memcpy(value.data(), t.data(), std::min(t.size(), value.size() - 1));
    }
};

// A heading in the table. It has no name or value, but it counts in the option numbering.
std::unique_ptr<Opt> group(const std::string& title) {
    auto o = std::make_unique<Opt>();
    o->title = title;
    o->type = SANE_TYPE_GROUP;
    o->size = 0;
    o->cap = 0;
    return o;
}

std::unique_ptr<Opt> string_opt(const std::string& name, std::vector<std::string> choices,
                                const std::string& value) {
    auto o = std::make_unique<Opt>();
    o->name = name;
    o->title = name;
    o->type = SANE_TYPE_STRING;
    o->size = 32;
    o->ctype = SANE_CONSTRAINT_STRING_LIST;
    o->strings = std::move(choices);
    // Sizes the value buffer, so it must come before set_text().
    o->finish();
    o->set_text(value);
    return o;
}

// The value is stored as it is, without the clamping that control() does, so it should already lie
// in r.
std::unique_ptr<Opt> number_opt(const std::string& name, int type, SANE_Unit unit, SANE_Range r,
                                SANE_Word value) {
    auto o = std::make_unique<Opt>();
    o->name = name;
    o->title = name;
    o->type = type;
    o->unit = unit;
    o->ctype = SANE_CONSTRAINT_RANGE;
    o->range = r;
    o->finish();
    o->set_word(value);
    return o;
}

std::unique_ptr<Opt> bool_opt(const std::string& name, bool sensor) {
    auto o = std::make_unique<Opt>();
    o->name = name;
    o->title = name;
    o->type = SANE_TYPE_BOOL;
    o->sensor = sensor;
    // A sensor has hard select and no soft select, so control() answers a set with Invalid.
    if (sensor) o->cap = SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED;
    o->finish();
    return o;
}

// Builds a fresh table at each reset. Position decides the SANE number, groups included, so a new
// row renumbers the rows after it.
std::vector<std::unique_ptr<Opt>> standard_options() {
    std::vector<std::unique_ptr<Opt>> t;
    t.push_back(group("Standard"));
    t.push_back(string_opt("source", {"ADF Front", "ADF Back", "ADF Duplex"}, "ADF Front"));
    t.push_back(string_opt("mode", {"Lineart", "Gray", "Color"}, "Lineart"));
    t.push_back(number_opt("resolution", SANE_TYPE_INT, SANE_UNIT_DPI, {50, 600, 1}, 300));
    t.push_back(group("Geometry"));
    // A quant of 0 means the range has no steps, so control() clamps a width and does not round
    // it.
    t.push_back(number_opt("page-width", SANE_TYPE_FIXED, SANE_UNIT_MM, {0, fix(221.0), 0}, fix(215.9)));
    t.push_back(number_opt("page-height", SANE_TYPE_FIXED, SANE_UNIT_MM, {0, fix(863.0), 0}, fix(279.4)));
    t.push_back(group("Advanced"));
    t.push_back(string_opt("bgcolor", {"Default", "White", "Black"}, "Default"));
    t.push_back(string_opt("df-action", {"Default", "Continue", "Stop"}, "Default"));
    t.push_back(bool_opt("ald", false));
    t.push_back(group("Sensors and Buttons"));
    for (const char* s : {"scan", "page-loaded", "cover-open", "power-save", "double-feed"}) {
        t.push_back(bool_opt(s, true));
    }
    auto side = bool_opt("side", true);
    side->cap = SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED;
    // The capabilities changed after bool_opt() built the descriptor, so it is built once more.
    side->finish();
    t.push_back(std::move(side));
    return t;
}

// ---- the simulated machine

struct Frame {
    int side = 0;
    SANE_Parameters params{};
    std::vector<uint8_t> bytes;
    // pos stays at or below end, and end at or below bytes.size(). read() copies from bytes on the
    // strength of this.
    size_t pos = 0;
    size_t end = 0;  // where the frame stops (a cut frame stops early)
    Fault fault;     // a fault part way into this frame
    int stalls_left = 0;
    bool eof = false;
};

struct DeviceEntry {
    std::string name, vendor, model, type;
};

// One object holds the whole simulator. The entry points lock mu and then call these methods,
// which take no lock themselves: std::mutex is not recursive, so a method that locked it would
// hang.
struct Sim {
    std::mutex mu;
    std::vector<std::string> journal;
    size_t journal_cap = 200000;

    std::vector<DeviceEntry> devices;
    // Points at device_records, whose entries point at the strings in devices. A change to devices
    // breaks the chain until rebuild_devices() runs.
    std::vector<const SANE_Device*> device_list;
    std::deque<SANE_Device> device_records;

    std::vector<std::unique_ptr<Opt>> options;
    SANE_Option_Descriptor count_desc{};

    std::deque<Sheet> feeder;
    std::vector<OpFault> op_faults;
    int press_reads = 0;  // reads of "scan" still to report pressed
    // Keeps "scan" pressed until released, whereas press_reads runs out as it is read.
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

    // When the journal is full, the oldest tenth goes at once, so that not every later line has to
    // shift the vector: at 200000 lines, 20000 are dropped.
    void log(std::string line) {
        if (journal.size() >= journal_cap) {
            journal.erase(journal.begin(), journal.begin() + long(journal_cap / 10));
        }
        journal.push_back(std::move(line));
    }

    // Groups are passed over even when the name matches. The pointer holds until the option is
    // omitted or the table is reset.
    Opt* find(std::string_view name) {
        for (auto& o : options) {
            if (o->name == name && o->type != SANE_TYPE_GROUP) return o.get();
        }
        return nullptr;
    }

    // Returns everything to the power-on state except inbox and the read delay, which sane_init()
    // resets itself.
    void reset() {
        journal.clear();
        devices.clear();
        // With no devices this leaves a list holding just the null end mark, so a frontend finds
        // an empty list.
        rebuild_devices();
        options = standard_options();
        finish_options();
        feeder.clear();
        op_faults.clear();
        press_reads = 0;
        held = cover_open = power_save = double_feed = false;
        ghost_left = 0;
        ghost_now = false;
        side_truthful = true;
        chunk = 0;
        stall = 0;
        forced_depth = 0;
        lines_unknown = zero_bpl = false;
        overreport = 0;
        null_list = false;
        open = started = false;
        open_name.clear();
        frame.reset();
        duplex_back.reset();
    }

    void finish_options() {
        count_desc = {};
        count_desc.name = "";
        count_desc.title = "Number of options";
        count_desc.desc = "";
        count_desc.type = SANE_TYPE_INT;
        count_desc.size = sizeof(SANE_Word);
        count_desc.cap = SANE_CAP_SOFT_DETECT;
        for (auto& o : options) {
            // words and strings may have changed; the value is kept
            auto keep = o->value;
            o->finish();
            // The value goes back only when its length still fits the option's size.
            if (keep.size() == o->value.size()) o->value = keep;
        }
    }

    // Records are filled first and pointed at afterwards, so the list holds addresses that no
    // longer move. It must run after each change to devices, since growing that vector can move
    // its strings.
    void rebuild_devices() {
        device_records.clear();
        device_list.clear();
        for (auto& d : devices) {
            device_records.push_back({d.name.c_str(), d.vendor.c_str(), d.model.c_str(), d.type.c_str()});
        }
        for (auto& r : device_records) device_list.push_back(&r);
        device_list.push_back(nullptr);
    }

    // The status a generic fault injects into this call, if any.
    std::optional<SANE_Status> fault_for(std::string_view op, std::string_view option = {}) {
        for (auto it = op_faults.begin(); it != op_faults.end(); ++it) {
            // The first match in the order given wins. A fault without an option name fits every
            // option of a get or set.
            if (it->op != op || (!it->option.empty() && it->option != option)) continue;
            SANE_Status s = it->status;
            // A count of 2 fails two calls and is then removed; -1 is never counted down. The
            // status was copied beforehand, because erasing destroys the entry.
            if (it->count > 0 && --it->count == 0) op_faults.erase(it);
            return s;
        }
        return std::nullopt;
    }

    // Scans as Color when the option has been omitted.
    std::string mode() {
        Opt* m = find("mode");
        return m ? m->text() : "Color";
    }

    std::string source() {
        Opt* s = find("source");
        return s ? s->text() : "ADF Front";
    }

    // Converts a stored image into the bytes a scanner would send in the current mode and depth.
    // Width and height stay those of the image. The conversion reads the options now, so a later
    // change of mode does not touch a frame already made.
    Frame make_frame(const Image& img, int side) {
        Frame f;
        f.side = side;
        std::string m = mode();
        bool gray = m != "Color";
        // Lineart gives 1 bit and the other modes 8, unless the "depth" command forces a value.
        int depth = forced_depth ? forced_depth : (m == "Lineart" ? 1 : 8);
        const size_t w = img.width, h = img.height;
        const size_t channels = gray ? 1 : 3;
        // One-bit rows are padded to whole bytes: 10 gray pixels take (10 + 7) / 8 = 2 bytes. In
        // colour at depth 16 the same row takes 10 * 3 * 2 = 60.
        size_t bpl = depth == 1 ? (w * channels + 7) / 8 : w * channels * size_t(depth / 8);
        // Zeroed because the one-bit case below just sets the bits of dark samples.
        f.bytes.assign(bpl * h, 0);
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                const uint8_t* p = &img.pixels[(y * w + x) * (img.gray ? 1 : 3)];
                uint8_t px[3];
                if (img.gray) {
                    px[0] = px[1] = px[2] = p[0];
                } else {
                    px[0] = p[0];
                    px[1] = p[1];
                    px[2] = p[2];
                }
                if (gray) {
                    // The weights add up to 1000 and the 500 rounds. Pure red gives (76245 + 500)
                    // / 1000 = 76, which counts as black in Lineart.
                    px[0] = img.gray ? p[0] : uint8_t((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
                }
                for (size_t c = 0; c < channels; ++c) {
                    size_t sample = x * channels + c;
                    uint8_t* row = &f.bytes[y * bpl];
                    if (depth == 1) {
                        // The leftmost pixel is the highest bit: sample 10 goes to byte 1 with
                        // mask 0x20.
                        if (px[c] < 128) row[sample / 8] |= uint8_t(0x80 >> (sample % 8));  // 1 is black
                    } else if (depth == 16) {
                        // Multiplying by 257 spreads 0 to 255 over the full 16 bits, so 255
                        // becomes 65535. The copy keeps the machine's own byte order, as SANE
                        // expects.
                        uint16_t v = uint16_t(px[c] * 257);
                        std::memcpy(&row[sample * 2], &v, 2);
                    } else {
                        row[sample * size_t(depth / 8)] = px[c];
                    }
                }
            }
        }
        f.params.format = gray ? SANE_FRAME_GRAY : SANE_FRAME_RGB;
        f.params.last_frame = SANE_TRUE;
        // The reported figure alone is zeroed; the rows in bytes keep their real length.
        f.params.bytes_per_line = zero_bpl ? 0 : SANE_Int(bpl);
        f.params.pixels_per_line = SANE_Int(w);
        // In SANE, -1 says that the height is not known beforehand.
        f.params.lines = lines_unknown ? -1 : SANE_Int(h);
        f.params.depth = depth;
        f.end = f.bytes.size();
        f.stalls_left = stall;
        return f;
    }

    // sane_start: the next frame of the feeder.
    SANE_Status start() {
        if (!open) return SANE_STATUS_INVAL;
        if (auto s = fault_for("start")) return *s;
        if (cover_open) return SANE_STATUS_COVER_OPEN;
        // The sensor tells of the last feed, so a new feed clears it.
        double_feed = false;
        frame.reset();

        Sheet sheet;
        int side = 0;
        // A waiting back goes before the feeder, whatever "source" says by now.
        if (duplex_back) {
            sheet = std::move(*duplex_back);
            duplex_back.reset();
            side = 1;
        } else {
            if (feeder.empty()) {
                // With a ghost count of 1, this first NoDocs still leaves "page-loaded" on through
                // ghost_now. The next start finds the count at 0 and turns it off.
                ghost_now = ghost_left != 0;
                if (ghost_left > 0) --ghost_left;
                started = false;
                return SANE_STATUS_NO_DOCS;
            }
            sheet = std::move(feeder.front());
            // The sheet leaves the feeder before its faults are looked at, so a jammed sheet is
            // gone and the next start takes the one behind it.
            feeder.pop_front();
            std::string src = source();
            side = src == "ADF Back" ? 1 : 0;
            // Keeps a copy for the next start, which delivers side 1 of the same sheet.
            if (src == "ADF Duplex") duplex_back = sheet;
        }
        ghost_now = false;

        const Fault& f = sheet.fault;
        // A fault counts when its own side is fed: one set on the back does nothing with "ADF
        // Front".
        if (f.kind != FaultKind::None && f.side == side && f.after < 0) {
            switch (f.kind) {
                case FaultKind::Jam:
                    // A failed front also gives up its back, or the next start would deliver the
                    // back of a sheet that never came through.
                    duplex_back.reset();
                    return SANE_STATUS_JAMMED;
                case FaultKind::DoubleFeed:
                    // Unless "df-action" is Stop the double feed goes unnoticed and the frame is
                    // delivered as usual.
                    if (find("df-action") && find("df-action")->text() == "Stop") {
                        duplex_back.reset();
                        double_feed = true;
                        return SANE_STATUS_JAMMED;
                    }
                    break;
                case FaultKind::CoverOpen: {
                    // The sheet stays in the feeder, fault spent, until the cover is closed.
                    cover_open = true;
                    Sheet again = sheet;
                    // The fault is cleared on the copy that goes back, so the same sheet feeds
                    // normally once the cover is closed.
                    again.fault = {};
                    if (side == 1) {
                        duplex_back = again;
                    } else {
                        // The whole sheet returns to the feeder, so its stored back must go or it
                        // would be fed twice.
                        duplex_back.reset();
                        feeder.push_front(again);
                    }
                    return SANE_STATUS_COVER_OPEN;
                }
                case FaultKind::Io:
                    duplex_back.reset();
                    return SANE_STATUS_IO_ERROR;
                case FaultKind::Status:
                    duplex_back.reset();
                    return f.status;
                case FaultKind::None:
                    break;
            }
        }
        frame = make_frame(*sheet.sides[side], side);
        // A cut longer than the frame changes nothing. The parameters still give the full height,
        // so the caller sees fewer bytes than they promise.
        if (sheet.cut[side] >= 0) frame->end = std::min(frame->end, size_t(sheet.cut[side]));
        if (f.kind != FaultKind::None && f.side == side && f.after >= 0) {
            // As at the start of a frame, a double feed matters just when "df-action" is Stop.
            if (f.kind != FaultKind::DoubleFeed ||
                (find("df-action") && find("df-action")->text() == "Stop")) {
                frame->fault = f;
            }
        }
        started = true;
        return SANE_STATUS_GOOD;
    }

    // The frame parameters: the frame being read, else the next one as far as it can be told.
    SANE_Status parameters(SANE_Parameters* p) {
        if (auto s = fault_for("parameters")) return *s;
        if (frame) {
            *p = frame->params;
            return SANE_STATUS_GOOD;
        }
        // Looks at the next sheet without taking it, so asking for parameters does not move the
        // feeder.
        const Sheet* next = duplex_back ? &*duplex_back : (feeder.empty() ? nullptr : &feeder.front());
        if (next) {
            // A waiting back, or "ADF Back", means side 1; otherwise the front is described, for
            // duplex too.
            int side = duplex_back || source() == "ADF Back" ? 1 : 0;
            *p = make_frame(*next->sides[side], side).params;
        } else {
            *p = {};
            // With nothing to feed, only the format and depth can be told from the options; the
            // width, height and row length stay 0.
            p->format = mode() == "Color" ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
            p->last_frame = SANE_TRUE;
            p->depth = forced_depth ? forced_depth : (mode() == "Lineart" ? 1 : 8);
        }
        return SANE_STATUS_GOOD;
    }

    // Delivers the next piece of the frame. The order of the checks matters: the end of the frame
    // comes before stalls and planned faults, so a fault set beyond the end is never raised.
    SANE_Status read(SANE_Byte* buf, SANE_Int max, SANE_Int* len, std::string& note) {
        if (auto s = fault_for("read")) return *s;
        if (!started || !frame) return SANE_STATUS_INVAL;
        Frame& f = *frame;
        if (f.eof || f.pos >= f.end) {
            f.eof = true;
            return SANE_STATUS_EOF;
        }
        if (f.stalls_left > 0) {
            --f.stalls_left;
            // A stall is a good read of no bytes. *len is not touched here because sane_read() has
            // set it to 0.
            note = "0";
            return SANE_STATUS_GOOD;
        }
        size_t stop = f.end;
        if (f.fault.kind != FaultKind::None) {
            // An offset of 0 lets the start succeed and fails the first read that gets past the
            // stalls.
            if (f.pos >= size_t(f.fault.after)) {
                SANE_Status s = SANE_STATUS_IO_ERROR;
                if (f.fault.kind == FaultKind::Jam) s = SANE_STATUS_JAMMED;
                if (f.fault.kind == FaultKind::DoubleFeed) {
                    double_feed = true;
                    s = SANE_STATUS_JAMMED;
                }
                if (f.fault.kind == FaultKind::CoverOpen) {
                    cover_open = true;
                    s = SANE_STATUS_COVER_OPEN;
                }
                if (f.fault.kind == FaultKind::Status) s = f.fault.status;
                // The fault is spent once reported, as the status is given a single time. The copy
                // in s is what goes back.
                f.fault = {};
                duplex_back.reset();
                return s;
            }
            // Ends this read exactly at the fault: with after=600 and reads of 400, the caller
            // gets 400, then 200, then the failure.
            stop = std::min(stop, size_t(f.fault.after));
        }
        // A negative max counts as 0, since turned into size_t it would be huge.
        size_t n = std::min(stop - f.pos, size_t(std::max<SANE_Int>(max, 0)));
        if (chunk) n = std::min(n, chunk);
        std::memcpy(buf, f.bytes.data() + f.pos, n);
        f.pos += n;
        *len = SANE_Int(n) + overreport;
        // Logs the bytes really copied, which differ from *len when "overreport" is set.
        note = std::to_string(n);
        return SANE_STATUS_GOOD;
    }

    // Drops the frame and a waiting back, and unlocks the options. Sheets still in the feeder
    // stay.
    void cancel() {
        started = false;
        frame.reset();
        duplex_back.reset();
    }

    void read_inbox();

    SANE_Status get_sensor(Opt& o) {
        // Runs first, so that commands left by another process already show in this answer.
        read_inbox();
        bool v = false;
        if (o.name == "scan") {
            // Reading uses up a press: after "press 2", two reads give true and the third false,
            // unless the button is held.
            v = held || press_reads > 0;
            if (press_reads > 0) --press_reads;
        } else if (o.name == "page-loaded") {
            // A sheet waiting to give its back still counts as paper.
            v = !feeder.empty() || duplex_back.has_value() || ghost_left != 0 || ghost_now;
        } else if (o.name == "cover-open") {
            v = cover_open;
        } else if (o.name == "power-save") {
            v = power_save;
        } else if (o.name == "double-feed") {
            v = double_feed;
        } else if (o.name == "side") {
            // Without a frame, or after the "side front" command, this reports the front.
            v = side_truthful && frame && frame->side == 1;
        }
        o.set_word(v ? SANE_TRUE : SANE_FALSE);
        return SANE_STATUS_GOOD;
    }

    // Serves option n from options[n - 1]. Each get or set of a real option is logged before its
    // checks, so the journal shows refused calls as well.
    SANE_Status control(SANE_Int n, SANE_Action action, void* val, SANE_Int* info) {
        if (!open) return SANE_STATUS_INVAL;
        if (n == 0) {
            if (action != SANE_ACTION_GET_VALUE) return SANE_STATUS_INVAL;
            SANE_Word c = SANE_Word(options.size() + 1);
            std::memcpy(val, &c, sizeof c);
            return SANE_STATUS_GOOD;
        }
        if (n < 0 || size_t(n) > options.size()) return SANE_STATUS_INVAL;
        Opt& o = *options[size_t(n - 1)];
        // Tested before logging, so a call on a heading leaves no trace in the journal.
        if (o.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
        if (action == SANE_ACTION_GET_VALUE) {
            log("get " + o.name);
            // An injected fault comes before the real checks, and before a sensor read that would
            // use up a press.
            if (auto s = fault_for("get", o.name)) return *s;
            if (o.cap & SANE_CAP_INACTIVE) return SANE_STATUS_INVAL;
            if (o.sensor) get_sensor(o);
            std::memcpy(val, o.value.data(), size_t(o.size));
            return SANE_STATUS_GOOD;
        }
        if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_UNSUPPORTED;

        std::string shown;
        if (o.type == SANE_TYPE_STRING) {
            const char* s = static_cast<const char*>(val);
            // Bounded by the option's size, as the caller's text need not have a NUL within it.
            shown = std::string(s, strnlen(s, size_t(o.size)));
        } else {
            const SANE_Word* w = static_cast<const SANE_Word*>(val);
            for (size_t i = 0; i < size_t(o.size) / sizeof(SANE_Word); ++i) {
                shown += (i ? "," : "") + std::to_string(w[i]);
            }
        }
        log("set " + o.name + " " + shown);
        if (auto s = fault_for("set", o.name)) return *s;
        // Sensors end here, as they have no soft select, and so does an option marked inactive by
        // the "cap" command.
        if (!(o.cap & SANE_CAP_SOFT_SELECT) || (o.cap & SANE_CAP_INACTIVE)) return SANE_STATUS_INVAL;
        // started outlasts the end of a frame, so a caller has to cancel before it changes an
        // option.
        if (started) return SANE_STATUS_DEVICE_BUSY;

        SANE_Int flags = 0;
        if (o.type == SANE_TYPE_STRING) {
            std::string t = shown;
            if (o.ctype == SANE_CONSTRAINT_STRING_LIST) {
                auto it = std::find(o.strings.begin(), o.strings.end(), t);
                if (it == o.strings.end()) {
                    // Falls back to a match that ignores case, and the spelling in the list is
                    // what gets stored.
                    it = std::find_if(o.strings.begin(), o.strings.end(), [&](const std::string& c) {
                        return c.size() == t.size() &&
                               std::equal(c.begin(), c.end(), t.begin(), [](char a, char b) {
                                   return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
                               });
                    });
                    if (it == o.strings.end()) return SANE_STATUS_INVAL;
                    flags |= SANE_INFO_INEXACT;
                }
                t = *it;
            }
            o.set_text(t);
            // Copies the stored bytes back at full size, so the caller sees the text that was
            // really set.
            std::memcpy(val, o.value.data(), size_t(o.size));
            if (o.name == "mode" || o.name == "source") flags |= SANE_INFO_RELOAD_PARAMS;
        } else {
            std::vector<SANE_Word> w(size_t(o.size) / sizeof(SANE_Word));
            std::memcpy(w.data(), val, w.size() * sizeof(SANE_Word));
            for (auto& x : w) {
                SANE_Word orig = x;
                // The values are stored after the loop, so returning here leaves the option
                // untouched.
                if (o.type == SANE_TYPE_BOOL && x != SANE_TRUE && x != SANE_FALSE) return SANE_STATUS_INVAL;
                if (o.ctype == SANE_CONSTRAINT_RANGE) {
                    x = std::clamp(x, o.range.min, o.range.max);
                    if (o.range.quant > 0) {
                        long long q = o.range.quant;
                        // Adding half a step rounds to the nearest one. With minimum 50 and quant
                        // 100, 120 gives (70 + 50) / 100 = 1 and so 150. The cap below catches a
                        // step beyond the maximum.
                        long long k = ((long long)x - o.range.min + q / 2) / q;
                        x = SANE_Word(std::min<long long>(o.range.min + k * q, o.range.max));
                    }
                } else if (o.ctype == SANE_CONSTRAINT_WORD_LIST && o.words.size() > 1) {
                    // Starts behind the count in words[0]. The comparison is strict, so the
                    // earlier of two equally near words stays.
                    SANE_Word best = o.words[1];
                    for (size_t i = 1; i < o.words.size(); ++i) {
                        if (std::llabs((long long)o.words[i] - x) < std::llabs((long long)best - x))
                            best = o.words[i];
                    }
                    x = best;
                }
                // Tells the caller that the value was changed: a resolution of 700 comes back as
                // 600 with this flag.
                if (x != orig) flags |= SANE_INFO_INEXACT;
            }
            std::memcpy(o.value.data(), w.data(), w.size() * sizeof(SANE_Word));
            std::memcpy(val, w.data(), w.size() * sizeof(SANE_Word));
            // These change what a frontend would work out for the page, so it is told to fetch the
            // parameters again.
            if (o.name == "resolution" || o.name == "page-width" || o.name == "page-height") {
                flags |= SANE_INFO_RELOAD_PARAMS;
            }
        }
        if (info) *info = flags;
        return SANE_STATUS_GOOD;
    }

    // ---- commands

    bool command(const std::string& line, const fs::path& base, std::string& error);
};

Sim& sim() {
    static Sim* s = new Sim();  // never destroyed: a backend thread may still call in at exit
    return *s;
}

// Runs one command line. On failure it returns false with the reason in error, and run_commands()
// adds the line number. Relative image paths are taken from base.
bool Sim::command(const std::string& raw, const fs::path& base, std::string& error) {
    std::string line = raw;
    if (auto first = line.find_first_not_of(" \t"); first != std::string::npos && line[first] == '#') {
        return true;
    }
    // A trailing comment is cut just on lines without a double quote, because a '#' may belong to
    // a quoted text.
    if (auto hash = line.find('#'); hash != std::string::npos && line.find('"') == std::string::npos) {
        line.erase(hash);
    }
    auto split = vyr_sane_sim::split_words(line);
    if (!split) {
        error = split.error();
        return false;
    }
    const std::vector<std::string>& words = *split;
    if (words.empty()) return true;
    const std::string& cmd = words[0];
    auto arg = [&](size_t i) -> std::string { return i < words.size() ? words[i] : std::string(); };
    // A missing word gives the default and "always" gives -1. Zero and numbers below -1 are
    // refused.
    auto count_arg = [&](size_t i, int def) -> std::optional<int> {
        std::string a = arg(i);
        if (a.empty()) return def;
        if (a == "always") return -1;
        auto n = parse_int(a);
        if (!n || *n == 0 || *n < -1) return std::nullopt;
        return n;
    };
    auto on_off = [&](bool& flag) {
        std::string a = arg(1);
        if (a == "on" || a == "open" || a == "true")
            flag = true;
        else if (a == "off" || a == "closed" || a == "false")
            flag = false;
        else {
            error = cmd + " takes on or off";
            return false;
        }
        return true;
    };
    auto resolve = [&](const std::string& p) { return fs::path(p).is_absolute() ? fs::path(p) : base / p; };

    if (cmd == "device") {
        // device NAME: the model is the name before its first ':'.
        std::string name = line.substr(line.find("device") + 6);
        // The name is the rest of the line rather than one word, so it may hold blanks. Trimming
        // '\r' lets files with Windows line ends work.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t\r") + 1);
        if (name.empty()) {
            error = "device needs a name";
            return false;
        }
        null_list = false;
        // For "abc:x:1" the model is "abc". A name without a colon is used whole.
        devices.push_back({name, "FUJITSU", name.substr(0, name.find(':')), "sheetfed scanner"});
        rebuild_devices();
    } else if (cmd == "devices" && arg(1) == "none") {
        null_list = false;
        devices.clear();
        rebuild_devices();
    } else if (cmd == "devices" && arg(1) == "null") {
        devices.clear();
        rebuild_devices();
        // From here sane_get_devices() hands out a null list with a good status. Naming a device
        // or "devices none" ends this.
        null_list = true;
    } else if (cmd == "size" || cmd == "cap" || cmd == "type") {
        Opt* o = find(arg(1));
        auto n = parse_int(arg(2));
        // A size may not be negative, and for options other than text it must be a positive
        // multiple of 4, as the value is made of words. A type may be any number.
        if (!o || !n || (cmd != "type" && *n < 0) ||
            (cmd == "size" && (*n == 0 || *n % 4 != 0) && o->type != SANE_TYPE_STRING)) {
            error = cmd + " takes an option and a number";
            return false;
        }
        if (cmd == "size")
            o->size = *n;
        else if (cmd == "cap")
            o->cap = *n;
        else
            o->type = *n;
        o->finish();
    } else if (cmd == "value") {
        // value OPTION TEXT: a text option's bytes as they are, without a NUL when they fill it
        Opt* o = find(arg(1));
        if (!o || o->type != SANE_TYPE_STRING) {
            error = "value takes a text option and a text";
            return false;
        }
        std::string t = arg(2);
        std::fill(o->value.begin(), o->value.end(), 0);
        // Writes past set_text() on purpose, since that would keep the last byte for a NUL.
        std::memcpy(o->value.data(), t.data(), std::min(t.size(), o->value.size()));
    } else if (cmd == "sheet") {
        Sheet sheet;
        fs::path paths[2];
        std::string on = "front";
        long long after = -1, cut = -1;
        std::string fault;
        for (size_t i = 1; i < words.size(); ++i) {
            auto eq = words[i].find('=');
            if (eq == std::string::npos) {
                error = "sheet takes key=value words, not " + words[i];
                return false;
            }
            std::string k = words[i].substr(0, eq), v = words[i].substr(eq + 1);
            if (k == "front")
                paths[0] = resolve(v);
            else if (k == "back")
                paths[1] = resolve(v);
            else if (k == "fault")
                fault = v;
            else if (k == "on")
                on = v;
            else if (k == "after")
                after = parse_long(v).value_or(-2);
            else if (k == "cut")
                cut = parse_long(v).value_or(-2);
            else {
                error = "sheet does not know " + k;
                return false;
            }
        }
        if (paths[0].empty()) {
            error = "sheet needs front=IMAGE";
            return false;
        }
        // -1 means not given, and a count that could not be read was turned into -2, so a single
        // comparison catches it.
        if (after < -1 || cut < -1 || (on != "front" && on != "back")) {
            error = "sheet: after and cut take a byte count, on takes front or back";
            return false;
        }
        for (int s = 0; s < 2; ++s) {
            if (paths[s].empty()) continue;
            // Images are read now, so a bad file fails the command and not a later scan.
            auto img = read_image(paths[s], error);
            if (!img) return false;
            sheet.sides[s] = std::make_shared<const Image>(std::move(*img));
        }
        if (!sheet.sides[1]) sheet.sides[1] = std::make_shared<const Image>(white_like(*sheet.sides[0]));
        int side = on == "back" ? 1 : 0;
        if (!fault.empty()) {
            sheet.fault.side = side;
            sheet.fault.after = after;
            if (fault == "jam")
                sheet.fault.kind = FaultKind::Jam;
            else if (fault == "double-feed")
                sheet.fault.kind = FaultKind::DoubleFeed;
            else if (fault == "cover-open")
                sheet.fault.kind = FaultKind::CoverOpen;
            else if (fault == "io")
                sheet.fault.kind = FaultKind::Io;
            else if (auto st = parse_status(fault)) {
                // Any other fault word is tried as a status, so "fault=NoDocs" and a plain number
                // both work.
                sheet.fault.kind = FaultKind::Status;
                sheet.fault.status = *st;
            } else {
                error = "unknown sheet fault " + fault;
                return false;
            }
        }
        // "on" picks the side for the cut as well as for the fault; the other side keeps -1 and
        // runs to its end.
        sheet.cut[side] = cut;
        feeder.push_back(std::move(sheet));
    } else if (cmd == "empty-feeder") {
        feeder.clear();
    } else if (cmd == "press") {
        auto n = count_arg(1, 1);
        // "always" arrives as -1 and is refused here, since "hold" serves that need.
        if (!n || *n < 0) {
            error = "press takes a number of reads";
            return false;
        }
        // Presses add up with those not yet read.
        press_reads += *n;
    } else if (cmd == "hold") {
        held = true;
    } else if (cmd == "release") {
        held = false;
        // Also drops presses still waiting, so "scan" reads false at once.
        press_reads = 0;
    } else if (cmd == "cover") {
        if (!on_off(cover_open)) return false;
    } else if (cmd == "power-save") {
        if (!on_off(power_save)) return false;
    } else if (cmd == "double-feed") {
        if (!on_off(double_feed)) return false;
    } else if (cmd == "ghost-paper") {
        // count_arg() refuses 0, but here 0 is needed to turn the ghost off.
        auto n = arg(1) == "0" ? std::optional<int>(0) : count_arg(1, 1);
        if (!n) {
            error = "ghost-paper takes a count or always";
            return false;
        }
        ghost_left = *n;
    } else if (cmd == "fail") {
        // fail OP[:OPTION] STATUS [COUNT|always]
        std::string op = arg(1), option;
        // "get:mode" becomes the operation "get" and the option "mode". Without a colon the option
        // stays empty and matches any.
        if (auto c = op.find(':'); c != std::string::npos) {
            option = op.substr(c + 1);
            op.erase(c);
        }
        static const char* ops[] = {"init", "devices", "open", "start", "parameters", "read", "get", "set"};
        if (std::find_if(std::begin(ops), std::end(ops), [&](const char* o) { return op == o; }) ==
            std::end(ops)) {
            error = "fail does not know the operation " + op;
            return false;
        }
        auto st = parse_status(arg(2));
        auto n = count_arg(3, 1);
        if (!st || !n) {
            error = "fail takes OP STATUS [COUNT|always]";
            return false;
        }
        op_faults.push_back({op, option, *st, *n});
    } else if (cmd == "clear-faults") {
        op_faults.clear();
    } else if (cmd == "side") {
        if (arg(1) == "truthful")
            side_truthful = true;
        else if (arg(1) == "front")
            side_truthful = false;
        else if (arg(1) == "int" || arg(1) == "bool") {
            if (Opt* o = find("side")) {
                // Changes how the sensor is declared. Its value remains one word, so get_sensor()
                // goes on working.
                o->type = arg(1) == "int" ? SANE_TYPE_INT : SANE_TYPE_BOOL;
                o->finish();
            }
        } else {
            error = "side takes truthful, front, int or bool";
            return false;
        }
    } else if (cmd == "chunk" || cmd == "stall" || cmd == "depth" || cmd == "overreport") {
        auto n = parse_int(arg(1));
        // Only these depths are packed by make_frame(); 0 goes back to the depth of the mode.
        if (!n || *n < 0 || (cmd == "depth" && *n != 0 && *n != 1 && *n != 8 && *n != 16)) {
            error = cmd + " takes a number" + (cmd == "depth" ? " (0, 1, 8 or 16)" : "");
            return false;
        }
        if (cmd == "chunk") chunk = size_t(*n);
        if (cmd == "stall") stall = *n;
        if (cmd == "depth") forced_depth = *n;
        if (cmd == "overreport") overreport = *n;
    } else if (cmd == "slow") {
        // handled by the caller: the delay is applied outside the lock
    } else if (cmd == "lines") {
        if (arg(1) != "unknown" && arg(1) != "known") {
            error = "lines takes unknown or known";
            return false;
        }
        lines_unknown = arg(1) == "unknown";
    } else if (cmd == "bytes-per-line") {
        if (arg(1) != "0" && arg(1) != "normal") {
            error = "bytes-per-line takes 0 or normal";
            return false;
        }
        zero_bpl = arg(1) == "0";
    } else if (cmd == "omit") {
        auto before = options.size();
        // Removing a row gives each option behind it a lower number, so a frontend must read the
        // descriptors again.
        options.erase(std::remove_if(options.begin(), options.end(),
                                     [&](const std::unique_ptr<Opt>& o) {
                                         return o->name == arg(1) && o->type != SANE_TYPE_GROUP;
                                     }),
                      options.end());
        if (options.size() == before) {
            error = "no option " + arg(1);
            return false;
        }
    } else if (cmd == "constraint") {
        // constraint NAME range MIN MAX [QUANT] | words A B ... | strings A|B|...
        Opt* o = find(arg(1));
        if (!o) {
            error = "no option " + arg(1);
            return false;
        }
        auto number = [&](const std::string& s) -> std::optional<SANE_Word> {
            auto d = parse_double(s);
            if (!d) return std::nullopt;
            // Lengths are given in plain units and converted for fixed-point options; for other
            // types the fraction is cut off.
            return o->type == SANE_TYPE_FIXED ? fix(*d) : SANE_Word(*d);
        };
        std::string kind = arg(2);
        if (kind == "range") {
            auto lo = number(arg(3)), hi = number(arg(4));
            auto q = arg(5).empty() ? std::optional<SANE_Word>(0) : number(arg(5));
            if (!lo || !hi || !q) {
                error = "constraint range takes MIN MAX [QUANT]";
                return false;
            }
            o->ctype = SANE_CONSTRAINT_RANGE;
            o->range = {*lo, *hi, *q};
        } else if (kind == "words") {
            // Holds the place of the count, which is filled in once the words are known.
            o->words = {0};
            for (size_t i = 3; i < words.size(); ++i) {
                auto w = number(words[i]);
                if (!w) {
                    error = "constraint words takes numbers";
                    return false;
                }
                o->words.push_back(*w);
            }
            // Three numbers make a list of four words, beginning with 3, as SANE lays it out.
            o->words[0] = SANE_Word(o->words.size() - 1);
            o->ctype = SANE_CONSTRAINT_WORD_LIST;
        } else if (kind == "strings") {
            o->strings.clear();
            // Taken from the raw line and not from the split words, so that choices may hold
            // blanks, as in "ADF Front|ADF Back".
            std::string all = line.substr(line.find("strings") + 7);
            all.erase(0, all.find_first_not_of(" \t"));
            all.erase(all.find_last_not_of(" \t\r") + 1);
            size_t p = 0;
            // The limit includes size() so that a last empty choice is kept: "A|" gives "A" and an
            // empty text.
            while (p <= all.size()) {
                size_t bar = all.find('|', p);
                if (bar == std::string::npos) bar = all.size();
                o->strings.push_back(all.substr(p, bar - p));
                p = bar + 1;
            }
            o->ctype = SANE_CONSTRAINT_STRING_LIST;
        } else if (kind == "none") {
            o->ctype = SANE_CONSTRAINT_NONE;
        } else {
            error = "constraint takes range, words, strings or none";
            return false;
        }
        // The lists may have moved in memory, so the descriptor has to be pointed at them again.
        // The current value stays, even when it no longer fits the constraint.
        o->finish();
    } else if (cmd == "clear-journal") {
        journal.clear();
    } else {
        error = "unknown command " + cmd;
        return false;
    }
    return true;
}

// Atomic because sane_read() looks at it before taking the lock.
std::atomic<int> g_slow_ms{0};

// Runs every line of a command text; the first bad line ends it.
bool run_commands(Sim& s, const std::string& text, const fs::path& base, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error matches the text.
        ++n;
        // A line that cannot be split gives no words here and goes on to command(), which reports
        // the reason.
        const auto words = vyr_sane_sim::split_words(line).value_or(std::vector<std::string>{});
        if (!words.empty() && words[0] == "slow") {
            auto ms = words.size() > 1 ? parse_int(words[1]) : std::nullopt;
            if (!ms || *ms < 0) {
                error = "line " + std::to_string(n) + ": slow takes milliseconds per read";
                return false;
            }
            g_slow_ms = *ms;
            continue;
        }
        if (!s.command(line, base, error)) {
            // Commands before the bad line have taken effect and are not undone.
            error = "line " + std::to_string(n) + ": " + error;
            return false;
        }
    }
    return true;
}

// Commands another process left: the file is moved aside first, so that a command written
// meanwhile waits for the next read instead of being lost.
void Sim::read_inbox() {
    if (inbox.empty()) return;
    const fs::path taken = fs::path(inbox).concat(".taken");
    std::error_code ec;
    fs::rename(inbox, taken, ec);
    // Fails in the usual case, when no commands are waiting, so this is no error.
    if (ec) return;
    std::ifstream in(taken);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    fs::remove(taken, ec);
    std::string error;
    // A sensor read has no way to report a bad command, so the reason goes to stderr.
    if (!run_commands(*this, text, inbox.parent_path(), error))
        std::fprintf(stderr, "simulated scanner: %s: %s\n", inbox.c_str(), error.c_str());
}

// The set-up file: in the first configuration folder that holds one.
std::optional<fs::path> config_file() {
    const char* env = std::getenv("SANE_CONFIG_DIR");
    // Without the variable there is no set-up file, and no default folder is tried.
    if (!env) return std::nullopt;
    std::string dirs = env;
    size_t p = 0;
    while (p <= dirs.size()) {
        size_t colon = dirs.find(':', p);
        if (colon == std::string::npos) colon = dirs.size();
        std::string d = dirs.substr(p, colon - p);
        // An empty entry, as in "a::b", is passed over and does not mean the current folder.
        if (!d.empty()) {
            std::error_code ec;
            fs::path f = fs::path(d) / "sim.conf";
            if (fs::is_regular_file(f, ec)) return f;
        }
        p = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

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
        // Set before the file runs, and just when a sim.conf was found; otherwise read_inbox()
        // does nothing.
        s.inbox = f->parent_path() / "sim.commands";
        std::ifstream in(*f);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        // A bad line makes the whole init fail, so a mistake in a test's set-up shows at once.
        if (!run_commands(s, text, f->parent_path(), error)) {
            std::fprintf(stderr, "simulated scanner: %s: %s\n", f->c_str(), error.c_str());
            return SANE_STATUS_INVAL;
        }
    }
    // Comes after the file, since the reset cleared earlier faults: a failing init can be set up
    // in sim.conf alone.
    if (auto st = s.fault_for("init")) return *st;
    return SANE_STATUS_GOOD;
}

// Ends the scan and closes the device. The journal stays until the next init, so a test can still
// read it.
SIM_EXPORT void sane_exit(void) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log("exit");
    s.cancel();
    s.open = false;
}

// The list belongs to the simulator, and its entries hold until the devices change or the library
// is initialised again.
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
    // A null name becomes an empty one, which no device can have, as "device" refuses it.
    std::string n = name ? name : "";
    SANE_Status st = SANE_STATUS_GOOD;
    auto known =
        std::find_if(s.devices.begin(), s.devices.end(), [&](const DeviceEntry& d) { return d.name == n; });
    // An injected fault comes first, so it shows even for an unknown name. One device can be open
    // at a time, whichever it is.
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
    // Clears what an earlier session may have left, so the first start takes a sheet from the
    // feeder.
    s.started = false;
    s.frame.reset();
    s.duplex_back.reset();
    *h = &s;
    return SANE_STATUS_GOOD;
}

// The handle is not looked at, since there is a single simulator behind them all.
SIM_EXPORT void sane_close(SANE_Handle) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log("close");
    s.cancel();
    s.open = false;
}

SIM_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle, SANE_Int n) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    // n may equal the number of rows, because option 0 comes on top of them. Null beyond that
    // tells a frontend where the table ends.
    if (!s.open || n < 0 || size_t(n) > s.options.size()) return nullptr;
    if (n == 0) return &s.count_desc;
    return &s.options[size_t(n - 1)]->desc;
}

SIM_EXPORT SANE_Status sane_control_option(SANE_Handle, SANE_Int n, SANE_Action a, void* v, SANE_Int* info) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    // Set first, so that a refused call does not leave old flags with the caller.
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
        // frame is filled whenever start() returns Good, so it can be used here without a test.
        s.log(std::string("start ") + (s.frame->side ? "back" : "front"));
    } else {
        s.log("start -> " + status_name(st));
    }
    return st;
}

SIM_EXPORT SANE_Status sane_read(SANE_Handle, SANE_Byte* buf, SANE_Int max, SANE_Int* len) {
    // Sleeps before taking the lock, so that a cancel or a command from another thread is not held
    // up by a slow read.
    if (int ms = g_slow_ms.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    *len = 0;
    std::string note;
    SANE_Status st = s.read(buf, max, len, note);
    // A good read logs its byte count, as in "read 4096", and the end of a frame gives "read ->
    // Eof".
    s.log(st == SANE_STATUS_GOOD ? "read " + note : "read -> " + status_name(st));
    return st;
}

// Waits for the lock, so it takes effect between two reads and does not interrupt one that is
// copying.
SIM_EXPORT void sane_cancel(SANE_Handle) {
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    s.log("cancel");
    s.cancel();
}

// Non-blocking reads are not offered, and SANE lets a backend say so with this status.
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
        // Relative image paths count from the caller's working folder here, while those in
        // sim.conf count from its own folder.
        fs::path here = fs::current_path(ec);
        ok = run_commands(s, text ? text : "", here, why);
    }
    // Done outside the lock, as why is local. A null or zero-sized buffer drops the reason and the
    // return value still tells of the failure.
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
        // Leaves room for the NUL: a journal of 10 bytes in a buffer of 8 gives 7 bytes and the
        // NUL.
        size_t n = std::min(size - 1, all.size());
        std::memcpy(out, all.data(), n);
        out[n] = '\0';
    }
    // The NUL is not counted, so a caller needs a buffer one byte larger than this.
    return all.size();
}
