/*
 * Turns the current application state into a PageView, a plain description of the settings page
 * holding texts, colours, choice lists and flags. page_view reads the scanner status, the
 * calibration records, the edited profile and the page's own state, and fills the view section by
 * section; it changes nothing in the app. Small tables pair labels with stored values, and listed
 * turns them into choices with the current value marked. Later sections rely on the profile copied
 * near the start, because the destination lookups point into that copy.
 */
#include "settings/view.hpp"

#include <fmt/format.h>

#include "main/app/app.hpp"
#include "main/app/texts.hpp"
#include "platform/devonthink.hpp"
#include "platform/runner.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/pages/calibration_gains.hpp"

namespace vyr_scan::settings {

namespace core = vyr_scan_core;
using core::profile::Destination;

namespace {

// Ids are built from the position in the table: with 300 stored, kDpis yields "dpi-0" to "dpi-4"
// and marks "dpi-2". Reordering or inserting entries therefore changes what an id refers to. A
// stored value that matches no entry, such as 240, leaves the whole list unmarked. Item here is a
// template parameter, so any type with label and value fits.
template <class T, class Item>
std::vector<Choice> listed(std::string_view list, const Item* items, size_t n, const T& stored) {
    std::vector<Choice> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({fmt::format("{}-{}", list, i), std::string(items[i].label), items[i].value == stored});
    return out;
}

template <class T>
struct Item {
    std::string_view label;
    T value;
};

constexpr Item<Sides> kSides[] = {{"Both sides", Sides::Both}, {"Front only", Sides::Front}};
constexpr Item<ColorMode> kColors[] = {{"Auto", ColorMode::Auto},
                                       {"Colour", ColorMode::Color},
                                       {"Gray", ColorMode::Gray},
                                       {"Black & white", ColorMode::Bw}};
constexpr Item<uint32_t> kDpis[] = {{"150", 150}, {"200", 200}, {"300", 300}, {"400", 400}, {"600", 600}};
constexpr Item<uint8_t> kQualities[] = {{"Smaller", 70}, {"Balanced", 85}, {"Best", 95}};
constexpr Item<uint8_t> kBlanks[] = {{"Only clearly blank", 30}, {"Normal", 50}, {"Also nearly blank", 80}};
// Unlike the tables above, these choices take their id from the value ("keep-30"), so the order of
// entries does not affect the ids.
constexpr Item<uint32_t> kKeeps[] = {{"A week", 7}, {"A month", 30}, {"Three months", 90}};

// The first destination holding a T wins and later ones of the same type are ignored; null means
// there is none. The pointer refers into p, so it is valid only while p and its destination list
// stay unchanged.
template <class T>
const T* first_of(const Profile& p) {
    for (const auto& d : p.destinations)
        if (const T* v = std::get_if<T>(&d.value)) return v;
    return nullptr;
}

}  // namespace

PageView page_view(const ScanApp& app) {
    PageView v;
    // With no settings page open, the view goes back with its default values and nothing else is
    // read.
    if (!app.settings_page) return v;
    const SettingsPage& page = *app.settings_page;
    // The role's numeric value is the palette index, so the palette has to follow the order of
    // Role.
    const auto colour = [&](Role r) { return app.palette[size_t(r)]; };
    v.open = true;
    v.profile = app.edited_profile();
    const Profile& p = v.profile;

    // SCANNER: the records are read on every draw, so a calibration stored or removed by the
    // station shows without any notice.
    const auto& status = app.scanner;
    const bool ready = status.state.kind == core::scanner::ScannerState::Kind::Ready;
    // Records are keyed by serial number, so without one there is nothing to look up. This is
    // separate from ready: a scanner with a known serial can show its calibration while it is not
    // ready.
    if (!status.serial) {
        v.calibration = PageView::Calibration::NoSerial;
        v.calibration_status = {"Connect the scanner to calibrate it.", colour(Role::text)};
    } else {
        const auto records = core::calibration::load(app.data());
        const auto found = records.find(*status.serial);
        if (found == records.end()) {
            v.calibration = PageView::Calibration::NotCalibrated;
            v.calibration_status = {"Not calibrated.", colour(Role::text)};
        } else {
            v.calibration = PageView::Calibration::Calibrated;
            v.calibration_status = {
                fmt::format("Calibrated on {}.", core::calibration::made_label(found->second)),
                colour(Role::ok)};
        }
    }
    // The first unmet condition decides the text: readiness comes before paper, so a loaded sheet
    // is not mentioned until the scanner is ready.
    v.calibration_instruction = {
        !ready ? "The scanner needs to be connected and ready."
        : !status.page_loaded
            ? "Load one clean, plain white sheet, letter or A4, with nothing on either side."
            : "Press Calibrate. The sheet is read on both sides; nothing is saved or sent.",
        colour(Role::muted)};
    const bool calibrated = v.calibration == PageView::Calibration::Calibrated;
    v.calibrate_label = calibrated ? "Calibrate again" : "Calibrate";
    v.calibrate_enabled = ready && status.page_loaded && !app.calibrating;
    v.calibrate_busy = app.calibrating;
    // Remove stays hidden during a calibration run, even when an earlier record exists.
    v.show_remove = calibrated && !app.calibrating;
    if (app.calibration_note)
        v.calibration_result =
            Line{app.calibration_note->text, colour(app.calibration_note->ok ? Role::ok : Role::danger)};

    // PROFILES
    for (const auto& q : app.config.profiles) v.profiles.push_back({"edit-" + q.id, q.name, q.id == p.id});
    // The last remaining profile cannot be deleted, so there is still one to edit.
    v.delete_enabled = app.config.profiles.size() >= 2;

    // SCANNING and CLEAN-UP
    v.sides = listed("sides", kSides, std::size(kSides), p.sides);
    v.color = listed("color", kColors, std::size(kColors), p.color);
    v.dpi = listed("dpi", kDpis, std::size(kDpis), p.dpi);
    v.quality = listed("quality", kQualities, std::size(kQualities), p.quality);
    v.straighten = p.cleanup.straighten;
    v.upright = p.cleanup.upright;
    v.whiten = p.cleanup.whiten;
    v.ocr = p.ocr;
    v.drop_blank = p.cleanup.drop_blank;
    // With blank dropping off, v.blank gets no choices, as the sensitivity would have no effect.
    if (p.cleanup.drop_blank)
        v.blank = listed("blank", kBlanks, std::size(kBlanks), p.cleanup.blank_sensitivity);

    // SAVING
    v.auto_send = p.auto_send;
    // A made-up batch lets the example go through file_name with the profile's real pattern. A
    // zero env().now means the clock is used instead, and a negative time is raised to 0.
    core::batch::Batch sample;
    sample.profile = p.id;
    sample.created = std::max<int64_t>(app.env().now ? app.env().now() : core::batch::now_seconds(), 0);
    v.example = fmt::format("For example: {}.pdf",
                            core::export_::file_name(p.name_pattern, sample, p, "ACME Corp Invoice 1042"));
    // Without a folder destination the default folder is shown, so a filled v.folder does not
    // prove that the profile saves to one.
    const auto* folder = first_of<Destination::Folder>(p);
    v.folder = platform::path_text(folder ? folder->path : core::profile::default_folder());
    const auto* open = first_of<Destination::Open>(p);
    // Three cases: no Open destination, one naming an app, and one without an app. The null test
    // must come first because the second test dereferences the pointer.
    v.open_state = !open       ? PageView::Open::None
                   : open->app ? PageView::Open::WithApp
                               : PageView::Open::Default;
    v.open_label = open && open->app ? "Open in " + app.app_name(*open->app) : "Open when saved";
    const auto* dt = first_of<Destination::Devonthink>(p);
    v.devonthink = !dt         ? PageView::Devonthink::None
                   : dt->group ? PageView::Devonthink::Group
                               : PageView::Devonthink::GlobalInbox;
    v.devonthink_hint = devonthink_installed(app.env().applications)
                            ? "Adds the PDF with its text, so DEVONthink does not need to read it again."
                            : "DEVONthink is not installed.";
    // Groups are listed only when the profile has a DEVONthink destination. While they are not
    // loaded, or after a failure, a single line takes the place of the list.
    if (dt) {
        std::visit(
            [&](const auto& g) {
                using T = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<T, DevonthinkGroups::NotLoaded>) {
                    v.group_line = Line{"Looking for DEVONthink's groups…", colour(Role::muted)};
                } else if constexpr (std::is_same_v<T, DevonthinkGroups::Failed>) {
                    v.group_line = Line{
                        fmt::format("Scans go to DEVONthink's Global Inbox. (Could not list its groups: {})",
                                    g.text),
                        colour(Role::muted)};
                } else {
                    // An unset group means the Global Inbox, so that choice is marked. A stored
                    // group missing from the loaded list leaves every choice unmarked.
                    v.groups.push_back({"dt-global", "Global Inbox", !dt->group});
                    for (size_t i = 0; i < g.groups.size(); ++i)
                        v.groups.push_back({fmt::format("dt-{}", i), g.groups[i].first,
                                            dt->group && *dt->group == g.groups[i].second});
                }
            },
            page.groups.value);
    }
    v.intake = first_of<Destination::Intake>(p) != nullptr;

