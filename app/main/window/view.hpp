#pragma once
// What the main window shows, as plain values made from the entity: the QML only binds to these.
// No Qt Quick here, so the rules of every screen can be checked without a window.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/job.hpp"
#include "vyr_scan_core/records/batch.hpp"

namespace vyr_scan {

class ScanApp;

namespace view {

struct ProfileRow {
    std::string id;
    std::string name;
    std::string detail;  // "Front only · Gray · 300 dpi · saves itself"
    bool selected = false;
    bool operator==(const ProfileRow&) const = default;
};

// The line under the title, by the update offer's state; nothing shows when `shown` is false.
struct UpdateLine {
    bool shown = false;
    std::string text;  // the line's sentence; empty beside the install button
    bool danger = false;
    std::string install;  // "Update to 26.1118.0", or empty without an offer
    bool install_enabled = false;
    std::string dismiss;  // "Hide", "Not now" or empty
    std::string waiting;  // under an offer the application cannot take yet
    std::string page;     // "Download it" opens it; empty: no such button
    bool operator==(const UpdateLine&) const = default;
};

struct Side {
    std::string version;  // "v26.1117.1"
    UpdateLine update;
    bool busy = false;
    std::string scanner_name;
    std::string status_title;
    uint32_t dot = 0;
    std::string hint;
    std::optional<std::string> serial;
    bool ready = false;
    bool scanning = false;
    bool paper = false;  // the drawn sheet shows
    bool scan_enabled = false;
    bool auto_save = false;
    std::string auto_save_text;
    std::string history_label;
    bool operator==(const Side&) const = default;
};

struct Thumb {
    uint32_t id = 0;
    std::string view;  // preview file
    std::string caption;
    std::string badge;  // "Blank", "Left out" or empty
    bool selected = false;
    bool removed = false;
    uint32_t height = 0;
    bool operator==(const Thumb&) const = default;
};

struct Card {
    std::string id;
    std::string view;  // first kept page's preview, or empty
    std::string time;
    std::string status;
    bool saved = false;
    bool operator==(const Card&) const = default;
};

struct Scan {
    bool viewer = false;  // else the empty state
    std::string summary;
    std::string then_line;  // empty without destinations
    // stage
    bool page = false;
    int selected_row = -1;   // the strip keeps it in view
    std::string image;       // a file path
    bool image_raw = false;  // the as-scanned PAM, through the image provider
    bool removed = false;
    bool working = false;
    std::string stage_text;
    // tools
    bool before = false;
    std::string before_label;
    bool turn_enabled = false;
    std::string remove_label;
    std::string notes;
    // reading placeholder
    bool reading = false;
    double fraction = 0;
    std::string reading_text;
    std::string reading_more;  // pages read before it and still cleaned up
    // footer
    std::string count;
    std::string profile_name;
    int job = 0;  // 0 idle, 1 busy, 2 saved, 3 failed
    std::string job_text;
    std::string pdf;
    bool save_enabled = false;
    bool save_busy = false;
    bool more_enabled = false;
    bool operator==(const Scan&) const = default;
};

struct Frame {
    int screen = 0;
    bool dark = false;
    std::array<uint32_t, 12> colours{};
    std::optional<std::string> notice;
    bool white_sheet = false;
    bool scanner_app = false;
    bool show_before = false;
    bool operator==(const Frame&) const = default;
};

// The strip and the cards with what they were made from. A render given the last one takes them
// over while their sources are as they were, so that a Progress at page 500 does not make 500
// thumbnails again; `reused` says it did.
struct Lists {
    std::shared_ptr<const std::vector<Thumb>> thumbs = std::make_shared<std::vector<Thumb>>();
    int selected_row = -1;
    std::shared_ptr<const std::vector<Card>> cards = std::make_shared<std::vector<Card>>();
    bool reused = false;
    std::filesystem::path dir;
    std::vector<vyr_scan_core::batch::PageRec> pages;
    std::optional<uint32_t> selected;
    std::vector<vyr_scan_core::batch::Batch> history;
};

struct View {
    Frame frame;
    Side side;
    Scan scan;
    std::vector<ProfileRow> profiles;
    // shared with the last render while their sources are unchanged (see Lists)
    std::shared_ptr<const std::vector<Thumb>> thumbs;
    std::shared_ptr<const std::vector<Card>> cards;
    std::vector<std::string> chips;
    std::vector<OutcomeLine> outcomes;
};

// `unconfigured`: why this build cannot look for releases; a failed check that says only that is a
// plain fact, not drawn as an error.
UpdateLine update_line(const UpdateState& state, bool busy, std::string_view unconfigured = {});

// "Both sides · Auto colour · 300 dpi · saves itself" for a profile.
std::string profile_detail(bool both_sides, int colour_mode, uint32_t dpi, bool auto_send);
// "Dec 04, 09:05": English month names whatever the locale.
std::string card_time(int64_t created);
// 128 × h / max(w, 1), never above 220.
uint32_t thumb_height(uint32_t width, uint32_t height);

View render(const ScanApp& app, Lists* lists = nullptr);

}  // namespace view
}  // namespace vyr_scan
