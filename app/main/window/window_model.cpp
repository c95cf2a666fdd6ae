/*
 * Turns the plain values of view::render() into what QML reads. The helpers at the top map view
 * structs to QVariantMaps whose keys are the names QML looks up. refresh() renders, compares the
 * result with the last one in view_, rebuilds the maps that differ and emits their signals, then
 * hands keyed rows to the list models. The constructor ties refresh() to the entity's changed()
 * and fills everything once. The click handlers go the other way: they call the entity and write
 * no map, so a click shows only once a later refresh() reads its effect.
 */
#include "main/window/window_model.hpp"

#include <QColor>

#include "main/app/actions.hpp"
#include "main/app/app.hpp"
#include "main/delivery/delivery.hpp"
#include "platform/vendor_apps.hpp"
#include "vyr_scan_core/records/config.hpp"

namespace vyr_scan::window {

namespace core = vyr_scan_core;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The view's colours are 0xRRGGBB, but QRgb reads the top byte as alpha, so that byte is set to
// opaque: 0x1d2a3a becomes 0xff1d2a3a.
QColor rgb(uint32_t c) {
    return QColor::fromRgb(QRgb(0xff000000u | c));
}

// kRoles[i] names f.colours[i], so the names must stand in the palette's own order. A role
// inserted in one of the two alone would give a wrong name to every colour after it.
QVariantMap colors_of(const view::Frame& f) {
    static constexpr std::array<const char*, 12> kRoles{"background", "panel", "surface", "border",
                                                        "text",       "muted", "accent",  "accentSoft",
                                                        "ok",         "warn",  "danger",  "backdrop"};
    QVariantMap m;
    for (size_t i = 0; i < kRoles.size(); ++i) m.insert(kRoles[i], rgb(f.colours[i]));
    // The two backs are mixed here because the twelve colours hold no entry for them; in the light
    // look the sheet's back borrows the soft accent.
    m.insert("noticeBack", rgb(f.dark ? 0x3a2c12 : 0xfff4e0));
    m.insert("sheetBack", rgb(f.dark ? 0x1d2a3a : f.colours[size_t(Role::accent_soft)]));
    return m;
}

// An absent notice and an empty one both give an empty "notice" string; "hasNotice" is what tells
// them apart.
QVariantMap frame_of(const view::Frame& f) {
    return {{"screen", f.screen},
            {"dark", f.dark},
            {"notice", f.notice ? q(*f.notice) : QString()},
            {"hasNotice", f.notice.has_value()},
            {"whiteSheet", f.white_sheet},
            {"scannerApp", f.scanner_app},
            {"showBefore", f.show_before}};
}

// "updatePage" is just a flag for the button. The address stays in view_, where
// updatePageClicked() picks it up. A scanner without a serial gives a null string, without the
// "Serial " prefix.
QVariantMap side_of(const view::Side& s) {
    const auto& u = s.update;
    return {{"version", q(s.version)},
            {"update", u.shown},
            {"updateText", q(u.text)},
            {"updateDanger", u.danger},
            {"updateInstall", q(u.install)},
            {"updateInstallEnabled", u.install_enabled},
            {"updateDismiss", q(u.dismiss)},
            {"updateWaiting", q(u.waiting)},
            {"updatePage", !u.page.empty()},
            {"busy", s.busy},
            {"scannerName", q(s.scanner_name)},
            {"statusTitle", q(s.status_title)},
            {"dot", rgb(s.dot)},
            {"hint", q(s.hint)},
            {"serial", s.serial ? q("Serial " + *s.serial) : QString()},
            {"ready", s.ready},
            {"scanning", s.scanning},
            {"paper", s.paper},
            {"scanEnabled", s.scan_enabled},
            {"autoSave", s.auto_save},
            {"autoSaveText", q(s.auto_save_text)},
            {"historyLabel", q(s.history_label)}};
}

// fromLocalFile keeps characters such as # as part of the path, where a URL joined by hand would
// start a fragment there. No path gives an empty source.
QString file_url(const std::string& path) {
    return path.empty() ? QString() : QUrl::fromLocalFile(q(path)).toString();
}

QString raw_url(const std::string& path) {
    return QStringLiteral("image://pam/") + QString::fromLatin1(QByteArray::fromStdString(path).toHex());
}

// An empty image path wins over image_raw, so no provider address is made for nothing. "reveal" is
// derived from job 2, the saved state.
QVariantMap scan_of(const view::Scan& s) {
    return {{"viewer", s.viewer},
            {"summary", q(s.summary)},
            {"thenLine", q(s.then_line)},
            {"page", s.page},
            {"selectedRow", s.selected_row},
            {"image", s.image.empty() ? QString() : (s.image_raw ? raw_url(s.image) : file_url(s.image))},
            {"removed", s.removed},
            {"working", s.working},
            {"stageText", q(s.stage_text)},
            {"before", s.before},
            {"beforeLabel", q(s.before_label)},
            {"turnEnabled", s.turn_enabled},
            {"removeLabel", q(s.remove_label)},
            {"notes", q(s.notes)},
            {"reading", s.reading},
            {"fraction", s.fraction},
            {"readingText", q(s.reading_text)},
            {"readingMore", q(s.reading_more)},
            {"count", q(s.count)},
            {"profileName", q(s.profile_name)},
            {"job", s.job},
            {"jobText", q(s.job_text)},
            {"reveal", s.job == 2},
            {"saveEnabled", s.save_enabled},
            {"saveBusy", s.save_busy},
            {"moreEnabled", s.more_enabled}};
}

}  // namespace

