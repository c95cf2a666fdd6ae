/*
 * Checks the tray menu, its click queue and the icon's pixels without a real desktop tray. Most
 * menu tests build a Tray on a host that records each show() call in a log shared with the test,
 * then trigger actions or call refresh() and compare what the menu, the log or poll() gives. The
 * icon tests read single pixels back and compare them with the mask. main() must select the
 * offscreen platform before it creates the QApplication, which the menus need. One further test
 * covers how the snapshot setting is read.
 */
#include "tray/tray.hpp"

#include <cstdlib>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QMenu>

#include "platform/snapshot.hpp"

namespace vyr_scan::tray {

// The names must stand in the order of the variant's alternatives, since index() picks them. The
// function sits outside the unnamed namespace because googletest finds it by argument-dependent
// lookup in the namespace of TrayCommand.
void PrintTo(const TrayCommand& command, std::ostream* os) {
    static const char* const names[] = {"Scan", "Open", "Quit", "Profile"};
    *os << names[command.value.index()];
    if (const auto* profile = std::get_if<TrayCommand::Profile>(&command.value)) {
        *os << " \"" << profile->id << '"';
    }
}

namespace {

using vyr_scan_core::config::Config;
using vyr_scan_core::profile::Profile;

// One show() call. The icon is a copy and stays readable after a recolour; the menu is only
// borrowed from the Tray.
struct Shown {
    QIcon icon;
    QString tooltip;
    QMenu* menu = nullptr;
};

// Keeps every show() call; a test keeps the log, the tray owns the host.
class RecordingHost final : public Host {
  public:
    // The log is shared because build() takes the host away from the test, which still has to read
    // what was recorded.
    RecordingHost(std::shared_ptr<std::vector<Shown>> log, bool available)
        : log_(std::move(log)), available_(available) {}
    bool available() override { return available_; }
    void show(const QIcon& icon, const QString& tooltip, QMenu* menu) override {
        log_->push_back({icon, tooltip, menu});
    }

  private:
    std::shared_ptr<std::vector<Shown>> log_;
    bool available_;
};

Profile profile(std::string id, std::string name) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

// Named after the look, not the shade: the light look has near-black text, the dark look
// near-white text.
const QColor kLightText{0x1d, 0x1c, 0x1a};
const QColor kDarkText{0xec, 0xeb, 0xe7};

class TrayModel : public ::testing::Test {
  protected:
    // The ids differ from the names so that a mix-up shows, and "R&D" exercises the escaping of
    // "&".
    std::vector<Profile> profiles{profile("a", "A"), profile("rd", "R&D"), profile("b", "b")};
    std::shared_ptr<std::vector<Shown>> shown = std::make_shared<std::vector<Shown>>();

