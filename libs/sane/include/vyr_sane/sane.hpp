#pragma once
// Our own binding to one SANE backend library, opened at run time.
// One thread owns a Sane and its devices and makes every call; nothing here locks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "vyr_sane/utf8.hpp"

namespace vyr_sane {

// The outcome of a failed SANE call: SANE codes 1 to 11, or any other non-zero code.
class Status {
  public:
    enum class Kind : uint8_t {
        Unsupported,
        Cancelled,
        Busy,
        Invalid,
        Eof,
        Jammed,
        NoDocs,
        CoverOpen,
        Io,
        NoMem,
        AccessDenied,
        Other,
    };

    // Success for 0, else the status.
    static tl::expected<void, Status> from_code(int32_t code);

    static const Status Unsupported;
    static const Status Cancelled;
    static const Status Busy;
    static const Status Invalid;
    static const Status Eof;
    static const Status Jammed;
    static const Status NoDocs;
    static const Status CoverOpen;
    static const Status Io;
    static const Status NoMem;
    static const Status AccessDenied;

    constexpr int32_t code() const { return code_; }
    constexpr Kind kind() const { return code_ >= 1 && code_ <= 11 ? Kind(code_ - 1) : Kind::Other; }
    // The user text: "paper jammed", "scanner error 12".
    std::string text() const;
    // The log form: "Jammed", "Other(12)".
    std::string debug() const;

    constexpr bool operator==(const Status&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Status& s);

  private:
    constexpr explicit Status(int32_t code) : code_(code) {}
    int32_t code_;
};

inline constexpr Status Status::Unsupported{1};
inline constexpr Status Status::Cancelled{2};
inline constexpr Status Status::Busy{3};
inline constexpr Status Status::Invalid{4};
inline constexpr Status Status::Eof{5};
inline constexpr Status Status::Jammed{6};
inline constexpr Status Status::NoDocs{7};
inline constexpr Status Status::CoverOpen{8};
inline constexpr Status Status::Io{9};
inline constexpr Status Status::NoMem{10};
inline constexpr Status Status::AccessDenied{11};

template <class T>
using Result = tl::expected<T, Status>;

// Why Sane::load failed: the loader's own message, or what sane_init returned.
struct LoadError {
    struct Library {
        std::string message;
        bool operator==(const Library&) const = default;
    };
    std::variant<Library, Status> cause;

    const Library* library() const { return std::get_if<Library>(&cause); }
    std::optional<Status> status() const;
    // The loader's message, or the status's user text.
    std::string text() const;
};

// One entry of the device list.
struct DeviceInfo {
    std::string name;  // what Sane::open takes
    std::string vendor;
    std::string model;
    std::string kind;  // the SANE device type text
    bool operator==(const DeviceInfo&) const = default;
};

// SANE value types; every other code (groups, unknown codes) is kept as Group.
enum class OptionKind : uint8_t { Bool = 0, Int = 1, Fixed = 2, String = 3, Button = 4, Group = 5 };

inline constexpr uint32_t kCapSoftSelect = 1;
inline constexpr uint32_t kCapInactive = 32;

// Numbers of a FIXED option hold their real values; those of any other option the integers.
struct Constraint {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Range {
        double min = 0;
        double max = 0;
        double quant = 0;
        bool operator==(const Range&) const = default;
    };
    struct WordList {
        std::vector<double> words;
        bool operator==(const WordList&) const = default;
    };
    struct StringList {
        std::vector<std::string> strings;
        bool operator==(const StringList&) const = default;
    };
    std::variant<None, Range, WordList, StringList> value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Constraint&) const = default;
};

struct OptionInfo {
    std::string name;
    std::string title;
    uint32_t index = 0;  // the option number, 1 and up
    int32_t size = 0;    // value size in bytes
    uint32_t cap = 0;
    OptionKind kind = OptionKind::Group;
    Constraint constraint;
};

// An option value; fixed-point words travel as their real values.
struct Value {
    struct Bool {
        bool value = false;
        bool operator==(const Bool&) const = default;
    };
    struct Int {
        int32_t value = 0;
        bool operator==(const Int&) const = default;
    };
    struct Fixed {
        double value = 0;
        bool operator==(const Fixed&) const = default;
    };
    struct Text {
        std::string value;
        bool operator==(const Text&) const = default;
    };
    std::variant<Bool, Int, Fixed, Text> value;

    Value(Bool v) : value(v) {}
    Value(Int v) : value(v) {}
    Value(Fixed v) : value(v) {}
    Value(Text v) : value(std::move(v)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Value&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Value& v);
};

// The frame parameters as sane_get_parameters fills them.
struct Parameters {
    int32_t format = 0;  // 0 gray, 1 RGB, other SANE frame codes unchanged
    int32_t last_frame = 0;
    int32_t bytes_per_line = 0;
    int32_t pixels_per_line = 0;
    int32_t lines = 0;  // -1 when the backend cannot tell in advance
    int32_t depth = 0;
    bool operator==(const Parameters&) const = default;
};

// SANE fixed-point words: 16 fraction bits. Writing rounds halves away from zero and
// saturates; a value that is not a number has no word.
double from_fixed(int32_t word);
std::optional<int32_t> to_fixed(double value);

struct Library;  // the opened library and its entry points, shared with the open devices

class Device;

// The opened backend library. Dropping it calls sane_exit once the last of its devices is
// gone too. The library itself stays mapped until the process ends (RTLD_NODELETE): the
// fujitsu backend can leave a libusb thread running behind sane_exit.
class Sane {
  public:
    // Sets SANE_CONFIG_DIR to the configuration folder when one is given (process-wide:
    // call before other threads read the environment), opens the library, finds the
    // eleven entry points and calls sane_init.
    static tl::expected<Sane, LoadError> load(const std::filesystem::path& library,
                                              const std::optional<std::filesystem::path>& config_dir);

    // The backend's local devices, in its order.
    Result<std::vector<DeviceInfo>> devices() const;
    // Opens a device by its SANE name and reads its option table.
    Result<Device> open(std::string_view name) const;

  private:
    explicit Sane(std::shared_ptr<Library> lib) : lib_(std::move(lib)) {}
    std::shared_ptr<Library> lib_;
};

// One open scanner. Dropping it cancels a scan it still marks active, then closes it.
class Device {
  public:
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    // The option table, in option-number order.
    const std::vector<OptionInfo>& options() const { return options_; }
    // The first option of that name, if any.
    const OptionInfo* option(std::string_view name) const;
    bool active() const { return active_; }

    Result<Value> get(std::string_view name) const;
    // The value now in effect: numbers as the backend left them, texts as given.
    Result<Value> set(std::string_view name, Value value);
    Result<void> start();
    Result<Parameters> parameters() const;
    // Bytes placed at the start of the buffer (0: no data yet); Eof ends a frame.
    Result<size_t> read(std::span<uint8_t> buffer);
    void cancel();
    // Reads the whole option table again.
    void read_options();

  private:
    friend class Sane;
    Device(std::shared_ptr<Library> lib, void* handle) : lib_(std::move(lib)), handle_(handle) {}
    void close();

    std::shared_ptr<Library> lib_;
    void* handle_ = nullptr;
    bool active_ = false;
    std::vector<OptionInfo> options_;
};

}  // namespace vyr_sane
