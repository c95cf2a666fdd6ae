/*
 * Delivers a batch's PDF to DEVONthink by building AppleScript text and running it through a
 * DevonthinkScripts. deliver_to_devonthink looks in the batch's past outcomes for an item to
 * replace; with one it runs the update script, otherwise it imports, falling back to a copy in the
 * Inbox folder when the script fails. The link between deliveries is the record kept in Sent:
 * either an item's uuid or a prefixed file name. Listing groups and finding the installed
 * application stand apart from that path.
 */
#include "platform/devonthink.hpp"

#include <system_error>
#include <vyr_scan_core/records/utf8.hpp>

#include <fmt/format.h>

#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan {

using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;

namespace {

// Written into outcomes and compared again on the next delivery; with another value, earlier
// outcomes would no longer match and the PDF would be imported a second time.
constexpr std::string_view kTo = "devonthink";

// Prints one line per group, its label, a tab and its uuid, which split_group_line takes apart.
// For a database called Work the first line is its Inbox, followed by the groups directly under
// its root, leaving out the trash and the tags.
constexpr std::string_view kGroupListScript =
    "tell application id \"DNtp\"\n"
    "set out to \"\"\n"
    "repeat with d in databases\n"
    "set dn to name of d\n"
    "set out to out & dn & \" \u203A Inbox\" & (character id 9) & (uuid of incoming group of d) & linefeed\n"
    "repeat with g in (children of root of d)\n"
    "if type of g is group and (uuid of g) is not (uuid of trash group of d) and (uuid of g) is not "
    "(uuid of tags group of d) then set out to out & dn & \" \u203A \" & (name of g) & (character id 9) & "
    "(uuid of g) & linefeed\n"
    "end repeat\n"
    "end repeat\n"
    "return out\n"
    "end tell";

std::string file_name_text(const std::filesystem::path& p) {
    return platform::path_text(p.filename());
}

// What an earlier delivery of this batch left in DEVONthink, and how the update finds it.
struct Earlier {
    std::string uuid;       // may be empty: then only the file name is looked up
    std::string file_name;  // a name this batch's PDF went to DEVONthink under
};

// None when the earlier outcome says nothing this batch can safely look up: a name search for a
// name this batch never used could find, and delete, another batch's item.
std::optional<Earlier> earlier_item(const Sent& last, const std::filesystem::path& pdf) {
    if (!last.record || last.record->empty()) return std::nullopt;
    const std::string& r = *last.record;
    // The prefix tells the two forms of record apart. What follows it is a file name and leaves
    // the uuid empty; a record without it is taken as a uuid, with the present PDF's name as the
    // second way to find the item.
    if (r.starts_with(kFileRecordPrefix)) {
        std::string name = r.substr(kFileRecordPrefix.size());
        if (name.empty()) return std::nullopt;
        return Earlier{"", std::move(name)};
    }
    return Earlier{r, file_name_text(pdf)};
}

// Writes the form that earlier_item reads back. An empty name gives no record, since a lookup by
// it could not point to this batch's item.
std::optional<std::string> file_record(std::string_view name) {
    if (name.empty()) return std::nullopt;
    return fmt::format("{}{}", kFileRecordPrefix, name);
}

// Turns the script's one-line answer into an outcome. A failure here is reported and not followed
// by an import, which could leave a second copy beside the old item.
Sent update(const Earlier& earlier, const std::filesystem::path& pdf, DevonthinkScripts& scripts) {
    auto answer = scripts.run(update_script(earlier.uuid, earlier.file_name, pdf));
    if (!answer)
        return Sent::failed(kTo, fmt::format("DEVONthink did not take the new version: {}", answer.error()));
    // "gone" and "many" carry no tab, so they are compared before tab_answer, which would take
    // them for unexpected answers.
    if (*answer == "gone") {
        // Nothing new was made; keep the name so the next save looks for the same item.
        Sent s = Sent::delivered(kTo, "Not updated in DEVONthink: it was deleted there");
        s.record = file_record(earlier.file_name);
        return s;
    }
    if (*answer == "many")
        return Sent::failed(kTo, "Not updated in DEVONthink: it has more than one copy of this scan");
    auto uuid = tab_answer(*answer);
    if (!uuid) return Sent::failed(kTo, fmt::format("DEVONthink gave an unexpected answer: {}", *answer));
    Sent s = Sent::delivered(kTo, "Updated in DEVONthink");
    s.record = std::move(uuid);
    return s;
}

// The folder without a version number is tried first. A missing home, a missing folder or an error
// while looking all come out as no Inbox.
std::optional<std::filesystem::path> inbox_folder(const std::optional<std::filesystem::path>& home) {
    if (!home) return std::nullopt;
    const auto support = *home / "Library" / "Application Support";
    for (const char* sub : {"DEVONthink/Inbox", "DEVONthink 3/Inbox"}) {
        std::error_code ec;
        auto dir = support / sub;
        if (std::filesystem::is_directory(dir, ec)) return dir;
    }
    return std::nullopt;
}

// DEVONthink imports what lies in its Inbox folder as soon as it sees it: the copy is written
// under a hidden part name and put in place whole. A file of the same name may still wait there
// from another scan, so the copy takes a name of its own, never over one that turned up after
// `unique` looked, nor through a link.
tl::expected<std::string, std::error_code> copy_to_inbox(const std::filesystem::path& inbox,
                                                         const std::filesystem::path& pdf) {
    namespace files = vyr_scan_core::files;
    // Just the exact ending is taken off: "scan.pdf" gives "scan", while "scan.PDF" keeps its
    // whole name.
    std::string name = pdf.extension() == ".pdf" ? pdf.stem().native() : pdf.filename().native();
    auto bytes = files::read_whole(pdf, files::kNoLimit);
    if (!bytes) return tl::unexpected(bytes.error().code);
    auto put = files::put_shared(vyr_scan_core::export_::unique(inbox, name), *bytes, {}, files::Place::New,
                                 [&](uint64_t) { return vyr_scan_core::export_::unique(inbox, name); });
    if (!put) return tl::unexpected(put.error().code);
    // The name comes from the path really written, which may differ from the PDF's own; a later
    // update searches for this one.
    return file_name_text(*put);
}

Sent import(const std::optional<std::string>& group, const std::filesystem::path& pdf,
            DevonthinkScripts& scripts, const std::optional<std::filesystem::path>& home) {
    auto answer = scripts.run(import_script(pdf, import_target(group)));
    if (answer) {
        Sent s = Sent::delivered(kTo, "Added to DEVONthink");
        s.record = tab_answer(*answer);
        // Without a uuid in the answer the item can still be found later by the file name it was
        // imported under.
        if (!s.record) s.record = file_record(file_name_text(pdf));
        return s;
    }
    // Any failed run leads here, whether osascript could not start or DEVONthink refused. If the
    // copy fails as well, the error shown is the script's, not the copy's.
    if (auto inbox = inbox_folder(home)) {
        if (auto name = copy_to_inbox(*inbox, pdf)) {
            Sent s = Sent::delivered(kTo, "Put in DEVONthink's Inbox folder");
            s.record = file_record(*name);
            return s;
        }
    }
    return Sent::failed(kTo, fmt::format("DEVONthink did not take it: {}", answer.error()));
}

}  // namespace