    Tray make() {
        auto tray = build(std::make_unique<RecordingHost>(shown, true), profiles, kLightText);
        EXPECT_TRUE(tray);
        return std::move(*tray);
    }
    // Starts from the same profiles the menu was built with; a test then edits its own copy.
    Config settings(std::string current) const {
        Config c;
        c.profiles = profiles;
        c.current = std::move(current);
        return c;
    }
};

// What one menu entry shows.
struct Entry {
    std::string text;  // as handed to Qt; "-" for a separator
    bool enabled = true;
    std::vector<Entry> submenu;
    bool operator==(const Entry&) const = default;
};

// Recurses into submenus, so a failed comparison prints the whole menu tree.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << '"' << e.text << '"' << (e.enabled ? "" : " (off)");
    if (!e.submenu.empty()) {
        *os << " [";
        for (const auto& s : e.submenu) {
            PrintTo(s, os);
            *os << ", ";
        }
        *os << ']';
    }
}

// Flattens a menu into comparable values, in display order. Separators become "-" and count as
// enabled whatever Qt says of them; a submenu is read by recursion through its action.
std::vector<Entry> entries(const QMenu& menu) {
    std::vector<Entry> out;
    for (QAction* a : menu.actions()) {
        if (a->isSeparator()) {
            out.push_back({"-", true, {}});
        } else {
            out.push_back({a->text().toStdString(), a->isEnabled(),
                           a->menu() ? entries(*a->menu()) : std::vector<Entry>{}});
        }
    }
    return out;
}

std::vector<std::string> profile_texts(const Tray& tray) {
    std::vector<std::string> out;
    for (QAction* a : tray.profile_menu->actions()) {
        out.push_back(a->text().toStdString());
    }
    return out;
}

// Covers both hosts. The empty log shows that build() asks available() before it shows anything.
TEST_F(TrayModel, WithoutATrayHostThereIsNoStatusItem) {
    // Offscreen there is no tray, so the real host has none either.
    EXPECT_FALSE(build(system_host(), profiles, kLightText));
    EXPECT_FALSE(build(std::make_unique<RecordingHost>(shown, false), profiles, kLightText));
    EXPECT_TRUE(shown->empty());
}

TEST_F(TrayModel, BuildsTheMenuInOrderWithEscapedNames) {
    Tray tray = make();
    const std::vector<Entry> want{
        {"Starting…", false, {}},
        {"-", true, {}},
        {"Scan", false, {}},
        {"Profile", true, {{"A", true, {}}, {"R&&D", true, {}}, {"b", true, {}}}},
        {"-", true, {}},
        {"Open Vyr Scan", true, {}},
        {"Quit Vyr Scan", true, {}},
    };
    EXPECT_EQ(entries(*tray.menu), want);
    // build() shows the item exactly once, with the menu it keeps in the Tray.
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ(shown->front().tooltip, QStringLiteral("Vyr Scan"));
    EXPECT_EQ(shown->front().menu, tray.menu.get());
    EXPECT_TRUE(tray.shown_status.empty());
    EXPECT_FALSE(tray.shown_scan);
    EXPECT_TRUE(tray.shown_current.empty());
}

// The steps share one Tray and must run in this order, because each result depends on what the
// step before left in the labels. The third changes only a name, so refresh() returns early and
// "A" stays; the fourth moves the current profile from "b" to "a", so every label is rewritten and
// "Alpha" appears.
TEST_F(TrayModel, RefreshShowsStatusScanAndProfilesOnlyWhenSomethingChanged) {
    Tray tray = make();
    struct Step {
        const char* name;
        std::string title;
        bool scan;
        std::function<void(Config&)> edit;
        std::string status;
        std::vector<std::string> profiles;
    } steps[] = {
        {"ready", "Ready", true, [](Config&) {}, "Scanner: Ready", {"    A", "    R&&D", "✓ b"}},
        {"scanning", "Scanning", false, [](Config&) {}, "Scanner: Scanning", {"    A", "    R&&D", "✓ b"}},
        {"only a profile renamed: old name kept",
         "Scanning",
         false,
         [](Config& c) { c.profiles[0].name = "Alpha"; },
         "Scanner: Scanning",
         {"    A", "    R&&D", "✓ b"}},
        {"renamed and the current one changed",
         "Scanning",
         false,
         [](Config& c) {
             c.profiles[0].name = "Alpha";
             c.current = "a";
         },
         "Scanner: Scanning",
         {"✓ Alpha", "    R&&D", "    b"}},
        {"a profile deleted since build",
         "Model & Co <x>",
         false,
         [](Config& c) {
             // Index 1 is "rd": its entry stays in the menu but loses its name, leaving four
             // spaces.
             c.profiles.erase(c.profiles.begin() + 1);
             c.current = "a";
         },
         "Scanner: Model && Co <x>",
         {"✓ A", "    ", "    b"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The settings start afresh in every step, so edits do not add up; only the Tray carries
        // over. That is why the last step shows "A" again and not "Alpha".
        Config c = settings("b");
        step.edit(c);
        refresh(tray, step.title, step.scan, c);
        EXPECT_EQ(tray.status_item.action->text().toStdString(), step.status);
        EXPECT_FALSE(tray.status_item.action->isEnabled());
        EXPECT_EQ(tray.scan_item.action->isEnabled(), step.scan);
        EXPECT_EQ(profile_texts(tray), step.profiles);
        // The remembered title is the raw one: "Model & Co <x>" here, while the label above has
        // "&&".
        EXPECT_EQ(tray.shown_status, step.title);
        EXPECT_EQ(tray.shown_scan, step.scan);
        EXPECT_EQ(tray.shown_current, c.current);
    }
}

TEST_F(TrayModel, ClicksOnlyQueueAndPollDrainsThemInOrder) {
    Tray tray = make();
    // Scan is disabled after build(), and a disabled action ignores trigger(), so it has to be
    // enabled first.
    refresh(tray, "Ready", true, settings("a"));
    tray.scan_item.action->trigger();
    tray.profile_items[2].second.action->trigger();
    tray.open_item.action->trigger();
    tray.scan_item.action->trigger();
    tray.quit_item.action->trigger();
    // Neither of these two queues anything: the status item is disabled, and the submenu's own
    // action is not connected to the queue. Seven triggers thus give five commands.
    tray.status_item.action->trigger();
    tray.profile_menu->menuAction()->trigger();
    using C = TrayCommand;
    EXPECT_EQ(poll(tray),
              (std::vector<C>{{C::Scan{}}, {C::Profile{"b"}}, {C::Open{}}, {C::Scan{}}, {C::Quit{}}}));
    // The first poll() took the whole queue, so nothing is reported twice.
    EXPECT_EQ(poll(tray), std::vector<C>{});
}

TEST_F(TrayModel, ADisabledScanItemQueuesNothing) {
    Tray tray = make();
    tray.scan_item.action->trigger();
    EXPECT_EQ(poll(tray), std::vector<TrayCommand>{});
}

int opaque_count(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The comparison adds 1 for each pixel that is not fully transparent.
            n += qAlpha(image.pixel(x, y)) != 0;
        }
    }
    return n;
}

// Checks an icon without outline: size, pixel count, colours and a few edge points. The ASSERT
// macros need a void function and leave only this one, so a caller goes on after a failure.
void expect_mask(const QImage& image, const QColor& text) {
    ASSERT_EQ(image.size(), QSize(36, 36));
    // The page has 19 × 29 = 551 pixels, less 15 for the cut corner and 283 for the hollow, which
    // leaves 253. The bar has 29 × 3 = 87, of which 18 lie on the page's strokes, so it adds 69:
    // 322 in all.
    EXPECT_EQ(opaque_count(image), 322);
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 36; ++x) {
            const QRgb px = image.pixel(x, y);
            const QRgb want =
                qAlpha(px) == 0 ? qRgba(0, 0, 0, 0) : qRgba(text.red(), text.green(), text.blue(), 255);
            ASSERT_EQ(px, want) << "at " << x << "," << y;
        }
    }
    struct {
        int x, y;
        // Pairs of neighbours on either side of an edge: the bar's left end at x 4, the slanted
        // corner after x 22 in row 4, and the filled corner from x 21 in row 7.
        bool set;
    } rows[] = {{4, 17, true}, {22, 4, true}, {21, 7, true}, {3, 17, false}, {23, 4, false}, {20, 7, false}};
    for (const auto& r : rows) {
        EXPECT_EQ(qAlpha(image.pixel(r.x, r.y)) == 255, r.set) << "at " << r.x << "," << r.y;
    }
}