// The names given to each model are matched by place: refresh() lists a row's values in this same
// order, so a role added here needs its value at the same spot there. The closing refresh() fills
// the maps and models before QML can read them.
WindowModel::WindowModel(ScanApp& app, QObject* parent)
    : QObject(parent),
      app_(&app),
      profiles_({"profileId", "name", "detail", "selected"}),
      thumbs_({"pageId", "source", "caption", "badge", "selected", "removed", "imageHeight"}),
      cards_({"batchId", "source", "time", "status", "saved"}),
      chips_({"label"}),
      outcomes_({"ok", "text"}),
      settings_(app) {
    connect(&app, &ScanApp::changed, this, &WindowModel::refresh);
    refresh();
}

// A menu entry without an action gets an empty "action" and empty "keys". The action's name is the
// string trigger() turns back into an action.
QVariantList WindowModel::menus() const {
    QVariantList out;
    for (const auto& m : menu_bar()) {
        QVariantList items;
        for (const auto& i : m.items)
            items.push_back(
                QVariantMap{{"label", q(std::string(i.label))},
                            {"action", i.action ? q(std::string(action_name(*i.action))) : QString()},
                            {"keys", i.action ? q(std::string(menu_keys(*i.action))) : QString()}});
        out.push_back(QVariantMap{{"title", q(std::string(m.title))}, {"items", items}});
    }
    return out;
}

// Each map is stored before its signal goes out, because bindings read the property again while
// the signal runs. first_ forces all three signals once, even where the first render equals a
// default view.
void WindowModel::refresh() {
    if (!app_) return;
    // lists_ carries the strip and the cards from one call to the next; render() sets `reused` in
    // it when their sources have not changed.
    view::View v = view::render(*app_, &lists_);
    // first_ is cleared before the lists are built, so its old value is kept for the test further
    // down.
    const bool was_first = first_;
    if (first_ || !(v.frame == view_.frame)) {
        colors_ = colors_of(v.frame);
        frame_ = frame_of(v.frame);
        emit frameChanged();
    }
    if (first_ || !(v.side == view_.side)) {
        side_ = side_of(v.side);
        emit sideChanged();
    }
    if (first_ || !(v.scan == view_.scan)) {
        scan_ = scan_of(v.scan);
        emit scanChanged();
    }
    first_ = false;

    std::vector<KeyedModel::Row> rows;
    // Profiles have their position as the key, as have the chips and outcomes below; thumbnails
    // and cards use their own ids, so a row keeps its identity when others come or go.
    for (size_t i = 0; i < v.profiles.size(); ++i) {
        const auto& p = v.profiles[i];
        rows.push_back({QString::number(i), {q(p.id), q(p.name), q(p.detail), p.selected}});
    }
    profiles_.update(std::move(rows));
    // The strip and the cards as they were: nothing to do for them (a Progress, say).
    if (!lists_.reused || was_first) {
        // The vector was moved from by the update above; assigning an empty one gives it a known
        // state before it is filled again.
        rows = {};
        for (const auto& t : *v.thumbs)
            rows.push_back({QString::number(t.id),
                            {int(t.id), file_url(t.view), q(t.caption), q(t.badge), t.selected, t.removed,
                             int(t.height)}});
        thumbs_.update(std::move(rows));
        rows = {};
        for (const auto& c : *v.cards)
            rows.push_back({q(c.id), {q(c.id), file_url(c.view), q(c.time), q(c.status), c.saved}});
        cards_.update(std::move(rows));
    }
    rows = {};
    for (size_t i = 0; i < v.chips.size(); ++i) rows.push_back({QString::number(i), {q(v.chips[i])}});
    chips_.update(std::move(rows));
    rows = {};
    for (size_t i = 0; i < v.outcomes.size(); ++i)
        rows.push_back({QString::number(i), {v.outcomes[i].ok, q(v.outcomes[i].text)}});
    outcomes_.update(std::move(rows));
    // Moved last, since everything above still reads v or compares it with the old view_.
    view_ = std::move(v);
}