// Makes text fit between AppleScript's double quotes: a"b\c becomes a\"b\\c. Characters are looked
// at one by one in the source, so a backslash added here is not escaped again. Both special
// characters are ASCII and do not occur inside a longer UTF-8 sequence.
std::string applescript_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns an AppleScript expression, not a string literal, so the uuid is escaped here already. No
// group, or an empty one, means the incoming group.
std::string import_target(const std::optional<std::string>& group) {
    if (group && !group->empty())
        return fmt::format("(get record with uuid \"{}\")", applescript_escape(*group));
    return "incoming group";
}

// The path is escaped here but the target goes in as it stands, so it must come ready from
// import_target.
std::string import_script(const std::filesystem::path& pdf, std::string_view target) {
    return fmt::format(
        "tell application id \"DNtp\"\n"
        "set r to import \"{}\" to {}\n"
        "return \"added\" & (character id 9) & (uuid of r)\n"
        "end tell",
        applescript_escape(platform::path_text(pdf)), target);
}

// Looks by uuid first; an unknown uuid leaves old unset and leads to the file name search through
// the open databases, where trashed items do not count. An item found by uuid but lying in the
// trash ends as "gone" without a search. The new PDF is imported beside the old item and takes
// over its name, tags, comment and label before the old one is deleted, so an error on the way
// stops the script with the old item still there. The words returned must match those update()
// compares.
std::string update_script(std::string_view uuid, std::string_view file_name,
                          const std::filesystem::path& pdf) {
    // "{{}}" is AppleScript's empty list, not an argument.
    return fmt::format(
        "on trashed(r)\n"
        "tell application id \"DNtp\" to return (uuid of parent 1 of r) is (uuid of trash group of database "
        "of r)\n"
        "end trashed\n"
        "tell application id \"DNtp\"\n"
        "set old to missing value\n"
        "set u to \"{}\"\n"
        "if u is not \"\" then\n"
        "try\n"
        "set old to get record with uuid u\n"
        "end try\n"
        "end if\n"
        "if old is not missing value then\n"
        "if my trashed(old) then return \"gone\"\n"
        "else\n"
        "set found to {{}}\n"
        "repeat with db in databases\n"
        "set rs to lookup records with file \"{}\" in db\n"
        "repeat with i from 1 to count of rs\n"
        "set r to item i of rs\n"
        "if not my trashed(r) then set end of found to r\n"
        "end repeat\n"
        "end repeat\n"
        "if (count of found) is 0 then return \"gone\"\n"
        "if (count of found) > 1 then return \"many\"\n"
        "set old to item 1 of found\n"
        "end if\n"
        "set r to import \"{}\" to (parent 1 of old)\n"
        "set name of r to name of old\n"
        "set tags of r to tags of old\n"
        "set comment of r to comment of old\n"
        "set label of r to label of old\n"
        "delete record old\n"
        "return \"updated\" & (character id 9) & (uuid of r)\n"
        "end tell",
        applescript_escape(uuid), applescript_escape(file_name),
        applescript_escape(platform::path_text(pdf)));
}

