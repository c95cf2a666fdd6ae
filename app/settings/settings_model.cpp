/*
 * Stands between the window and ScanApp for the settings page. Each ScanApp::changed signal leads
 * to refresh, which builds one QVariantMap from page_view and the page's input texts and announces
 * it only when it differs from the last. In the other direction, clicks and edits arrive as text
 * ids and become ScanApp calls. An id such as "dpi-2" carries the action in its prefix and a
 * position, number or profile id in the rest, so the ids must agree with those page_view gives
 * out. The model changes no settings itself.
 */
#include "settings/settings_model.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include <QColor>
#include <QFile>
#include <QVariantList>

#include "main/app/app.hpp"
#include "settings/choosers.hpp"
#include "settings/view.hpp"

namespace vyr_scan::settings {

namespace {

namespace core = vyr_scan_core;
using core::profile::Destination;

// Decodes as UTF-8, so bytes that are not valid UTF-8 are lost. Good for shown text, but not for
// paths.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QColor rgb(uint32_t c) {
    // The view's colours are plain RGB; the top byte makes them opaque. For example, 0x102030
    // becomes 0xff102030, where without it the alpha would be 0.
    return QColor::fromRgb(QRgb(0xff000000u | c));
}

QVariantMap line(const Line& l) {
    return {{"text", q(l.text)}, {"color", rgb(l.colour)}};
}

// A missing line still gives both keys, with empty text and an invalid colour, so bindings find
// them. The "has..." entries of the map tell whether there is a line to show.
QVariantMap line(const std::optional<Line>& l) {
    return l ? line(*l) : QVariantMap{{"text", QString()}, {"color", QColor()}};
}

QVariantList choices(const std::vector<Choice>& list) {
    QVariantList out;
    out.reserve(qsizetype(list.size()));
    for (const auto& c : list)
        out.push_back(QVariantMap{{"id", q(c.id)}, {"label", q(c.label)}, {"chosen", c.chosen}});
    return out;
}

// The folder the dialog opens at, from the path's own bytes (the shown text may have lost some).
QUrl folder_url(const core::profile::Profile& p) {
    // Starts from the default folder, which stays when the profile has no folder destination. With
    // several, the first one is used.
    std::filesystem::path folder = core::profile::default_folder();
    for (const auto& d : p.destinations)
        if (const auto* f = std::get_if<Destination::Folder>(&d.value)) {
            folder = f->path;
            break;
        }
    const std::string& bytes = folder.native();
    return QUrl::fromLocalFile(QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size()))));
}

// The keys are the names the window's bindings read, so renaming one here means renaming it there.
// The five input texts come straight from the page; the other values come from the view.
QVariantMap map_of(const PageView& v, const SettingsPage& page) {
    return {
        {"open", v.open},
        {"nameInput", q(page.name_input)},
        {"patternInput", q(page.pattern_input)},
        {"addressInput", q(page.address_input)},
        {"sourceInput", q(page.source_input)},
        {"keyInput", q(page.key_input)},
        {"calibrationStatus", line(v.calibration_status)},
        {"calibrationInstruction", line(v.calibration_instruction)},
        {"calibrateLabel", q(v.calibrate_label)},
        {"calibrateEnabled", v.calibrate_enabled},
        {"calibrateBusy", v.calibrate_busy},
        {"showRemove", v.show_remove},
        {"hasCalibrationResult", v.calibration_result.has_value()},
        {"calibrationResult", line(v.calibration_result)},
        {"profiles", choices(v.profiles)},
        {"deleteEnabled", v.delete_enabled},
        {"sides", choices(v.sides)},
        {"color", choices(v.color)},
        {"dpi", choices(v.dpi)},
        {"quality", choices(v.quality)},
        {"straighten", v.straighten},
        {"upright", v.upright},
        {"whiten", v.whiten},
        {"ocr", v.ocr},
        {"dropBlank", v.drop_blank},
        {"blank", choices(v.blank)},
        {"autoSend", v.auto_send},
        {"example", q(v.example)},
        {"folder", q(v.folder)},
        {"folderUrl", v.open ? folder_url(v.profile) : QUrl()},
        {"openOn", v.open_state != PageView::Open::None},
        {"openLabel", q(v.open_label)},
        {"devonthinkOn", v.devonthink != PageView::Devonthink::None},
        {"devonthinkHint", q(v.devonthink_hint)},
        {"hasGroupLine", v.group_line.has_value()},
        {"groupLine", line(v.group_line)},
        {"groups", choices(v.groups)},
        {"intake", v.intake},
        {"intakeStatus", line(v.intake_status)},
        {"keyHint", q(v.key_hint)},
        {"connectLabel", q(v.connect_label)},
        {"connectBusy", v.connect_busy},
        {"showConnect", v.show_connect},
        {"showDisconnect", v.show_disconnect},
        {"hasIntakeNote", v.intake_note.has_value()},
        {"intakeNote", line(v.intake_note)},
        {"keep", choices(v.keep)},
        {"apps", choices(v.apps)},
    };
}

