/*
 * Turns the entity's state into a View of ready texts, colours and switches, so that the window
 * has nothing to decide. render() reads the entity without changing it: the side panel and the
 * scan area are worked out afresh on each call, while thumbnails and cards are kept in a Lists
 * between calls and made again only when the pages, the folder, the selection or the history
 * differ. The View shares those lists by pointer, so a changed list is always a new vector and
 * never an edited one.
 */
#include "main/window/view.hpp"

#include <ctime>

#include <fmt/format.h>

#include "main/app/app.hpp"
#include "main/app/texts.hpp"
#include "vyr_scan_core/update/update.hpp"

namespace vyr_scan::view {

namespace core = vyr_scan_core;

namespace {

// Compared with the colour scanner_status_texts gives, to find the muted one and swap it in the
// dark look. It has to equal the value used there, or the swap does not happen.
constexpr uint32_t kLightMuted = 0x8b857c;
constexpr uint32_t kDarkMuted = 0x8f8d88;

// The separator is added only once there is some text, so an empty first part leaves no mark: ""
// and "a" give "a".
std::string joined(const std::vector<std::string>& parts, std::string_view with) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += with;
        out += p;
    }
    return out;
}

Side side_of(const ScanApp& app, const core::profile::Profile& current) {
    using Kind = core::scanner::ScannerState::Kind;
    Side s;
    s.version = fmt::format("v{}", core::update::kAppVersion);
    s.busy = app.busy();
    std::string unconfigured;
    // The sentence is looked up only when the update has failed. Without the function, or without
    // an answer from it, the text stays empty and update_line shows the failure as a real one.
    if (std::holds_alternative<UpdateState::Failed>(app.update.value) && app.env().update.unconfigured)
        unconfigured = app.env().update.unconfigured().value_or("");
    s.update = update_line(app.update, s.busy, unconfigured);
    const auto status = scanner_status_texts(app.scanner);
    s.scanner_name = app.scanner.model.value_or("ScanSnap");
    s.status_title = std::string(status.title);
    s.dot = (app.dark && status.colour == kLightMuted) ? kDarkMuted : status.colour;
    s.hint = status.hint;
    s.serial = app.scanner.serial;
    const auto kind = app.scanner.state.kind;
    s.ready = kind == Kind::Ready;
    s.scanning = kind == Kind::Scanning;
    // While scanning the paper counts as present whatever the sensor's flag says.
    s.paper = s.scanning || (s.ready && app.scanner.page_loaded);
    // The scanner is done, its last pages are not: the card says what the strip shows.
    if (!s.scanning && app.scan_under_way()) {
        s.scanning = true;
        s.status_title = "Scanning";
        s.hint = std::string(kFinishingHint);
        // The dot's colour is taken from a made-up status that is scanning, so it is the same as
        // during a real scan. The scanner's own state, and with it `ready`, is left as it is.
        core::scanner::ScannerStatus scanning;
        scanning.state.kind = Kind::Scanning;
        s.dot = scanner_status_texts(scanning).colour;
    }
    // a save that runs or waits leaves the scanner free: "Scan more" and Ctrl+Enter scan too
    s.scan_enabled = s.ready && !app.scan_under_way();
    s.auto_save = current.auto_send;
    s.auto_save_text = current.auto_send
                           ? "Each scan is saved as soon as the last page is read. Changes you make "
                             "afterwards update the same file."
                           : "Scans wait here until you press Save.";
    s.history_label = app.screen == Screen::History ? "Back to scan" : "Recent scans";
    return s;
}

