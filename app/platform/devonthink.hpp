#pragma once
// DEVONthink through AppleScript: importing a saved PDF, replacing the copy of an earlier save,
// listing the groups a profile can deliver to.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/runner.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan {

// Backslashes doubled first, then a backslash before every double quote.
std::string applescript_escape(std::string_view text);

// "(get record with uuid "…")" for a group that is set and not empty, else "incoming group".
std::string import_target(const std::optional<std::string>& group);
// The import script for the PDF's path text into the target (already AppleScript).
std::string import_script(const std::filesystem::path& pdf, std::string_view target);
// The update script: the earlier record's uuid (may be empty), the file name it is looked up by,
// and the new PDF.
std::string update_script(std::string_view uuid, std::string_view file_name,
                          const std::filesystem::path& pdf);
// Lists every database's inbox and top-level groups, one "label<TAB>uuid" line each.
std::string_view group_list_script();

// What DEVONthink's scripts run through.
class DevonthinkScripts {
  public:
    virtual ~DevonthinkScripts() = default;
    // The script's output as UTF-8, trimmed, or why it failed in a sentence.
    virtual tl::expected<std::string, std::string> run(std::string_view script) = 0;
};

// osascript, the script as one argument; a failure is its trimmed error output, or the reason it
// could not start.
class OsascriptDevonthink final : public DevonthinkScripts {
  public:
    explicit OsascriptDevonthink(platform::Programs programs = {},
                                 platform::Runner& runner = platform::system_runner())
        : programs_(std::move(programs)), runner_(runner) {}
    tl::expected<std::string, std::string> run(std::string_view script) override;

  private:
    platform::Programs programs_;
    platform::Runner& runner_;
};

// The one the application uses.
std::shared_ptr<DevonthinkScripts> system_devonthink();

// The trimmed text after the first tab, none when there is no tab or nothing after it.
std::optional<std::string> tab_answer(std::string_view answer);
// (label, uuid), each trimmed, or none for a line without a tab.
std::optional<std::pair<std::string, std::string>> split_group_line(std::string_view line);

using GroupList = std::vector<std::pair<std::string, std::string>>;
tl::expected<GroupList, std::string> list_devonthink_groups(DevonthinkScripts& scripts);

// Whether DEVONthink lies in one of its usual places under the applications folder.
bool devonthink_installed(const std::filesystem::path& applications = "/Applications");
// Why no group list can be had when devonthink_installed is false.
inline constexpr std::string_view kDevonthinkMissing = "DEVONthink is not installed";

// A delivery outcome's `record` names either DEVONthink's uuid of the item, or, with this
// prefix, the file name under which this batch handed DEVONthink its PDF when no uuid came back
// (an Inbox-folder copy, an answer without a uuid, an item found deleted).
inline constexpr std::string_view kFileRecordPrefix = "file:";

// Imports the PDF, or replaces the copy an earlier save of this batch put there. `home` is where
// DEVONthink's Inbox folders are looked for when the script cannot run.
vyr_scan_core::batch::Sent deliver_to_devonthink(const vyr_scan_core::profile::Destination::Devonthink& dest,
                                                 const std::filesystem::path& pdf,
                                                 const vyr_scan_core::batch::Batch& batch,
                                                 DevonthinkScripts& scripts,
                                                 const std::optional<std::filesystem::path>& home);

}  // namespace vyr_scan