TEST(TrayIcon, IsThePageMaskInTheTextColour) {
    for (const QColor& text : {kLightText, kDarkText}) {
        SCOPED_TRACE(text.name().toStdString());
        // A plain QColor converts to IconColours without an outline.
        const QImage image = icon_image(text);
        EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
        expect_mask(image, text);
    }
}

// With an outline every pixel beside the mask, at a side or a corner, takes the outline colour,
// so that the glyph stands out on a light panel by its fill and on a dark one by its ring.
TEST(TrayIcon, AnOutlineRingsTheMaskForAPanelOfEitherLook) {
    const QColor ring(Qt::white);
    const QImage image = icon_image({kLightText, ring});
    const QImage bare = icon_image(kLightText);
    ASSERT_EQ(image.size(), QSize(36, 36));
    // Reads the mask from the icon without outline, so the ring is checked against pixels and not
    // against the drawing code's own neighbour test. Points outside the image count as off, which
    // lets the loops below run over the border.
    const auto on = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < 36 && y < 36 && qAlpha(bare.pixel(x, y)) == 255;
    };
    int ringed = 0;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 36; ++x) {
            bool beside = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) beside = beside || on(x + dx, y + dy);
            // `beside` is also true for a mask pixel itself, so on() decides first.
            const QColor want = on(x, y) ? kLightText : beside ? ring : QColor(0, 0, 0, 0);
            ASSERT_EQ(image.pixelColor(x, y), want) << "at " << x << "," << y;
            ringed += beside && !on(x, y);
        }
    }
    EXPECT_GT(ringed, 0);
    // The hollow's edge and the outer edge are both ringed.
    EXPECT_EQ(image.pixelColor(12, 20), ring);
    // The page's left stroke covers x 9 to 11: x 8 is just outside it and x 12 just inside the
    // hollow.
    EXPECT_EQ(image.pixelColor(8, 25), ring);
    const auto luma = [](const QColor& c) { return 0.299 * c.red() + 0.587 * c.green() + 0.114 * c.blue(); };
    // The fill's luma is about 28, so it lies about 227 below white. The ring is white, 255 above
    // black.
    EXPECT_GT(luma(QColor(Qt::white)) - luma(kLightText), 128) << "the fill on a light panel";
    EXPECT_GT(luma(ring) - luma(QColor(Qt::black)), 128) << "the ring on a dark panel";
}