void scan_of(const ScanApp& app, const core::profile::Profile& current, View& v) {
    using Kind = core::scanner::ScannerState::Kind;
    Scan& s = v.scan;
    const auto* b = app.batch ? &*app.batch : nullptr;
    const bool under_way = app.scan_under_way();
    // A batch without pages opens the viewer only while a scan is under way; otherwise the window
    // keeps its start screen.
    s.viewer = b && (!b->pages.empty() || under_way);
    s.summary = fmt::format("{} · {}", current.name,
                            profile_detail(current.sides == core::profile::Sides::Both, int(current.color),
                                           current.dpi, current.auto_send));
    std::vector<std::string> labels;
    for (const auto& d : current.destinations)
        labels.push_back(
            destination_label(d, [&app](const std::filesystem::path& p) { return app.app_name(p); }));
    if (!labels.empty()) s.then_line = "Then: " + joined(labels, ", ");
    v.chips = labels;

    const core::batch::PageRec* shown = nullptr;
    uint32_t kept = 0;
    if (b) {
        for (const auto& p : b->pages) {
            // The loop goes on after the selected page is found, because `kept` needs every page.
            // A selection that is not in this batch leaves `shown` null, just like no selection.
            if (app.selected && p.id == *app.selected) shown = &p;
            if (!p.removed) ++kept;
        }
    }
    s.page = shown != nullptr;
    s.before = app.show_before;
    s.before_label = app.show_before ? "Showing original" : "Original";
    if (shown) {
        s.image_raw = app.show_before;
        s.image = (app.show_before ? shown->raw(b->dir) : shown->view(b->dir)).string();
        s.removed = shown->removed;
        s.working = app.page_busy && *app.page_busy == shown->id;
        s.notes = joined(shown->steps, " · ");
    } else {
        s.stage_text = under_way ? "The first page is on its way…"
                                 : "Every page was left out — pick one on the left to bring it back.";
    }
    // A page that was left out can still be turned; only a missing page or one being worked on
    // bars it.
    s.turn_enabled = shown && !s.working;
    s.remove_label = shown && shown->removed ? "Put back" : "Leave out";
    const uint32_t finishing = app.finishing();
    if (app.reading) {
        s.reading = true;
        s.fraction = app.reading->fraction;
        s.reading_text = fmt::format("Reading {} · {}", app.reading->page,
                                     app.reading->side == core::batch::Side::Back ? "back" : "front");
        if (finishing) s.reading_more = fmt::format("{} more being cleaned up", finishing);
    } else if (finishing) {
        // read whole, not on the strip yet
        s.reading = true;
        s.fraction = 1;
        // The number goes on from the pages before this run: with a base of 2 and 3 stored, page 6
        // is being cleaned up. `run` is read without a check, so finishing() may be other than
        // zero only while there is a run.
        s.reading_text = fmt::format("Cleaning up {}", app.run->base + app.run->stored + 1);
        // The page named above is one of those finishing, so 3 finishing give "2 more after it".
        if (finishing > 1) s.reading_more = fmt::format("{} more after it", finishing - 1);
    }
    const uint32_t left_out = b ? uint32_t(b->pages.size()) - kept : 0;
    // Five pages with two of them left out give "3 pages · 2 left out"; a single kept page gives
    // "1 page".
    s.count = fmt::format("{} page{}{}", kept, kept == 1 ? "" : "s",
                          left_out ? fmt::format(" · {} left out", left_out) : std::string());
    s.profile_name = current.name;
    // Holds until the scanner has stopped and the run has stored its pages, so that saving cannot
    // start on a batch that is still growing.
    const bool scanning = app.scanner.state.kind == Kind::Scanning || under_way;
    // A job in any other state matches no branch and leaves the job fields at their defaults.
    std::visit(
        [&](const auto& j) {
            using J = std::decay_t<decltype(j)>;
            if constexpr (std::is_same_v<J, JobState::Busy>) {
                s.job = 1;
                s.job_text = j.text;
            } else if constexpr (std::is_same_v<J, JobState::Saved>) {
                s.job = 2;
                s.pdf = j.pdf.string();
                v.outcomes = j.outcomes;
            } else if constexpr (std::is_same_v<J, JobState::Failed>) {
                s.job = 3;
                s.job_text = j.text;
            }
        },
        app.job.value);
    s.save_busy = app.job.busy();
    s.save_enabled = kept > 0 && !scanning && !s.save_busy;
    s.more_enabled = app.scanner.state.kind == Kind::Ready && !under_way;
}

// Fills a new vector each time, because a View handed out earlier may still hold the old one.
void thumbs_of(const ScanApp& app, Lists& l) {
    auto thumbs = std::make_shared<std::vector<Thumb>>();
    l.thumbs = thumbs;
    l.selected_row = -1;
    if (!app.batch) return;
    const auto& b = *app.batch;
    uint32_t number = 0;
    for (const auto& p : b.pages) {
        Thumb t;
        t.id = p.id;
        t.view = p.view(b.dir).string();
        t.selected = app.selected && p.id == *app.selected;
        // Taken before the thumbnail is added, when the size is the row it will get.
        if (t.selected) l.selected_row = int(thumbs->size());
        t.removed = p.removed;
        if (p.removed) t.badge = p.blank ? "Blank" : "Left out";
        // Only kept pages are numbered, so front, left-out back, front reads "1 · front", "— ·
        // back", "2 · front".
        t.caption = fmt::format("{} · {}", p.removed ? std::string("—") : std::to_string(++number),
                                p.side == core::batch::Side::Back ? "back" : "front");
        t.height = thumb_height(p.width, p.height);
        thumbs->push_back(std::move(t));
    }
}

void cards_of(const ScanApp& app, Lists& l) {
    auto cards = std::make_shared<std::vector<Card>>();
    l.cards = cards;
    for (const auto& h : app.history) {
        Card c;
        c.id = h.id;
        uint32_t kept = 0;
        for (const auto& p : h.pages) {
            if (p.removed) continue;
            // The card's picture is the first page that was kept. With none kept the card has no
            // picture and counts 0 pages.
            if (!kept) c.view = p.view(h.dir).string();
            ++kept;
        }
        c.time = card_time(h.created);
        c.saved = h.pdf.has_value();
        c.status = fmt::format("{} pages · {}", kept, c.saved ? "saved" : "not saved");
        cards->push_back(std::move(c));
    }
}