// A name that no action has is ignored.
void WindowModel::trigger(const QString& action) {
    if (!app_) return;
    if (auto a = action_named(action.toStdString())) app_->trigger(*a);
}

void WindowModel::scanClicked() {
    if (app_) app_->start_scan();
}

void WindowModel::beforeClicked() {
    if (app_) app_->toggle_before();
}

// The conversion to unsigned wraps at 2^32, which keeps the remainder by four: -1 becomes
// 4294967295, and that is 3 modulo 4.
void WindowModel::turnClicked(int quarterTurns) {
    if (app_) app_->turn_page(uint32_t(quarterTurns));
}

void WindowModel::redoClicked() {
    if (app_) app_->redo_page();
}

void WindowModel::removeClicked() {
    if (app_) app_->toggle_removed();
}

void WindowModel::historyClicked() {
    if (app_) app_->toggle_history();
}

void WindowModel::settingsClicked() {
    if (app_) app_->open_settings();
}

void WindowModel::moreClicked() {
    if (app_) app_->scan_more();
}

void WindowModel::saveClicked() {
    if (app_) app_->save_batch();
}

void WindowModel::revealClicked() {
    if (!app_) return;
    // Only the Saved state holds a PDF path; in any other state the click does nothing.
    if (const auto* saved = std::get_if<JobState::Saved>(&app_->job.value)) app_->reveal(saved->pdf);
}

void WindowModel::cardClicked(const QString& id) {
    if (!app_) return;
    const auto key = id.toStdString();
    const core::batch::Batch* card = nullptr;
    for (const auto& h : app_->history)
        if (h.id == key) card = &h;
    if (!card) return;
    // The card's copy is as old as the last list load: the batch being scanned or edited since
    // is newer in the entity, and any other is newer on disk.
    if (app_->batch && (app_->batch->id == card->id || app_->batch->dir == card->dir)) {
        app_->open_batch(*app_->batch);
        return;
    }
    if (auto loaded = core::batch::Batch::load(card->dir)) {
        app_->open_batch(std::move(*loaded));
        return;
    }
    // The folder could not be read, so the list's own copy opens, old as it may be.
    app_->open_batch(*card);
}

// The row counts within config.profiles; one from a list that has since become shorter fails the
// range check.
void WindowModel::profilePicked(int row) {
    if (!app_ || row < 0 || size_t(row) >= app_->config.profiles.size()) return;
    // Copied out, so the argument does not point into a config that the call may change.
    const std::string id = app_->config.profiles[size_t(row)].id;
    app_->select_profile(id);
}

void WindowModel::thumbClicked(int id) {
    if (app_) app_->select_page(uint32_t(id));
}

// Asks for the opposite of the entity's value, not of what the switch draws, so the two cannot
// drift apart.
void WindowModel::autoSaveClicked() {
    if (app_) app_->set_profile_choice(!app_->current_profile().auto_send);
}

void WindowModel::bannerClicked() {
    if (app_) app_->clear_notices();
}

void WindowModel::useSheetClicked() {
    if (app_) app_->use_white_sheet();
}

void WindowModel::skipSheetClicked() {
    if (app_) app_->skip_white_sheet();
}

void WindowModel::quitVendorClicked() {
    if (app_) app_->env().vendor_apps->quit_in_background();
}

void WindowModel::updateClicked() {
    if (app_) app_->install_update();
}

void WindowModel::updateDismissed() {
    if (app_) app_->dismiss_update();
}

void WindowModel::updatePageClicked() {
    // The page shown when the button was drawn; the opener starts detached, so nothing waits.
    const std::string page = view_.side.update.page;
    if (page.empty()) return;
    if (app_) (void)app_->env().opener->open(page);
}

void WindowModel::closeRequested() {
    if (app_) app_->close_requested();
}

}  // namespace vyr_scan::window
