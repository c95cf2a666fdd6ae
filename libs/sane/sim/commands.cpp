// The simulator's command language: the lines of sim.conf, of vyr_sim_command and of the
// sim.commands file another process leaves (the grammar is in vyr_sane_sim/sim.hpp).
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "machine.hpp"
#include "sheet_image.hpp"
#include "vyr_sane_sim/words.hpp"

namespace vyr_sane_sim::backend {

namespace {

// The position is the SANE code, 0 to 11. Both parse_status and status_name index by it, so the
// order must not change.
constexpr const char* STATUS_NAMES[] = {"Good",      "Unsupported", "Cancelled", "Busy",
                                        "Invalid",   "Eof",         "Jammed",    "NoDocs",
                                        "CoverOpen", "Io",          "NoMem",     "AccessDenied"};

template <class T>
std::optional<T> parse(std::string_view s) {
    // The whole text has to be the number: "12x", an empty text, a leading blank or a value too
    // large for T all give none.
    T v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int> parse_int(std::string_view s) {
    return parse<int>(s);
}

std::optional<SANE_Status> parse_status(std::string_view s) {
    // Starts at 1, so "Good" is refused, as is the number 0: an injected status can't be success.
    // Names are matched with their case, and other codes can be given as numbers, such as 12.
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

}  // namespace

std::string status_name(SANE_Status s) {
    int c = int(s);
    if (c >= 0 && c <= 11) {
        return STATUS_NAMES[c];
    }
    // Codes without a name keep their number, so 12 becomes "Other(12)".
    return "Other(" + std::to_string(c) + ")";
}

SANE_Word fix(double v) {
    // The cast cuts towards zero, so adding half with the sign of v rounds to the nearest word:
    // 0.1 is 6553.6 and becomes 6554, -0.1 becomes -6554.
    return SANE_Word(v * 65536.0 + (v < 0 ? -0.5 : 0.5));
}

// Runs one command line. Blank lines and comments succeed without effect; a line that can't be
// carried out returns false with the reason in error. Relative image paths are taken from base.
bool Sim::command(const std::string& raw, const fs::path& base, std::string& error) {
    std::string line = raw;
    // Tested before the next rule because a full-line comment may contain a quote, and lines with
    // quotes are not cut there.
    if (auto first = line.find_first_not_of(" \t"); first != std::string::npos && line[first] == '#') {
        return true;
    }
    // A trailing comment is cut only when the line has no double quote, since the # could belong
    // to a quoted text. "cover on # note" becomes "cover on ".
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
    // A missing word reads as an empty text, so commands need no length check and treat absent and
    // empty alike.
    auto arg = [&](size_t i) -> std::string { return i < words.size() ? words[i] : std::string(); };
    // A count: def when the word is absent, -1 for "always", otherwise the number. 0 and anything
    // below -1 are refused; a written -1 means the same as "always".
    auto count_arg = [&](size_t i, int def) -> std::optional<int> {
        std::string a = arg(i);
        if (a.empty()) return def;
        if (a == "always") return -1;
        auto n = parse_int(a);
        if (!n || *n == 0 || *n < -1) return std::nullopt;
        return n;
    };
    // Reads the first argument into the flag, and leaves the flag as it was when the word is
    // unknown.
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
        name.erase(0, name.find_first_not_of(" \t"));
        // With nothing but blanks left, the search gives npos, and npos + 1 wraps to 0, so the
        // name is emptied and refused below.
        name.erase(name.find_last_not_of(" \t\r") + 1);
        if (name.empty()) {
            error = "device needs a name";
            return false;
        }
        // Adding a device ends the state that "devices null" set. The branches that change the
        // device list each call rebuild_devices afterwards.
        null_list = false;
        devices.push_back({name, "FUJITSU", name.substr(0, name.find(':')), "sheetfed scanner"});
        rebuild_devices();
    } else if (cmd == "devices" && arg(1) == "none") {
        null_list = false;
        devices.clear();
        rebuild_devices();
    } else if (cmd == "devices" && arg(1) == "null") {
        // Empties the list as "none" does, but also sets null_list, so the two cases stay
        // distinct.
        devices.clear();
        rebuild_devices();
        null_list = true;
    } else if (cmd == "size" || cmd == "cap" || cmd == "type") {
        Opt* o = find(arg(1));
        auto n = parse_int(arg(2));
        // size and cap must not be negative. The size of an option that is not text must also be a
        // positive multiple of 4, because its value is made of 4-byte SANE words; a text option
        // may have any size from 0. type takes any number.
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
        // The commands that edit an option's type, size, cap or constraint call finish() once the
        // new fields are in place.
        o->finish();
    } else if (cmd == "value") {
        // value OPTION TEXT: a text option's bytes as they are, without a NUL when they fill it
        Opt* o = find(arg(1));
        if (!o || o->type != SANE_TYPE_STRING) {
            error = "value takes a text option and a text";
            return false;
        }
        std::string t = arg(2);
        // Cleared first so that nothing of a longer old text remains. In a field of 8 bytes "abc"
        // is followed by five zeros; a text longer than the field is cut to its size.
        std::fill(o->value.begin(), o->value.end(), 0);
        std::memcpy(o->value.data(), t.data(), std::min(t.size(), o->value.size()));
    } else if (cmd == "sheet") {
        // Built apart and added to the feeder as the last step, so a line with an error leaves the
        // feeder unchanged.
        Sheet sheet;
        fs::path paths[2];
        std::string on = "front";
        // -1 means not given. Text that is not a number becomes -2 below, which the range check
        // then refuses along with other negative values.
        long long after = -1, cut = -1;
        std::string fault;
        for (size_t i = 1; i < words.size(); ++i) {
            // Splits at the first equals sign, so a path may contain more of them. When a key is
            // repeated, the last one counts.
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
                after = parse<long long>(v).value_or(-2);
            else if (k == "cut")
                cut = parse<long long>(v).value_or(-2);
            else {
                error = "sheet does not know " + k;
                return false;
            }
        }
        if (paths[0].empty()) {
            error = "sheet needs front=IMAGE";
            return false;
        }
        if (after < -1 || cut < -1 || (on != "front" && on != "back")) {
            error = "sheet: after and cut take a byte count, on takes front or back";
            return false;
        }
        for (int s = 0; s < 2; ++s) {
            if (paths[s].empty()) continue;
            // Reads the header for size and colour and keeps the path with them. read_sheet_header
            // gets error to fill in, so a failure needs no text here.
            auto head = read_sheet_header(paths[s], error);
            if (!head) return false;
            sheet.sides[s] = {paths[s], head->width, head->height, head->gray};
        }
        // A sheet without a back image still has a back side: the front's size and colour with an
        // empty path.
        if (paths[1].empty())
            sheet.sides[1] = {{}, sheet.sides[0].width, sheet.sides[0].height, sheet.sides[0].gray};
        // on= picks the side for the fault and for the cut. With "on=back cut=1000" the back gets
        // the cut and the front keeps its default.
        int side = on == "back" ? 1 : 0;
        if (!fault.empty()) {
            sheet.fault.side = side;
            // after is stored just when a fault is named; without fault= it has no effect.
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
                // Words outside the four fault names are tried as a SANE status, so "jam" is the
                // Jam kind while "Jammed" or "6" is a plain status 6.
                sheet.fault.kind = FaultKind::Status;
                sheet.fault.status = *st;
            } else {
                error = "unknown sheet fault " + fault;
                return false;
            }
        }
        // Applies without a fault too; -1 records that no cut was given.
        sheet.cut[side] = cut;
        feeder.push_back(std::move(sheet));
    } else if (cmd == "empty-feeder") {
        feeder.clear();
    } else if (cmd == "press") {
        auto n = count_arg(1, 1);
        // count_arg allows -1 for "always", which makes no sense for a number that is added up, so
        // it is refused here.
        if (!n || *n < 0) {
            error = "press takes a number of reads";
            return false;
        }
        // Presses add up: "press 2" given twice leaves 4.
        press_reads += *n;
    } else if (cmd == "hold") {
        held = true;
    } else if (cmd == "release") {
        held = false;
        // Also drops the presses still left, so nothing remains pressed after a release.
        press_reads = 0;
    } else if (cmd == "cover") {
        if (!on_off(cover_open)) return false;
    } else if (cmd == "power-save") {
        if (!on_off(power_save)) return false;
    } else if (cmd == "double-feed") {
        if (!on_off(double_feed)) return false;
    } else if (cmd == "ghost-paper") {
        // 0 is let through by hand because count_arg refuses it; it sets the count back to none.
        // Unlike press, the new count replaces the old one, and "always" is stored as -1.
        auto n = arg(1) == "0" ? std::optional<int>(0) : count_arg(1, 1);
        if (!n) {
            error = "ghost-paper takes a count or always";
            return false;
        }
        ghost_left = *n;
    } else if (cmd == "fail") {
        // fail OP[:OPTION] STATUS [COUNT|always]
        std::string op = arg(1), option;
        // "fail get:resolution Busy 2" becomes the operation get, the option resolution, status 3
        // and a count of 2. Without a colon the option stays empty.
        if (auto c = op.find(':'); c != std::string::npos) {
            option = op.substr(c + 1);
            op.erase(c);
        }
        static const char* ops[] = {"init", "devices", "open", "start", "parameters", "read", "get", "set"};
        // Checked against the list so that a misspelt operation is reported at once, not stored as
        // an entry for an operation that does not exist.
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
        // Entries are added to those already there, in the order given, until clear-faults empties
        // the list. A count of -1 stands for "always".
        op_faults.push_back({op, option, *st, *n});
    } else if (cmd == "clear-faults") {
        op_faults.clear();
    } else if (cmd == "side") {
        if (arg(1) == "truthful")
            side_truthful = true;
        else if (arg(1) == "front")
            side_truthful = false;
        else if (arg(1) == "int" || arg(1) == "bool") {
            // int and bool change the type of the option named "side" and leave side_truthful
            // alone. If that option has been omitted, the command succeeds without effect.
            if (Opt* o = find("side")) {
                o->type = arg(1) == "int" ? SANE_TYPE_INT : SANE_TYPE_BOOL;
                o->finish();
            }
        } else {
            error = "side takes truthful, front, int or bool";
            return false;
        }
    } else if (cmd == "chunk" || cmd == "stall" || cmd == "depth" || cmd == "overreport") {
        auto n = parse_int(arg(1));
        // The four commands share the check for a number of 0 or more; depth is further held to 0,
        // 1, 8 or 16.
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
        // The count before and after tells whether something was removed. Groups are spared even
        // when they carry the name, so naming just a group is an error.
        auto before = options.size();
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
        // Turns a number into a word of the option's own type: 1.9 becomes 124518 for a FIXED
        // option, but is cut to 1 for others. Set the type before the constraint, since words
        // already stored are not converted here.
        auto number = [&](const std::string& s) -> std::optional<SANE_Word> {
            auto d = parse<double>(s);
            if (!d) return std::nullopt;
            return o->type == SANE_TYPE_FIXED ? fix(*d) : SANE_Word(*d);
        };
        std::string kind = arg(2);
        if (kind == "range") {
            auto lo = number(arg(3)), hi = number(arg(4));
            // QUANT may be left out and is then 0; if given, it must be a number like the other
            // two.
            auto q = arg(5).empty() ? std::optional<SANE_Word>(0) : number(arg(5));
            if (!lo || !hi || !q) {
                error = "constraint range takes MIN MAX [QUANT]";
                return false;
            }
            o->ctype = SANE_CONSTRAINT_RANGE;
            o->range = {*lo, *hi, *q};
        } else if (kind == "words") {
            // A SANE word list starts with its length. The first place is held free here and
            // filled in after the loop: "words 100 200 300" ends as 3, 100, 200, 300.
            o->words = {0};
            for (size_t i = 3; i < words.size(); ++i) {
                auto w = number(words[i]);
                if (!w) {
                    error = "constraint words takes numbers";
                    return false;
                }
                o->words.push_back(*w);
            }
            o->words[0] = SANE_Word(o->words.size() - 1);
            o->ctype = SANE_CONSTRAINT_WORD_LIST;
        } else if (kind == "strings") {
            o->strings.clear();
            // Taken from the line, not from the split words, so entries may contain blanks:
            // "strings ADF Front|ADF Back" gives two entries.
            std::string all = line.substr(line.find("strings") + 7);
            all.erase(0, all.find_first_not_of(" \t"));
            all.erase(all.find_last_not_of(" \t\r") + 1);
            size_t p = 0;
            // Going on while p equals the length keeps an empty last entry: "A|" gives "A" and an
            // empty text, and no text at all gives one empty entry.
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
        o->finish();
    } else if (cmd == "clear-journal") {
        journal.clear();
    } else {
        // "devices" with a word other than none or null ends up here as well, because the branches
        // above test both words.
        error = "unknown command " + cmd;
        return false;
    }
    return true;
}

// Runs the lines in order and stops at the first that fails. Lines before it stay in effect. The
// error names the line, counted from 1 with blank lines and comments included.
bool run_commands(Sim& s, const std::string& text, const fs::path& base, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // A line that can't be split gives no words here and goes on to command(), which splits it
        // again and reports the reason.
        const auto words = vyr_sane_sim::split_words(line).value_or(std::vector<std::string>{});
        // slow is dealt with here because it sets a value for the whole process, not a field of
        // the Sim. command() itself accepts the word and does nothing.
        if (!words.empty() && words[0] == "slow") {
            // The number is required, and 0 turns the delay off again.
            auto ms = words.size() > 1 ? parse_int(words[1]) : std::nullopt;
            if (!ms || *ms < 0) {
                error = "line " + std::to_string(n) + ": slow takes milliseconds per read";
                return false;
            }
            g_slow_ms = *ms;
            continue;
        }
        if (!s.command(line, base, error)) {
            error = "line " + std::to_string(n) + ": " + error;
            return false;
        }
    }
    return true;
}

// Commands another process left: the file is moved aside first, so that a command written
// meanwhile waits for the next read instead of being lost.
void Sim::read_inbox() {
    // An empty path means that there is no inbox to read.
    if (inbox.empty()) return;
    // The new name is in the same folder, so the move is a plain rename within one file system.
    const fs::path taken = fs::path(inbox).concat(".taken");
    std::error_code ec;
    fs::rename(inbox, taken, ec);
    // Usually no file is waiting, so a failed move is not reported.
    if (ec) return;
    std::ifstream in(taken);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Removed before the commands run, so a file with a bad line is not carried out a second time.
    fs::remove(taken, ec);
    std::string error;
    // Image paths in these commands are relative to the folder of the inbox. There is no caller to
    // hand an error to, so it goes to stderr.
    if (!run_commands(*this, text, inbox.parent_path(), error))
        std::fprintf(stderr, "simulated scanner: %s: %s\n", inbox.c_str(), error.c_str());
}

// Returns the first sim.conf found in the folders of SANE_CONFIG_DIR, which are separated by
// colons and searched in order. None when the variable is unset or no folder has the file.
std::optional<fs::path> config_file() {
    const char* env = std::getenv("SANE_CONFIG_DIR");
    if (!env) return std::nullopt;
    std::string dirs = env;
    size_t p = 0;
    while (p <= dirs.size()) {
        size_t colon = dirs.find(':', p);
        if (colon == std::string::npos) colon = dirs.size();
        std::string d = dirs.substr(p, colon - p);
        // Empty entries, as in "/a::/b", are skipped; otherwise sim.conf would be looked for in
        // the current folder.
        if (!d.empty()) {
            std::error_code ec;
            fs::path f = fs::path(d) / "sim.conf";
            // The form with an error code does not throw, so a folder that can't be read counts as
            // one without the file.
            if (fs::is_regular_file(f, ec)) return f;
        }
        p = colon + 1;
    }
    return std::nullopt;
}

// Milliseconds per read, 0 for no delay. Atomic because the delay is applied outside the lock.
std::atomic<int> g_slow_ms{0};

}  // namespace vyr_sane_sim::backend
