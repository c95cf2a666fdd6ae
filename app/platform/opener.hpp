#pragma once
// Opening files and addresses with the desktop's applications, and showing files in the file manager.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/runner.hpp"

namespace vyr_scan::platform {

// What the desktop opens files and addresses with. No opener hands its outputs to what it
// starts: a browser that kept them would hold whoever reads them until it quits.
class Opener {
  public:
    virtual ~Opener() = default;
    // Opens a path or an address with its default application; returns once the opener has
    // started, without waiting for it, so the main thread may call it.
    virtual tl::expected<void, StartError> open(std::string_view target) = 0;
    // Opens the file with the application, or with the default one when none is given, and waits
    // for the opener's exit status. Call it from a job.
    virtual tl::expected<Exit, StartError> open_with(const std::optional<std::filesystem::path>& app,
                                                     const std::filesystem::path& file) = 0;
    // Shows the file selected in the file manager, else opens its folder; the reason as a
    // sentence when neither could be done. Waits for both (seconds at worst): call it from a job.
    virtual std::optional<std::string> reveal(const std::filesystem::path& file) = 0;
};

// GIO and the file manager's D-Bus service:
// - open: `gio open`, detached;
// - open_with: none → `gio open`; a ".desktop" file → `gio launch`; anything else is started as
//   a program, detached, with the file as its argument, and counts as a success once it started;
// - reveal: FileManager1 ShowItems, else `gio open` of the file's folder.
class DesktopOpener final : public Opener {
  public:
    explicit DesktopOpener(Programs programs = {}, Runner& runner = system_runner())
        : programs_(std::move(programs)), runner_(runner) {}
    tl::expected<void, StartError> open(std::string_view target) override;
    tl::expected<Exit, StartError> open_with(const std::optional<std::filesystem::path>& app,
                                             const std::filesystem::path& file) override;
    std::optional<std::string> reveal(const std::filesystem::path& file) override;

  private:
    Programs programs_;
    Runner& runner_;
};

// The one the application uses.
std::shared_ptr<Opener> system_opener();

// "file://" and the absolute path, every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const std::filesystem::path& file);

}  // namespace vyr_scan::platform
