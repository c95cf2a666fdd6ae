/*
 * Loads a SANE backend at run time and wraps its C calls in C++ types that return errors as
 * values. Sane::load fills a shared Library with the backend's entry points and initialises it;
 * Sane::open then gives a Device that holds the same Library, so the backend is shut down only
 * after the last holder has gone. A Device keeps a table of options read from the backend, and get
 * and set consult it before they call. Values cross the border in a byte buffer, where fixed-point
 * numbers are words of 1/65536. A scan runs as start, parameters, read until Eof, and at the end
 * cancel, which closing a device also does if a scan is active.
 */
#include "vyr_sane/sane.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include <fmt/format.h>
#include <sane/sane.h>

namespace vyr_sane {

namespace {

// Indexed by code - 1, so the order must follow the SANE status codes 1 to 11. Code 6, for
// instance, is entry 5, "Jammed".
constexpr std::string_view NAMES[11] = {"Unsupported", "Cancelled", "Busy",        "Invalid",
                                        "Eof",         "Jammed",    "NoDocs",      "CoverOpen",
                                        "Io",          "NoMem",     "AccessDenied"};

// The same order and indexing as NAMES; the two tables must change together.
constexpr std::string_view TEXTS[11] = {
    "the scanner does not support that",
    "the scan was cancelled",
    "the scanner is busy (another app may be using it)",
    "the scanner refused a setting",
    "end of page",
    "paper jammed",
    "no paper in the feeder",
    "the scanner cover is open",
    "lost contact with the scanner",
    "out of memory",
    "access to the scanner was denied",
};

// The limits are tested first because converting an out-of-range double to an integer is
// undefined. The fraction is cut off, and NaN passes both tests, so callers must keep it out.
int32_t saturate(double v) {
    if (v >= 2147483647.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (v <= -2147483648.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return int32_t(v);
}

// Halves away from zero (std::round), saturated; NaN has no integer.
std::optional<int32_t> nearest(double v) {
    if (std::isnan(v)) {
        return std::nullopt;
    }
    return saturate(std::round(v));
}

// A null string becomes an empty one. The result is a copy, so it does not depend on the backend's
// memory.
std::string text_of(const char* s) {
    return s ? lossy_utf8(s) : std::string();
}

// A backend may put any number in an enum field; read it as the int it is, not as the enum.
template <class E>
int raw_code(const E& field) {
    // The copy below moves exactly one int, so the field must have that size.
    static_assert(sizeof(E) == sizeof(int));
    int v = 0;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

// Codes 0 to 4 are the kinds that have their own meaning here. 5 is the SANE group type, and
// unknown codes such as 9 or -1 join it, so get and set refuse them.
OptionKind kind_of(int v) {
    return v >= 0 && v <= 4 ? OptionKind(v) : OptionKind::Group;
}

// The buffer must hold at least one word, since four bytes are copied before the kind is looked
// at. Of an option with several words, only the first is returned.
Value decode(OptionKind kind, const std::vector<uint8_t>& buf) {
    SANE_Word w = 0;
    std::memcpy(&w, buf.data(), sizeof w);
    switch (kind) {
        case OptionKind::Bool:
            return Value::Bool{w != 0};
        case OptionKind::Int:
            return Value::Int{w};
        case OptionKind::Fixed:
            return Value::Fixed{from_fixed(w)};
        default: {
            // Without a NUL the search ends at the buffer's end, so a text that fills its buffer
            // is taken whole and nothing past it is read.
            auto end = std::find(buf.begin(), buf.end(), uint8_t(0));
            return Value::Text{lossy_utf8(
                std::string_view(reinterpret_cast<const char*>(buf.data()), size_t(end - buf.begin())))};
        }
    }
}

}  // namespace

// ---- Status

tl::expected<void, Status> Status::from_code(int32_t code) {
    // Zero is the one success code; each other number, known or not, is kept as the error.
    if (code == 0) {
        return {};
    }
    return tl::unexpected(Status(code));
}

std::string Status::text() const {
    // Codes outside the table must leave here, because the index below has no check of its own.
    // Code 12 gives "scanner error 12".
    if (kind() == Kind::Other) {
        return fmt::format("scanner error {}", code_);
    }
    return std::string(TEXTS[code_ - 1]);
}

std::string Status::debug() const {
    if (kind() == Kind::Other) {
        return fmt::format("Other({})", code_);
    }
    return std::string(NAMES[code_ - 1]);
}

std::ostream& operator<<(std::ostream& os, const Status& s) {
    return os << s.debug();
}

std::optional<Status> LoadError::status() const {
    // Empty when the load failed in the loader or in the path checks, before the backend itself
    // could report a status.
    if (auto* s = std::get_if<Status>(&cause)) {
        return *s;
    }
    return std::nullopt;
}

std::string LoadError::text() const {
    if (auto* l = library()) {
        return l->message;
    }
    return std::get<Status>(cause).text();
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Value::Bool>) {
                os << "Bool(" << (x.value ? "true" : "false") << ")";
            } else if constexpr (std::is_same_v<T, Value::Int>) {
                os << "Int(" << x.value << ")";
            } else if constexpr (std::is_same_v<T, Value::Fixed>) {
                os << "Fixed(" << x.value << ")";
            } else {
                // The remaining alternative is the text, put in quotes so that an empty value or
                // one with spaces stays visible.
                os << "Text(\"" << x.value << "\")";
            }
        },
        v.value);
    return os;
}

// ---- numbers and texts

double from_fixed(int32_t word) {
    // Exact, since a double holds every 32-bit integer and the divisor is a power of two: 14155776
    // gives 216.0.
    return double(word) / 65536.0;
}

std::optional<int32_t> to_fixed(double value) {
    // 215.872 * 65536 is 14147387.392, which gives the word 14147387. Values of 32768 and above
    // end at the largest word, and NaN gives no word.
    return nearest(value * 65536.0);
}

// ---- the library

struct Library {
    // Stays null until dlopen succeeds, which tells the destructor whether there is anything to
    // close.
    void* dl = nullptr;
    // The pointer types are taken from the declarations in sane.h. decltype does not evaluate its
    // operand, so this needs no link against a SANE library.
    decltype(&::sane_init) init = nullptr;
    decltype(&::sane_exit) exit = nullptr;
    decltype(&::sane_get_devices) get_devices = nullptr;
    decltype(&::sane_open) open = nullptr;
    decltype(&::sane_close) close = nullptr;
    decltype(&::sane_get_option_descriptor) get_option_descriptor = nullptr;
    decltype(&::sane_control_option) control_option = nullptr;
    decltype(&::sane_get_parameters) get_parameters = nullptr;
    decltype(&::sane_start) start = nullptr;
    decltype(&::sane_read) read = nullptr;
    decltype(&::sane_cancel) cancel = nullptr;
    // Set only after init has succeeded, so that a backend that failed to start is not told to
    // exit.
    bool initialised = false;

