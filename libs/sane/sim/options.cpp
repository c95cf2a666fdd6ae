// The simulator's option table: the fujitsu backend's option names, and the SANE option calls on
// them (values clamped, quantised or matched as a backend does).
#include <cctype>
#include <cstdlib>

#include "machine.hpp"

namespace vyr_sane_sim::backend {

namespace {

// A group row carries no value: with size 0 and no capabilities it is a heading, which find()
// passes over and control() refuses. It still takes up an option number.
std::unique_ptr<Opt> group(const std::string& title) {
    auto o = std::make_unique<Opt>();
    o->title = title;
    o->type = SANE_TYPE_GROUP;
    o->size = 0;
    o->cap = 0;
    return o;
}

// finish() has to run before set_text(), because it sizes the buffer that set_text() writes into.
// The size of 32 leaves 31 bytes of text and a NUL.
std::unique_ptr<Opt> string_opt(const std::string& name, std::vector<std::string> choices,
                                const std::string& value) {
    auto o = std::make_unique<Opt>();
    o->name = name;
    o->title = name;
    o->type = SANE_TYPE_STRING;
    o->size = 32;
    o->ctype = SANE_CONSTRAINT_STRING_LIST;
    o->strings = std::move(choices);
    o->finish();
    o->set_text(value);
    return o;
}

// The start value goes in as given, without clamping, so the caller must pick one inside r.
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
    // Hard select in place of soft select is what makes control() refuse to set a sensor.
    if (sensor) o->cap = SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED;
    o->finish();
    return o;
}

}  // namespace

// Rebuilds the descriptor from the other fields. It holds raw pointers into this object, so it
// must run again after a change to the name, size, type, capabilities or constraint.
void Opt::finish() {
    // At least one byte is kept even for size 0, so that size() - 1 in set_text() cannot wrap
    // round.
    value.resize(size_t(std::max<SANE_Int>(size, 1)), 0);
    string_ptrs.clear();
    for (auto& s : strings) string_ptrs.push_back(s.c_str());
    // SANE ends a string list with a null pointer, not with a count.
    string_ptrs.push_back(nullptr);
    desc = {};
    desc.name = name.c_str();
    desc.title = title.c_str();
    desc.desc = title.c_str();
    // Copied as bytes, so that a code outside the SANE enum reaches the frontend unchanged.
    std::memcpy(&desc.type, &type, sizeof type);
    desc.unit = unit;
    desc.size = size;
    desc.cap = cap;
    desc.constraint_type = ctype;
    if (ctype == SANE_CONSTRAINT_RANGE) desc.constraint.range = &range;
    if (ctype == SANE_CONSTRAINT_WORD_LIST) desc.constraint.word_list = words.data();
    if (ctype == SANE_CONSTRAINT_STRING_LIST) desc.constraint.string_list = string_ptrs.data();
}
SANE_Word Opt::word() const {
    SANE_Word w = 0;
    std::memcpy(&w, value.data(), std::min(value.size(), sizeof w));
    return w;
}
void Opt::set_word(SANE_Word w) {
    if (value.size() >= sizeof w) std::memcpy(value.data(), &w, sizeof w);
}
// Stops at the first NUL or at the buffer's end, since a value may fill its buffer without one.
std::string Opt::text() const {
    auto end = std::find(value.begin(), value.end(), uint8_t(0));
    return std::string(value.begin(), end);
}
void Opt::set_text(const std::string& t) {
    std::fill(value.begin(), value.end(), 0);
    // The last byte stays 0 from the fill, so a 40-byte text in a 32-byte option is cut to 31.
    std::memcpy(value.data(), t.data(), std::min(t.size(), value.size() - 1));
}

// The order here fixes the SANE option numbers, groups included: "source" is 2, "mode" 3 and
// "resolution" 4. Inserting a row shifts those behind it.
std::vector<std::unique_ptr<Opt>> standard_options() {
    std::vector<std::unique_ptr<Opt>> t;
    t.push_back(group("Standard"));
    t.push_back(string_opt("source", {"ADF Front", "ADF Back", "ADF Duplex"}, "ADF Front"));
    t.push_back(string_opt("mode", {"Lineart", "Gray", "Color"}, "Lineart"));
    t.push_back(number_opt("resolution", SANE_TYPE_INT, SANE_UNIT_DPI, {50, 600, 1}, 300));
    t.push_back(group("Geometry"));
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
    // bool_opt() has already built the descriptor with the old capabilities, so it is built again.
    side->finish();
    t.push_back(std::move(side));
    return t;
}

Opt* Sim::find(std::string_view name) {
    for (auto& o : options) {
        if (o->name == name && o->type != SANE_TYPE_GROUP) return o.get();
    }
    return nullptr;
}

void Sim::finish_options() {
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
        if (keep.size() == o->value.size()) o->value = keep;
    }
}