// The number after `prefix` in `id`, if `id` is `prefix` and a number.
std::optional<uint32_t> number_after(std::string_view id, std::string_view prefix) {
    // substr stops at the end of a short id, so an id shorter than the prefix compares unequal and
    // does not throw.
    if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
    id.remove_prefix(prefix.size());
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // The whole rest must be digits that fit 32 bits: "dpi-2" gives 2, while "dpi-", "dpi-2x" and
    // "dpi-99999999999" give nothing.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
    return n;
}

// The stored values behind the positions of the page's lists (their labels are the view's).
constexpr std::array<uint32_t, 5> kDpis{150, 200, 300, 400, 600};
// Looked up by position, so "quality-1" means 85. The order has to stay in step with the view's
// labels.
constexpr std::array<uint8_t, 3> kQualities{70, 85, 95};
constexpr std::array<uint8_t, 3> kBlanks{30, 50, 80};

template <class T, size_t N>
std::optional<T> at(const std::array<T, N>& values, std::optional<uint32_t> i) {
    // A position past the end gives nothing: "dpi-2" is 300 and "dpi-5" is ignored.
    if (!i || *i >= N) return std::nullopt;
    return values[*i];
}

// Names the setter behind a switch. An unknown id gives a null setter, which switchClicked tests
// before it calls set_profile_flag.
Setter<bool> flag_setter(std::string_view id) {
    if (id == "f-straight") return set_straighten;
    if (id == "f-upright") return set_upright;
    if (id == "f-white") return set_whiten;
    if (id == "f-ocr") return set_ocr;
    if (id == "f-blank") return set_drop_blank;
    if (id == "f-auto") return set_auto_send;
    return nullptr;
}

}  // namespace

SettingsModel::SettingsModel(ScanApp& app, QObject* parent) : QObject(parent), app_(&app) {
    connect(&app, &ScanApp::changed, this, &SettingsModel::refresh);
    // Fills the map at once, since the bindings may read it before the app's first changed signal.
    refresh();
}

void SettingsModel::refresh() {
    if (!app_) return;
    // A closed page keeps its last values, so that the page's bindings read them until the window
    // drops the page; an open one is worked out anew on every redraw.
    QVariantMap next = page_;
    if (app_->settings_page)
        next = map_of(page_view(*app_), *app_->settings_page);
    else
        next.insert("open", false);
    // The app signals changed for many reasons. Comparing first spares the bindings a new
    // evaluation when nothing on this page differs.
    if (next == page_) return;
    // Stored before the signal, because whoever handles pageChanged reads page_ and must find the
    // new values.
    page_ = std::move(next);
    emit pageChanged();
}

void SettingsModel::doneClicked() {
    if (app_) app_->on_done_click();
}