    // VYR INTAKE
    const bool key_pending = !page.key_read && !page.connected && !page.checking;
    // The pending text applies only before the key has been read, with no connection and no check
    // under way. During a check on an unconnected page the status reads "Not connected." and
    // connect_busy shows the activity.
    v.intake_status = page.connected
                          ? Line{"Connected — the key is in this computer's keyring.", colour(Role::ok)}
                      : key_pending ? Line{"Checking the keyring…", colour(Role::muted)}
                                    : Line{"Not connected.", colour(Role::muted)};
    v.show_connect = !key_pending;
    v.key_hint = "An intake:ingest key from Vyr Intake. Kept in the keyring, never in a file.";
    v.connect_label = page.connected ? "Check and save" : "Connect";
    v.connect_busy = page.checking;
    v.show_disconnect = page.connected;
    if (page.note) v.intake_note = Line{page.note->text, colour(page.note->ok ? Role::ok : Role::danger)};

    // GENERAL
    for (const auto& k : kKeeps)
        v.keep.push_back(
            {fmt::format("keep-{}", k.value), std::string(k.label), k.value == app.config.keep_days});

    // Present only while an app is being picked. The ids are positions in app_choices, so they
    // hold only for that same list; Cancel comes last, even when the list is empty.
    if (page.app_choices) {
        for (size_t i = 0; i < page.app_choices->size(); ++i)
            v.apps.push_back({fmt::format("apps-{}", i), (*page.app_choices)[i].name, false});
        v.apps.push_back({"apps-cancel", "Cancel", false});
    }
    return v;
}

}  // namespace vyr_scan::settings