std::string_view group_list_script() {
    return kGroupListScript;
}

// The whole script travels as one argument after -e, with no shell quoting to do. Trimming drops
// the line end osascript prints, which the comparison with "gone" and "many" relies on.
tl::expected<std::string, std::string> OsascriptDevonthink::run(std::string_view script) {
    auto done = runner_.run(programs_.osascript, {"-e", std::string(script)});
    if (!done) return tl::unexpected(done.error().text());
    if (!done->status.success())
        return tl::unexpected(std::string(platform::trim(vyr_scan_core::lossy_utf8(done->err))));
    return std::string(platform::trim(vyr_scan_core::lossy_utf8(done->out)));
}

// "added", a tab and "AB12" give "AB12"; an answer without a tab, or with nothing after it, gives
// none, so callers never record an empty uuid.
std::optional<std::string> tab_answer(std::string_view answer) {
    auto tab = answer.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto rest = platform::trim(answer.substr(tab + 1));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Splits at the first tab. Unlike tab_answer it keeps an empty half.
std::optional<std::pair<std::string, std::string>> split_group_line(std::string_view line) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(platform::trim(line.substr(0, tab))),
                     std::string(platform::trim(line.substr(tab + 1)))};
}

// One instance for the whole process, made on the first call.
std::shared_ptr<DevonthinkScripts> system_devonthink() {
    static const auto scripts = std::make_shared<OsascriptDevonthink>();
    return scripts;
}

tl::expected<GroupList, std::string> list_devonthink_groups(DevonthinkScripts& scripts) {
    auto text = scripts.run(kGroupListScript);
    if (!text) return tl::unexpected(std::move(text.error()));
    GroupList groups;
    std::string_view out = *text;
    while (!out.empty()) {
        auto nl = out.find('\n');
        // Without a newline ahead, nl is npos and substr takes all that is left, so a last line
        // whose line end was trimmed is still read. Lines without a tab are passed over.
        auto line = out.substr(0, nl);
        if (auto pair = split_group_line(line)) groups.push_back(std::move(*pair));
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    return groups;
}

bool devonthink_installed(const std::filesystem::path& applications) {
    for (const char* app : {"DEVONthink.app", "DEVONthink 3.app", "Setapp/DEVONthink.app"}) {
        std::error_code ec;
        // A path that cannot be examined counts as not installed instead of throwing.
        if (std::filesystem::exists(applications / app, ec)) return true;
    }
    return false;
}

Sent deliver_to_devonthink(const vyr_scan_core::profile::Destination::Devonthink& dest,
                           const std::filesystem::path& pdf, const Batch& batch, DevonthinkScripts& scripts,
                           const std::optional<std::filesystem::path>& home) {
    // Newest first, passing over other destinations and failed attempts: after a delivery that
    // recorded a uuid and then a failed update, the uuid is still the one used.
    for (auto it = batch.sent.rbegin(); it != batch.sent.rend(); ++it) {
        if (it->to != kTo || !it->ok) continue;
        if (auto earlier = earlier_item(*it, pdf)) return update(*earlier, pdf, scripts);
        // The latest good delivery decides alone. If its record is of no use the PDF is imported
        // anew; older outcomes may name an item that has since been replaced.
        break;
    }
    return import(dest.group, pdf, scripts, home);
}

}  // namespace vyr_scan