void SettingsModel::choiceClicked(const QString& text) {
    if (!app_) return;
    const std::string id = text.toStdString();
    ScanApp& a = *app_;
    // The range is tested before the cast, so no number outside the enum gets through. An id such
    // as "sides-2" matches none of the later prefixes either and does nothing.
    if (auto n = number_after(id, "sides-"); n && *n < 2) return a.choose_sides(set_sides, Sides(*n));
    if (auto n = number_after(id, "color-"); n && *n < 4) return a.choose_color(set_color, ColorMode(*n));
    if (auto v = at(kDpis, number_after(id, "dpi-"))) return a.choose_dpi(set_dpi, *v);
    if (auto v = at(kQualities, number_after(id, "quality-"))) return a.choose_level(set_quality, *v);
    if (auto v = at(kBlanks, number_after(id, "blank-"))) return a.choose_level(set_blank_sensitivity, *v);
    // Here the number is the count of days itself and not a position in a list: "keep-30" asks for
    // 30 days.
    if (auto days = number_after(id, "keep-")) return a.on_keep_click(*days);
    // The rest is taken whole, as profile ids contain dashes themselves: "edit-scan-2" edits
    // "scan-2".
    if (id.rfind("edit-", 0) == 0) return a.edit_profile(id.substr(5));
    if (id == "dt-global") return a.use_global_inbox();
    if (auto n = number_after(id, "dt-"); n && a.settings_page) {
        // The groups may have been replaced, or failed to load, since the button was drawn, so
        // both the state and the position are tested. The second half of the pair is the group's
        // uuid, the first its label.
        const auto* listed = std::get_if<DevonthinkGroups::Listed>(&a.settings_page->groups.value);
        if (listed && *n < listed->groups.size()) a.choose_devonthink_group(listed->groups[*n].second);
        return;
    }
    if (id == "apps-cancel") return a.cancel_open_app();
    if (auto n = number_after(id, "apps-")) return a.pick_open_app(*n);
}

void SettingsModel::switchClicked(const QString& text, bool on) {
    if (!app_) return;
    const std::string id = text.toStdString();
    if (id == "d-open") return app_->toggle_open_destination(on);
    if (id == "d-intake") return app_->toggle_intake(on);
    if (id == "d-dt") {
        app_->toggle_devonthink(on);
        // The groups are looked up only when the destination is switched on, after the profile has
        // been changed.
        if (on && app_) app_->load_devonthink_groups();
        return;
    }
    if (Setter<bool> setter = flag_setter(id)) app_->set_profile_flag(setter, on);
}

void SettingsModel::textEdited(const QString& field, const QString& text) {
    if (!app_) return;
    std::string t = text.toStdString();
    // The text is moved at most once, since the field equals no more than one of these names.
    if (field == QLatin1String("name")) app_->on_name_input(std::move(t));
    if (field == QLatin1String("pattern")) app_->on_pattern_input(std::move(t));
    if (field == QLatin1String("address")) app_->on_address_input(std::move(t));
    if (field == QLatin1String("source")) app_->on_source_input(std::move(t));
    if (field == QLatin1String("key")) app_->on_key_input(std::move(t));
    // The three intake fields change no setting: the page's copy of their texts is current.
    refresh();
}

void SettingsModel::addProfileClicked() {
    if (app_) app_->add_profile();
}

void SettingsModel::deleteProfileClicked() {
    if (app_) app_->delete_profile();
}

void SettingsModel::calibrateClicked() {
    if (app_) app_->start_calibration();
}

void SettingsModel::forgetCalibrationClicked() {
    if (app_) app_->forget_calibration();
}

void SettingsModel::chooseAppClicked() {
    if (app_) app_->choose_open_app();
}

void SettingsModel::folderChosen(const QUrl& folder) {
    // A folder that is not on the local file system has no path to store, so the choice is dropped
    // and the old folder stays.
    if (app_ && folder.isLocalFile()) app_->on_folder_chosen(folder_path(folder));
}

void SettingsModel::connectClicked() {
    if (app_) app_->connect_intake();
}

void SettingsModel::disconnectClicked() {
    if (app_) app_->disconnect_intake();
}

}  // namespace vyr_scan::settings
