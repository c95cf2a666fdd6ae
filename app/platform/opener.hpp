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

// What the desktop opens files and addresses with.
class Opener {
  public:
    virtual ~Opener() = default;
    // Opens a path or an address with its default application and waits for the opener.
    virtual tl::expected<Exit, StartError> open(std::string_view target) = 0;
    // Opens the file with the application, or with the default one when none is given.
    virtual tl::expected<Exit, StartError> open_with(const std::optional<std::filesystem::path>& app,
                                                     const std::filesystem::path& file) = 0;
    // Shows the file selected in the file manager; every failure is ignored.
    virtual void reveal(const std::filesystem::path& file) = 0;
};

// GIO and the file manager's D-Bus service:
// - open: `gio open`;
// - open_with: none → open; a ".desktop" file → `gio launch`; anything else is started as a
//   program, detached, with the file as its argument, and counts as a success once it started;
// - reveal: FileManager1 ShowItems, else the file's folder is opened.
class DesktopOpener final : public Opener {
  public:
    explicit DesktopOpener(Programs programs = {}, Runner& runner = system_runner())
        : programs_(std::move(programs)), runner_(runner) {}
    tl::expected<Exit, StartError> open(std::string_view target) override;
    tl::expected<Exit, StartError> open_with(const std::optional<std::filesystem::path>& app,
                                             const std::filesystem::path& file) override;
    void reveal(const std::filesystem::path& file) override;

  private:
    Programs programs_;
    Runner& runner_;
};

// The one the application uses.
std::shared_ptr<Opener> system_opener();

// "file://" and the absolute path, every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const std::filesystem::path& file);

}  // namespace vyr_scan::platform