    Library() = default;
    // A copy would call exit and dlclose a second time on the same backend.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Cleans up as far as the load got: exit comes first because it runs code inside the library
    // that dlclose gives up.
    ~Library() {
        if (initialised) {
            exit();
        }
        if (dl) {
            dlclose(dl);
        }
    }
};

namespace {

LoadError library_error(std::string message) {
    return LoadError{LoadError::Library{std::move(message)}};
}

// dlerror returns the latest message and clears it, so it is read once and copied at once. The
// fallback serves when the loader has nothing to say.
std::string loader_message(std::string_view fallback) {
    const char* e = dlerror();
    return e ? std::string(e) : std::string(fallback);
}

}  // namespace

// Checks the paths, sets the configuration folder, opens the library, looks up the entry points
// and calls init, in that order. Each failure returns at once with the reason.
tl::expected<Sane, LoadError> Sane::load(const std::filesystem::path& library,
                                         const std::optional<std::filesystem::path>& config_dir) {
    const std::string& lib_path = library.native();
    // A NUL would silently cut the path short and name another file.
    if (lib_path.find('\0') != std::string::npos) {
        return tl::unexpected(library_error("the scanner driver path holds a NUL byte"));
    }
    if (config_dir) {
        const std::string& dir = config_dir->native();
        if (dir.find('\0') != std::string::npos) {
            return tl::unexpected(
                library_error("the scanner driver's configuration folder path holds a NUL byte"));
        }
        // This has to happen before init, where a backend may already read its configuration. The
        // variable belongs to the whole process and keeps its new value after the load, even if a
        // later step fails.
        if (setenv("SANE_CONFIG_DIR", dir.c_str(), 1) != 0) {
            return tl::unexpected(library_error(
                fmt::format("could not set SANE_CONFIG_DIR: {}", std::generic_category().message(errno))));
        }
    }

    // From here on an early return drops the only reference, and the destructor undoes the steps
    // taken so far.
    auto lib = std::make_shared<Library>();
    // Clears an older message, so that loader_message reports this dlopen and not an earlier
    // failure.
    dlerror();
    // RTLD_LOCAL keeps the backend's symbols out of the global scope, as each backend exports the
    // same sane_ names. RTLD_NODELETE leaves the library mapped after dlclose.
    lib->dl = dlopen(lib_path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib->dl) {
        return tl::unexpected(library_error(loader_message("the scanner driver could not be opened")));
    }

    // Looked up in this order; the first one missing ends the load (and closes the library).
    bool found = true;
    std::string missing;
    // After the first miss the later calls do nothing, so the message names the first missing
    // entry point.
    auto find = [&](auto& slot, const char* name) {
        if (!found) {
            return;
        }
        dlerror();
        void* sym = dlsym(lib->dl, name);
        if (!sym) {
            found = false;
            missing = loader_message(fmt::format("{}: undefined symbol: {}", lib_path, name));
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    find(lib->init, "sane_init");
    find(lib->exit, "sane_exit");
    find(lib->get_devices, "sane_get_devices");
    find(lib->open, "sane_open");
    find(lib->close, "sane_close");
    find(lib->get_option_descriptor, "sane_get_option_descriptor");
    find(lib->control_option, "sane_control_option");
    find(lib->get_parameters, "sane_get_parameters");
    find(lib->start, "sane_start");
    find(lib->read, "sane_read");
    find(lib->cancel, "sane_cancel");
    if (!found) {
        return tl::unexpected(library_error(std::move(missing)));
    }

    SANE_Int version = 0;
    // The null argument means that no callback for user names and passwords is offered.
    if (auto ok = Status::from_code(lib->init(&version, nullptr)); !ok) {
        return tl::unexpected(LoadError{ok.error()});
    }
    lib->initialised = true;
    return Sane(std::move(lib));
}

Result<std::vector<DeviceInfo>> Sane::devices() const {
    // The array and its strings belong to the backend and may be replaced by a later call, so the
    // fields are copied out. SANE_TRUE asks for locally attached devices only.
    const SANE_Device** list = nullptr;
    if (auto ok = Status::from_code(lib_->get_devices(&list, SANE_TRUE)); !ok) {
        return tl::unexpected(ok.error());
    }
    std::vector<DeviceInfo> out;
    // The array ends with a null entry. A null array counts as an empty list.
    for (size_t i = 0; list && list[i]; ++i) {
        const SANE_Device* d = list[i];
        out.push_back({text_of(d->name), text_of(d->vendor), text_of(d->model), text_of(d->type)});
    }
    return out;
}

Result<Device> Sane::open(std::string_view name) const {
    // The C call would stop at the NUL and might open another device than the one named.
    if (name.find('\0') != std::string_view::npos) {
        return tl::unexpected(Status::Invalid);
    }
    std::string z(name);
    SANE_Handle h = nullptr;
    if (auto ok = Status::from_code(lib_->open(z.c_str(), &h)); !ok) {
        return tl::unexpected(ok.error());
    }
    // The Device takes the handle before the options are read, so its destructor closes the handle
    // if building the table throws.
    Device dev(lib_, h);
    dev.read_options();
    return dev;
}

// ---- the device

Device::Device(Device&& o) noexcept
    : lib_(std::move(o.lib_)), handle_(o.handle_), active_(o.active_), options_(std::move(o.options_)) {
    // The moved-from object gives up the handle, so its destructor neither cancels nor closes what
    // the new object now owns.
    o.handle_ = nullptr;
    o.active_ = false;
}

Device& Device::operator=(Device&& o) noexcept {
    if (this != &o) {
        // The device held so far is closed first; overwriting its handle would leave it open in
        // the backend.
        close();
        lib_ = std::move(o.lib_);
        handle_ = o.handle_;
        active_ = o.active_;
        options_ = std::move(o.options_);
        o.handle_ = nullptr;
        o.active_ = false;
    }
    return *this;
}

Device::~Device() {
    close();
}

void Device::close() {
    // Makes a second close, or one on a moved-from device, do nothing.
    if (!lib_ || !handle_) {
        return;
    }
    cancel();
    lib_->close(handle_);
    handle_ = nullptr;
    options_.clear();
    // Comes last because this may be the final reference to the library, and dropping it calls
    // exit. The handle must be closed by then.
    lib_.reset();
}

// Returns the first match or null. The pointer leads into the table and is invalid once
// read_options replaces it or the device closes.
const OptionInfo* Device::option(std::string_view name) const {
    for (const auto& o : options_) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

void Device::read_options() {
    std::vector<OptionInfo> table;
    // Option 0 holds the number of options in SANE, so the table starts at 1. The first null
    // descriptor ends it.
    for (SANE_Int n = 1;; ++n) {
        const SANE_Option_Descriptor* d = lib_->get_option_descriptor(handle_, n);
        if (!d) {
            break;
        }
        OptionInfo o;
        o.name = text_of(d->name);
        o.title = text_of(d->title);
        o.index = uint32_t(n);
        o.size = d->size;
        o.cap = uint32_t(d->cap);
        const int type = raw_code(d->type);
        o.kind = kind_of(type);
        const bool fixed = type == SANE_TYPE_FIXED;
        // Constraint words are scaled only for fixed-point options. The word 14155776 means 216.0
        // there, but stays 14155776.0 on an integer option.
        auto number = [fixed](SANE_Word w) { return fixed ? from_fixed(w) : double(w); };
        switch (raw_code(d->constraint_type)) {
            case SANE_CONSTRAINT_RANGE:
                if (d->constraint.range) {
                    const SANE_Range* r = d->constraint.range;
                    o.constraint.value = Constraint::Range{number(r->min), number(r->max), number(r->quant)};
                }
                break;
            case SANE_CONSTRAINT_WORD_LIST:
                if (d->constraint.word_list) {
                    const SANE_Word* w = d->constraint.word_list;
                    Constraint::WordList list;
                    // The first word is the number of words that follow: {3, 1, 8, 16} gives 1, 8
                    // and 16.
                    for (SANE_Word i = 1; i <= w[0]; ++i) {
                        list.words.push_back(number(w[i]));
                    }
                    o.constraint.value = std::move(list);
                }
                break;
            case SANE_CONSTRAINT_STRING_LIST:
                if (d->constraint.string_list) {
                    Constraint::StringList list;
                    // The list carries no count and ends with a null pointer.
                    for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) {
                        list.strings.push_back(lossy_utf8(*s));
                    }
                    o.constraint.value = std::move(list);
                }
                break;
            default:
                break;
        }
        table.push_back(std::move(o));
    }
    // Replaced only when complete. Pointers got from option() before this are no longer valid.
    options_ = std::move(table);
}

Result<Value> Device::get(std::string_view name) const {
    const OptionInfo* o = option(name);
    if (!o || (o->cap & kCapInactive)) {
        return tl::unexpected(Status::Unsupported);
    }
    // At least four bytes, even for an option of size 0, because decode reads a whole word.
    std::vector<uint8_t> buf(size_t(std::max<int32_t>(o->size, 4)), 0);
    if (auto ok = Status::from_code(
            lib_->control_option(handle_, SANE_Int(o->index), SANE_ACTION_GET_VALUE, buf.data(), nullptr));
        !ok) {
        return tl::unexpected(ok.error());
    }
    // Tested after the call, so an error from the backend comes before the refusal for an option
    // that has no value.
    if (o->kind == OptionKind::Button || o->kind == OptionKind::Group) {
        return tl::unexpected(Status::Unsupported);
    }
    return decode(o->kind, buf);
}

// Checks the option, turns the value into bytes of the option's kind, hands them to the backend
// and returns what was set. A value of an unfitting type is refused without a call; the option's
// constraint is left to the backend.
Result<Value> Device::set(std::string_view name, Value value) {
    const OptionInfo* found = option(name);
    if (!found) {
        return tl::unexpected(Status::Unsupported);
    }
    const OptionInfo o = *found;  // a reload below replaces the table
    // One comparison tests both bits: the option must be settable by software and must not be
    // inactive.
    if ((o.cap & (kCapSoftSelect | kCapInactive)) != kCapSoftSelect) {
        return tl::unexpected(Status::Unsupported);
    }
    // The zero fill ends a text with its NUL and clears the further words of an option that holds
    // several.
    std::vector<uint8_t> buf(size_t(std::max<int32_t>(o.size, 4)), 0);
    auto put = [&](SANE_Word w) { std::memcpy(buf.data(), &w, sizeof w); };

    std::optional<SANE_Word> word;
    const Value::Text* text = nullptr;
    // A name declared in one of these conditions stays in scope in the branches after it, which is
    // why i and f are tested again below.
    if (auto* b = value.as<Value::Bool>(); b && o.kind == OptionKind::Bool) {
        word = b->value ? SANE_TRUE : SANE_FALSE;
    } else if (auto* i = value.as<Value::Int>(); i && o.kind == OptionKind::Int) {
        word = i->value;
    } else if (i && o.kind == OptionKind::Fixed) {
        // 300 becomes 19660800. 40000 would be 2621440000, past the largest word, and ends at
        // 2147483647.
        word = saturate(double(i->value) * 65536.0);
    } else if (auto* f = value.as<Value::Fixed>(); f && o.kind == OptionKind::Int) {
        word = nearest(f->value);  // NaN: none, refused below
        if (!word) {
            return tl::unexpected(Status::Invalid);
        }
    } else if (f && o.kind == OptionKind::Fixed) {
        word = to_fixed(f->value);
        if (!word) {
            return tl::unexpected(Status::Invalid);
        }
    } else if (auto* t = value.as<Value::Text>(); t && o.kind == OptionKind::String) {
        // Room for the terminating NUL; a NUL inside would make the backend see a shorter text
        // than the one we report as set.
        if (t->value.size() + 1 > buf.size() || t->value.find('\0') != std::string::npos) {
            return tl::unexpected(Status::Invalid);
        }
        std::memcpy(buf.data(), t->value.data(), t->value.size());
        text = t;
    } else {
        return tl::unexpected(Status::Invalid);
    }
    if (word) {
        put(*word);
    }

    SANE_Int info = 0;
    if (auto ok = Status::from_code(
            lib_->control_option(handle_, SANE_Int(o.index), SANE_ACTION_SET_VALUE, buf.data(), &info));
        !ok) {
        return tl::unexpected(ok.error());
    }
    // The backend says that this change altered other options, for instance which are active. The
    // table is read again before returning, so the next lookup sees the new state.
    if (info & SANE_INFO_RELOAD_OPTIONS) {
        read_options();
    }
    // A text is returned as it was asked for. Other kinds are decoded from the buffer, where the
    // backend may have left an adjusted value.
    if (text) {
        return Value(Value::Text{text->value});
    }
    return decode(o.kind, buf);
}

Result<void> Device::start() {
    if (auto ok = Status::from_code(lib_->start(handle_)); !ok) {
        return tl::unexpected(ok.error());
    }
    // Set only on success. A failed start leaves the flag as it was, so a scan begun earlier can
    // still be cancelled.
    active_ = true;
    return {};
}

Result<Parameters> Device::parameters() const {
    SANE_Parameters p;
    // Fields that the backend leaves unwritten read as zero instead of stray memory.
    std::memset(&p, 0, sizeof p);
    if (auto ok = Status::from_code(lib_->get_parameters(handle_, &p)); !ok) {
        return tl::unexpected(ok.error());
    }
    return Parameters{int32_t(p.format), p.last_frame, p.bytes_per_line, p.pixels_per_line, p.lines, p.depth};
}

Result<size_t> Device::read(std::span<uint8_t> buffer) {
    // SANE takes the length as a signed 32-bit number, so a larger buffer is offered only in part.
    const size_t cap = std::min<size_t>(buffer.size(), size_t(std::numeric_limits<SANE_Int>::max()));
    SANE_Int len = 0;
    if (auto ok = Status::from_code(lib_->read(handle_, buffer.data(), SANE_Int(cap), &len)); !ok) {
        return tl::unexpected(ok.error());
    }
    // Zero bytes with a good status means no data at the moment, not the end of the frame, which
    // comes as the error Eof.
    if (len <= 0) {
        return size_t(0);
    }
    // More than we offered breaks the SANE contract; the backend may have written past the
    // buffer already, so nothing it placed there can be trusted.
    if (size_t(len) > cap) {
        return tl::unexpected(Status::Io);
    }
    return size_t(len);
}

void Device::cancel() {
    // Passes on at most one cancel for a started scan. Reaching Eof does not clear the flag, so a
    // finished scan still needs this call.
    if (active_) {
        lib_->cancel(handle_);
        active_ = false;
    }
}

}  // namespace vyr_sane