// Option n lives at options[n - 1], because number 0 is the option count. A set is logged, then
// checked for an injected fault, then for permission, and val is rewritten with what was stored.
SANE_Status Sim::control(SANE_Int n, SANE_Action action, void* val, SANE_Int* info) {
    if (!open) return SANE_STATUS_INVAL;
    if (n == 0) {
        if (action != SANE_ACTION_GET_VALUE) return SANE_STATUS_INVAL;
        // Option 0 counts itself: the 18 standard rows give 19.
        SANE_Word c = SANE_Word(options.size() + 1);
        std::memcpy(val, &c, sizeof c);
        return SANE_STATUS_GOOD;
    }
    if (n < 0 || size_t(n) > options.size()) return SANE_STATUS_INVAL;
    Opt& o = *options[size_t(n - 1)];
    if (o.type == SANE_TYPE_GROUP) return SANE_STATUS_INVAL;
    if (action == SANE_ACTION_GET_VALUE) {
        log("get " + o.name);
        if (auto s = fault_for("get", o.name)) return *s;
        if (o.cap & SANE_CAP_INACTIVE) return SANE_STATUS_INVAL;
        // Refreshes the stored value just before it is copied out.
        if (o.sensor) get_sensor(o);
        std::memcpy(val, o.value.data(), size_t(o.size));
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_UNSUPPORTED;

    std::string shown;
    if (o.type == SANE_TYPE_STRING) {
        const char* s = static_cast<const char*>(val);
        // The text may fill the option without a NUL, so the scan for its end is bounded by the
        // option's size.
        shown = std::string(s, strnlen(s, size_t(o.size)));
    } else {
        const SANE_Word* w = static_cast<const SANE_Word*>(val);
        for (size_t i = 0; i < size_t(o.size) / sizeof(SANE_Word); ++i) {
            shown += (i ? "," : "") + std::to_string(w[i]);
        }
    }
    log("set " + o.name + " " + shown);
    if (auto s = fault_for("set", o.name)) return *s;
    if (!(o.cap & SANE_CAP_SOFT_SELECT) || (o.cap & SANE_CAP_INACTIVE)) return SANE_STATUS_INVAL;
    // Options are frozen from a good start until the scan is cancelled.
    if (started) return SANE_STATUS_DEVICE_BUSY;

    SANE_Int flags = 0;
    if (o.type == SANE_TYPE_STRING) {
        std::string t = shown;
        if (o.ctype == SANE_CONSTRAINT_STRING_LIST) {
            auto it = std::find(o.strings.begin(), o.strings.end(), t);
            if (it == o.strings.end()) {
                // Without an exact match, one that differs in letter case is taken: "gray" stores
                // "Gray" and reports it as inexact.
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
        // Writes the option's full size back, so the caller's buffer must be that long even for a
        // short text.
        std::memcpy(val, o.value.data(), size_t(o.size));
        if (o.name == "mode" || o.name == "source") flags |= SANE_INFO_RELOAD_PARAMS;
    } else {
        std::vector<SANE_Word> w(size_t(o.size) / sizeof(SANE_Word));
        std::memcpy(w.data(), val, w.size() * sizeof(SANE_Word));
        for (auto& x : w) {
            SANE_Word orig = x;
            // Returns before anything is stored, so a bad word in an array leaves the old value
            // whole.
            if (o.type == SANE_TYPE_BOOL && x != SANE_TRUE && x != SANE_FALSE) return SANE_STATUS_INVAL;
            if (o.ctype == SANE_CONSTRAINT_RANGE) {
                x = std::clamp(x, o.range.min, o.range.max);
                if (o.range.quant > 0) {
                    long long q = o.range.quant;
                    // Rounds to the nearest step from the minimum. With range 0 to 80 and quant
                    // 30, 50 gives k = 2 and so 60, while 80 gives 90, which is capped to 80.
                    long long k = ((long long)x - o.range.min + q / 2) / q;
                    x = SANE_Word(std::min<long long>(o.range.min + k * q, o.range.max));
                }
            } else if (o.ctype == SANE_CONSTRAINT_WORD_LIST && o.words.size() > 1) {
                // words[0] is the count, so the choices begin at index 1.
                SANE_Word best = o.words[1];
                for (size_t i = 1; i < o.words.size(); ++i) {
                    // A tie keeps the earlier word: 150 between 100 and 200 becomes 100 when 100
                    // is listed first.
                    if (std::llabs((long long)o.words[i] - x) < std::llabs((long long)best - x))
                        best = o.words[i];
                }
                x = best;
            }
            if (x != orig) flags |= SANE_INFO_INEXACT;
        }
        std::memcpy(o.value.data(), w.data(), w.size() * sizeof(SANE_Word));
        std::memcpy(val, w.data(), w.size() * sizeof(SANE_Word));
        if (o.name == "resolution" || o.name == "page-width" || o.name == "page-height") {
            flags |= SANE_INFO_RELOAD_PARAMS;
        }
    }
    if (info) *info = flags;
    return SANE_STATUS_GOOD;
}

}  // namespace vyr_sane_sim::backend
