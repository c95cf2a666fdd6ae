#pragma once
// Opening files and addresses with the desktop's applications, and showing files in the file manager.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/runner.hpp"

namespace vyr_scan::platform {

// Opens a path or an address with its default application (`gio open`) and waits for the opener.
tl::expected<Exit, StartError> open_target(std::string_view target, const Programs& programs = {});

// Opens the file with the application: none → the default one (`gio open`); a ".desktop" file →
// `gio launch`; anything else is started as a program, detached, with the file as its argument,
// and counts as a success once it started.
tl::expected<Exit, StartError> open_with(const std::optional<std::filesystem::path>& app,
                                         const std::filesystem::path& file, const Programs& programs = {});

// Shows the file selected in the file manager (FileManager1 ShowItems), else opens its folder.
// Every failure is ignored.
void reveal(const std::filesystem::path& file, const Programs& programs = {});

// "file://" and the absolute path, every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const std::filesystem::path& file);

}  // namespace vyr_scan::platform