// Brings the lists up to date with the entity; false when nothing had to be made again.
bool update_lists(const ScanApp& app, Lists& l) {
    static const std::vector<core::batch::PageRec> kNone;
    const auto& pages = app.batch ? app.batch->pages : kNone;
    const std::filesystem::path dir = app.batch ? app.batch->dir : std::filesystem::path();
    bool made = false;
    // The selection is part of the comparison because each thumbnail holds its own mark, and the
    // folder because the image paths are built from it. The vectors in `l` are read at once, so a
    // Lists must hold them from the start, even if empty.
    if (l.thumbs->size() != pages.size() || l.pages != pages || l.dir != dir || l.selected != app.selected) {
        thumbs_of(app, l);
        // These copies are what the next call compares with; without them the list would be made
        // again each time.
        l.pages = pages;
        l.dir = dir;
        l.selected = app.selected;
        made = true;
    }
    if (l.cards->size() != app.history.size() || l.history != app.history) {
        cards_of(app, l);
        l.history = app.history;
        made = true;
    }
    return made;
}

}  // namespace

UpdateLine update_line(const UpdateState& state, bool busy, std::string_view unconfigured) {
    using S = UpdateState;
    UpdateLine l;
    l.shown = !std::holds_alternative<S::Idle>(state.value);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, S::Checking>) {
                l.text = "Checking for updates…";
            } else if constexpr (std::is_same_v<V, S::UpToDate>) {
                l.text = "Up to date";
                l.dismiss = "Hide";
            } else if constexpr (std::is_same_v<V, S::Available>) {
                l.install = fmt::format("Update to {}", v.release.version);
                // During a scan or other work the offer stays visible but cannot be taken, and a
                // sentence says why.
                l.install_enabled = !busy;
                l.dismiss = "Not now";
                if (busy) l.waiting = "Available once this scan is done.";
            } else if constexpr (std::is_same_v<V, S::Note>) {
                l.text = v.text;
            } else if constexpr (std::is_same_v<V, S::Failed>) {
                l.text = v.text;
                // A build that cannot check for updates is no alarm, so its sentence is shown
                // without the danger colour. Any other failure, or an empty `unconfigured`, is
                // marked.
                l.danger = unconfigured.empty() || v.text != unconfigured;
                l.dismiss = "Hide";
                l.page = v.page;
            }
        },
        state.value);
    return l;
}

std::string profile_detail(bool both_sides, int colour_mode, uint32_t dpi, bool auto_send) {
    static constexpr std::array<std::string_view, 4> kColours{"Auto colour", "Colour", "Gray",
                                                              "Black & white"};
    // A mode outside the four falls back to "Auto colour". A negative one does too, since it turns
    // into a very large size_t.
    const auto colour = kColours[size_t(colour_mode) < kColours.size() ? size_t(colour_mode) : 0];
    return fmt::format("{} · {} · {} dpi{}", both_sides ? "Both sides" : "Front only", colour, dpi,
                       auto_send ? " · saves itself" : "");
}

std::string card_time(int64_t created) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::time_t(created);
    std::tm tm{};
    // A time that cannot be converted gives an empty text, and the month is checked because it is
    // used as an index below.
    if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return {};
    return fmt::format("{} {:02}, {:02}:{:02}", kMonths[size_t(tm.tm_mon)], tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

uint32_t thumb_height(uint32_t width, uint32_t height) {
    // The height for a width of 128 in the page's proportions: 640 by 880 gives 176. The product
    // is made in 64 bits so that it cannot overflow, and a width of 0 counts as 1. Very long pages
    // are cut to 220.
    const uint64_t h = uint64_t(128) * height / std::max<uint32_t>(width, 1);
    return uint32_t(std::min<uint64_t>(h, 220));
}

View render(const ScanApp& app, Lists* lists) {
    View v;
    const auto& current = app.current_profile();
    v.frame.screen = int(app.screen);
    v.frame.dark = app.dark;
    v.frame.colours = app.palette;
    // A plain notice goes before the detail, which shows only when there is no notice.
    v.frame.notice = app.notice ? app.notice : app.notice_detail;
    v.frame.white_sheet = app.white_sheet.has_value();
    v.frame.scanner_app = app.scanner_app_running;
    v.frame.show_before = app.show_before;
    v.side = side_of(app, current);
    for (const auto& p : app.config.profiles)
        v.profiles.push_back(
            {p.id, p.name,
             profile_detail(p.sides == core::profile::Sides::Both, int(p.color), p.dpi, p.auto_send),
             p.id == app.config.current});
    scan_of(app, current, v);
    // Without lists from the caller they are made for this call alone. The View's shared pointers
    // keep the vectors alive after `own` is gone.
    Lists own;
    Lists& l = lists ? *lists : own;
    l.reused = !update_lists(app, l);
    v.thumbs = l.thumbs;
    v.cards = l.cards;
    // Read after update_lists, which sets the row, and from the lists because scan_of does not
    // know it.
    v.scan.selected_row = l.selected_row;
    return v;
}

}  // namespace vyr_scan::view