// Entry 0 of the log comes from build(), entry 1 from recolour(). Both must carry the same menu
// and tooltip; only the colour differs.
TEST_F(TrayModel, TheHostGetsAMaskIconAndANewOneWhenTheColourChanges) {
    Tray tray = make();
    recolour(tray, kDarkText);
    ASSERT_EQ(shown->size(), 2u);
    const QColor colours[] = {kLightText, kDarkText};
    for (size_t i = 0; i < 2; ++i) {
        const QIcon& icon = (*shown)[i].icon;
        EXPECT_TRUE(icon.isMask());
        expect_mask(icon.pixmap(36, 36).toImage().convertToFormat(QImage::Format_RGBA8888), colours[i]);
        EXPECT_EQ((*shown)[i].menu, tray.menu.get());
        EXPECT_EQ((*shown)[i].tooltip, QStringLiteral("Vyr Scan"));
    }
}

// A null value stands for an unset variable and differs from an empty one, which switches the mode
// on. The bytes ff and fe never occur in UTF-8, so that value counts as unset.
TEST(TraySnapshot, ValidUtf8EvenEmptyMeansNoStatusItem) {
    struct {
        const char* name;
        const char* value;
        bool snapshot;
    } rows[] = {
        {"unset", nullptr, false},
        {"empty", "", true},
        {"text", "x", true},
        {"not UTF-8", "\xff\xfe", false},
        {"UTF-8", "sch\xc3\xb6n", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(platform::snapshot_mode(r.value), r.snapshot) << r.name;
    }
    // The call without an argument must agree with the variable as the shell has it, so the test
    // holds whether it is set or not.
    EXPECT_EQ(platform::snapshot_mode(), platform::snapshot_mode(std::getenv("VYR_SCAN_SNAPSHOT")));
}

}  // namespace
}  // namespace vyr_scan::tray

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no QApplication, so it is answered before one is created.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Never a real tray, whatever display the shell has: the no-host case depends on it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must follow the qputenv() above, as Qt picks its platform here, and must outlive the tests,
    // which create menus and pixmaps.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
