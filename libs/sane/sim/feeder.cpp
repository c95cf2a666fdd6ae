// The simulated machine: the feeder, the frames it reads from the sheets as they are fed, its
// sensors and the faults it injects.
#include <cstdio>

#include "machine.hpp"
#include "sheet_image.hpp"

namespace vyr_sane_sim::backend {

// When the journal is full, the oldest tenth goes in one erase, so the cost of shifting the rest
// is not paid on every call; a cap of 1000 lines would drop 100.
void Sim::log(std::string line) {
    if (journal.size() >= journal_cap) {
        journal.erase(journal.begin(), journal.begin() + long(journal_cap / 10));
    }
    journal.push_back(std::move(line));
}

// Puts every setting back to its default. sane_init calls this before it logs "init" and runs
// sim.conf, so that line opens the journal and the file starts from a known state.
void Sim::reset() {
    journal.clear();
    devices.clear();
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

// Must run after any change to `devices`: the records point into its strings and the list points
// at the records.
void Sim::rebuild_devices() {
    device_records.clear();
    device_list.clear();
    for (auto& d : devices) {
        device_records.push_back({d.name.c_str(), d.vendor.c_str(), d.model.c_str(), d.type.c_str()});
    }
    // Addresses are taken only once all records are in place, as a later push could move them. The
    // null entry after them ends the list for SANE callers.
    for (auto& r : device_records) device_list.push_back(&r);
    device_list.push_back(nullptr);
}

// The status a generic fault injects into this call, if any.
std::optional<SANE_Status> Sim::fault_for(std::string_view op, std::string_view option) {
    for (auto it = op_faults.begin(); it != op_faults.end(); ++it) {
        // A rule without an option matches the call for any option; the first match in order wins.
        if (it->op != op || (!it->option.empty() && it->option != option)) continue;
        SANE_Status s = it->status;
        // A positive count is used up and the rule removed at zero, so 2 fails two calls. Other
        // counts stay at their value and keep failing.
        if (it->count > 0 && --it->count == 0) op_faults.erase(it);
        return s;
    }
    return std::nullopt;
}

std::string Sim::mode() {
    Opt* m = find("mode");
    return m ? m->text() : "Color";
}

std::string Sim::source() {
    Opt* s = find("source");
    return s ? s->text() : "ADF Front";
}

// Describes a side from its size alone, so it serves both a finished frame and a sheet whose image
// is not read yet.
SANE_Parameters Sim::frame_parameters(const SheetSide& side) {
    const std::string m = mode();
    const bool gray = m != "Color";
    const int depth = forced_depth ? forced_depth : (m == "Lineart" ? 1 : 8);
    const size_t w = side.width, channels = gray ? 1 : 3;
    // One-bit rows round up to whole bytes: 2550 gray pixels take 319. make_frame lays out its
    // rows by the same formula, and the two must agree.
    const size_t bpl = depth == 1 ? (w * channels + 7) / 8 : w * channels * size_t(depth / 8);
    SANE_Parameters p{};
    p.format = gray ? SANE_FRAME_GRAY : SANE_FRAME_RGB;
    p.last_frame = SANE_TRUE;
    // The zero here and the -1 for lines alter only what is reported; the frame's bytes keep their
    // real layout.
    p.bytes_per_line = zero_bpl ? 0 : SANE_Int(bpl);
    p.pixels_per_line = SANE_Int(w);
    p.lines = lines_unknown ? -1 : SANE_Int(side.height);
    p.depth = depth;
    return p;
}

// The frame of one side, its image read now; none when the file no longer reads.
std::optional<Frame> Sim::make_frame(const Sheet& sheet, int side) {
    const SheetSide& s = sheet.sides[side];
    SheetImage img;
    if (s.file.empty()) {
        img.width = s.width;
        img.height = s.height;
        img.gray = s.gray;
        // A side without a file is a blank white page of the recorded size.
        img.pixels.assign(size_t(s.width) * s.height * (s.gray ? 1 : 3), 255);
    } else {
        std::string error;
        auto read = read_sheet_image(s.file, error);
        if (!read) {
            std::fprintf(stderr, "simulated scanner: %s\n", error.c_str());
            return std::nullopt;
        }
        img = std::move(*read);
    }
    Frame f;
    f.side = side;
    std::string m = mode();
    bool gray = m != "Color";
    int depth = forced_depth ? forced_depth : (m == "Lineart" ? 1 : 8);
    const size_t w = img.width, h = img.height;
    const size_t channels = gray ? 1 : 3;
    size_t bpl = depth == 1 ? (w * channels + 7) / 8 : w * channels * size_t(depth / 8);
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
                // Integer luminance weights that add up to 1000, with 500 added to round: pure red
                // (255, 0, 0) gives 76.
                px[0] = img.gray ? p[0] : uint8_t((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
            }
            for (size_t c = 0; c < channels; ++c) {
                size_t sample = x * channels + c;
                uint8_t* row = &f.bytes[y * bpl];
                if (depth == 1) {
                    // The leftmost sample is the highest bit, so a dark sample 10 sets 0x20 in
                    // byte 1. A value of 127 counts as black, 128 as white.
                    if (px[c] < 128) row[sample / 8] |= uint8_t(0x80 >> (sample % 8));  // 1 is black
                } else if (depth == 16) {
                    // Multiplying by 257 spreads 0..255 over the full 0..65535 (128 becomes
                    // 32896), stored in the machine's own byte order.
                    uint16_t v = uint16_t(px[c] * 257);
                    std::memcpy(&row[sample * 2], &v, 2);
                } else {
                    row[sample * size_t(depth / 8)] = px[c];
                }
            }
        }
    }
    // Uses the size of the image just read rather than the one recorded with the sheet.
    f.params = frame_parameters({{}, img.width, img.height, img.gray});
    f.end = f.bytes.size();
    f.stalls_left = stall;
    return f;
}

// sane_start: the next frame of the feeder.
SANE_Status Sim::start() {
    if (!open) return SANE_STATUS_INVAL;
    if (auto s = fault_for("start")) return *s;
    if (cover_open) return SANE_STATUS_COVER_OPEN;
    double_feed = false;
    frame.reset();

    Sheet sheet;
    int side = 0;
    // A back side still pending comes before the next sheet, so duplex frames alternate front,
    // back.
    if (duplex_back) {
        sheet = std::move(*duplex_back);
        duplex_back.reset();
        side = 1;
    } else {
        if (feeder.empty()) {
            // ghost_now keeps "page-loaded" on after the last counted answer: with one left, this
            // call brings the count to 0 and the sensor still senses paper until the next start
            // gets this far. A negative count never runs down.
            ghost_now = ghost_left != 0;
            if (ghost_left > 0) --ghost_left;
            started = false;
            return SANE_STATUS_NO_DOCS;
        }
        sheet = std::move(feeder.front());
        feeder.pop_front();
        std::string src = source();
        side = src == "ADF Back" ? 1 : 0;
        // The back is queued before faults are looked at, so each fault below that ends the sheet
        // has to drop it again.
        if (src == "ADF Duplex") duplex_back = sheet;
    }
    ghost_now = false;

    const Fault& f = sheet.fault;
    // A negative `after` means the fault strikes at the frame's start; other offsets are handed to
    // read() with the frame.
    if (f.kind != FaultKind::None && f.side == side && f.after < 0) {
        switch (f.kind) {
            case FaultKind::Jam:
                duplex_back.reset();
                return SANE_STATUS_JAMMED;
            case FaultKind::DoubleFeed:
                // With any other action the double feed goes unnoticed and the sheet scans
                // normally.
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
                again.fault = {};
                // A back goes back to the pending slot, so its front is not scanned twice. A front
                // returns to the head of the feeder without its queued back, which would otherwise
                // be scanned first.
                if (side == 1) {
                    duplex_back = again;
                } else {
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
    frame = make_frame(sheet, side);
    if (!frame) {
        duplex_back.reset();
        return SANE_STATUS_IO_ERROR;
    }
    if (sheet.cut[side] >= 0) frame->end = std::min(frame->end, size_t(sheet.cut[side]));
    // An offset at or beyond the frame's end never strikes, because read() reports the end of the
    // frame first.
    if (f.kind != FaultKind::None && f.side == side && f.after >= 0) {
        if (f.kind != FaultKind::DoubleFeed || (find("df-action") && find("df-action")->text() == "Stop")) {
            frame->fault = f;
        }
    }
    started = true;
    return SANE_STATUS_GOOD;
}

// The frame parameters: the frame being read, else the next one as far as it can be told.
SANE_Status Sim::parameters(SANE_Parameters* p) {
    if (auto s = fault_for("parameters")) return *s;
    if (frame) {
        *p = frame->params;
        return SANE_STATUS_GOOD;
    }
    // Same order as start(): the pending back, then the head of the feeder. The sizes are the
    // recorded ones, as no image is read here.
    const Sheet* next = duplex_back ? &*duplex_back : (feeder.empty() ? nullptr : &feeder.front());
    if (next) {
        int side = duplex_back || source() == "ADF Back" ? 1 : 0;
        *p = frame_parameters(next->sides[side]);
    } else {
        *p = {};
        p->format = mode() == "Color" ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
        p->last_frame = SANE_TRUE;
        p->depth = forced_depth ? forced_depth : (mode() == "Lineart" ? 1 : 8);
    }
    return SANE_STATUS_GOOD;
}

SANE_Status Sim::read(SANE_Byte* buf, SANE_Int max, SANE_Int* len, std::string& note) {
    if (auto s = fault_for("read")) return *s;
    if (!started || !frame) return SANE_STATUS_INVAL;
    Frame& f = *frame;
    if (f.eof || f.pos >= f.end) {
        f.eof = true;
        return SANE_STATUS_EOF;
    }
    // A stalled read succeeds with no bytes; sane_read has already set the length to 0.
    if (f.stalls_left > 0) {
        --f.stalls_left;
        note = std::to_string(0);
        return SANE_STATUS_GOOD;
    }
    size_t stop = f.end;
    if (f.fault.kind != FaultKind::None) {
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
            // The fault is spent once reported, and the sheet's pending back goes with it.
            f.fault = {};
            duplex_back.reset();
            return s;
        }
        // Stops exactly at the fault, so the bytes before it still arrive: with after=1000 and
        // reads of 600, the caller gets 600, then 400, then the error.
        stop = std::min(stop, size_t(f.fault.after));
    }
    // A negative `max` counts as 0 rather than turning into a huge size.
    size_t n = std::min(stop - f.pos, size_t(std::max<SANE_Int>(max, 0)));
    if (chunk) n = std::min(n, chunk);
    std::memcpy(buf, f.bytes.data() + f.pos, n);
    f.pos += n;
    // Assigning a new vector gives the memory back, where clear() would keep the capacity that
    // held_bytes() counts. `pos` stays at the end, so the next read answers EOF without touching
    // the bytes.
    if (f.pos >= f.end) f.bytes = std::vector<uint8_t>();  // read through: nothing of it is asked again
    *len = SANE_Int(n) + overreport;
    // The journal gets the bytes really placed, without the overreport.
    note = std::to_string(n);
    return SANE_STATUS_GOOD;
}

// Also drops a pending back, so the next start takes a new sheet. The feeder, sensors and injected
// faults stay as they are.
void Sim::cancel() {
    started = false;
    frame.reset();
    duplex_back.reset();
}

SANE_Status Sim::get_sensor(Opt& o) {
    // Runs first, so that a command from another process already shows in this very reading.
    read_inbox();
    bool v = false;
    if (o.name == "scan") {
        v = held || press_reads > 0;
        // Each reading uses up one press, even while the button is held.
        if (press_reads > 0) --press_reads;
    } else if (o.name == "page-loaded") {
        // Paper is also sensed while only a back side is pending, and for ghost paper.
        v = !feeder.empty() || duplex_back.has_value() || ghost_left != 0 || ghost_now;
    } else if (o.name == "cover-open") {
        v = cover_open;
    } else if (o.name == "power-save") {
        v = power_save;
    } else if (o.name == "double-feed") {
        v = double_feed;
    } else if (o.name == "side") {
        // Reads as front when no frame is held or the sensor is set not to tell the truth.
        v = side_truthful && frame && frame->side == 1;
    }
    o.set_word(v ? SANE_TRUE : SANE_FALSE);
    return SANE_STATUS_GOOD;
}

size_t Sim::held_bytes() const {
    return frame ? frame->bytes.capacity() : 0;
}

Sim& sim() {
    static Sim* s = new Sim();  // never destroyed: a backend thread may still call in at exit
    return *s;
}

}  // namespace vyr_sane_sim::backend
