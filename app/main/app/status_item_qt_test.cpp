// The status item in the entity: its clicks acted on by the tick's first duty, the menu kept
// current, the icon recoloured, and no item at all in snapshot mode.
#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>

#include "main/app/app.hpp"
#include "platform/snapshot.hpp"
#include "testing/app_fakes.hpp"
#include "tray/tray.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

namespace st = vyr_scan_core::station;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;
using E = st::StationEvent;

// Keeps the icons it was shown; the tray owns it.
class RecordingHost final : public tray::Host {
  public:
    // The list is shared because the tray takes ownership of this host, while the fixture still
    // has to read the icons afterwards.
    explicit RecordingHost(std::shared_ptr<std::vector<QImage>> icons) : icons_(std::move(icons)) {}
    bool available() override { return true; }
    // Each call appends one image, so the list's size counts how often the icon was shown. The
    // fixed 36 by 36 size and pixel format let the tests probe exact coordinates.
    void show(const QIcon& icon, const QString&, QMenu*) override {
        icons_->push_back(icon.pixmap(36, 36).toImage().convertToFormat(QImage::Format_RGBA8888));
    }

  private:
    std::shared_ptr<std::vector<QImage>> icons_;
};

class AppTray : public ::testing::Test {
  protected:
    // The environment and the settings file must be in place before a test constructs the app,
    // since the factory reads the profiles from disk.
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("VYR_SCAN_LOOK");
        // Three profiles with "a" current. The "&" in "R&D" would mark a mnemonic in a Qt action's
        // text, so the menu has to show it doubled.
        vyr_testing::write_text(
            data.path() / "config.json",
            R"({"current":"a","profiles":[{"id":"a","name":"A"},{"id":"rd","name":"R&D"},)"
            R"({"id":"b","name":"b"}]})");
    }
    // The factory start-up uses, with a recording host in place of the panel.
    StatusItemFactory factory() {
        return [this](ScanApp& app) -> std::shared_ptr<tray::Tray> {
            // Counted on entry, so a build that returns no tray would count too.
            ++built;
            // The profiles come from the saved settings and not from `app`, so a changed profile
            // list shows up here only if it was saved before the rebuild.
            auto t = tray::build(std::make_unique<RecordingHost>(icons),
                                 vyr_scan_core::config::Config::load().profiles, app.panel_icon_colours());
            return t ? std::make_shared<tray::Tray>(std::move(*t)) : nullptr;
        };
    }
    AppEnv env(StatusItemFactory make) {
        AppEnv e;
        e.scheduler = scheduler;
        e.executor = executor;
        e.start_station = raw.starter();
        e.appearance = appearance;
        // Both shell calls append to one list, which lets a test check their order as well as
        // their presence.
        e.shell.activate = [this] { shell_calls.push_back("activate"); };
        e.shell.quit = [this] { shell_calls.push_back("quit"); };
        e.make_status_item = std::move(make);
        return e;
    }
    static std::string text_of(QAction* a) { return a->text().toStdString(); }
    std::vector<std::string> profile_texts() const {
        std::vector<std::string> out;
        for (QAction* a : app->tray->profile_menu->actions()) out.push_back(text_of(a));
        return out;
    }

    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    std::shared_ptr<fakes::ManualScheduler> scheduler = std::make_shared<fakes::ManualScheduler>();
    std::shared_ptr<fakes::ManualExecutor> executor = std::make_shared<fakes::ManualExecutor>();
    std::shared_ptr<fakes::SwitchedAppearance> appearance = std::make_shared<fakes::SwitchedAppearance>();
    fakes::RawStation raw;
    std::shared_ptr<std::vector<QImage>> icons = std::make_shared<std::vector<QImage>>();
    int built = 0;
    std::vector<std::string> shell_calls;
    // Declared last so that it is destroyed first: its callbacks capture the fixture and write to
    // the members above.
    std::unique_ptr<ScanApp> app;
};

TEST_F(AppTray, ClicksAreActedOnAtTheTickThenTheMenuShowsTheState) {
    app = std::make_unique<ScanApp>(env(factory()));
    ASSERT_TRUE(app->tray);
    // The text the build gives; the "Scanner: " form appears with the first poll's refresh.
    EXPECT_EQ(text_of(app->tray->status_item.action), "Starting…");
    (void)raw.taken(raw.commands);
    app->poll_status_item();
    EXPECT_EQ(text_of(app->tray->status_item.action), "Scanner: Starting");
    EXPECT_FALSE(app->tray->scan_item.action->isEnabled());
    // The refresh marks the current profile with a tick and indents the others by four spaces to
    // keep the names aligned.
    EXPECT_EQ(profile_texts(), (std::vector<std::string>{"✓ A", "    R&&D", "    b"}));

    vyr_scan_core::scanner::ScannerStatus ready;
    ready.state.kind = Kind::Ready;
    raw.send({E::Status{ready}});
    // The status sent above reaches the menu through this poll, which also enables Scan because
    // the state is now Ready.
    app->poll_status_item();
    EXPECT_EQ(text_of(app->tray->status_item.action), "Scanner: Ready");
    ASSERT_TRUE(app->tray->scan_item.action->isEnabled());

    // Two Scan clicks, a profile, Open and Quit between two ticks: nothing happens before the tick.
    app->tray->scan_item.action->trigger();
    app->tray->scan_item.action->trigger();
    // Index 2 is "b", the third profile in the settings file, so this click changes the current
    // profile away from "a".
    app->tray->profile_items[2].second.action->trigger();
    app->tray->open_item.action->trigger();
    app->tray->quit_item.action->trigger();
    // Start-up's own commands were drained earlier, so anything found here would have come from a
    // click acted on too soon.
    EXPECT_TRUE(raw.taken(raw.commands).empty());
    EXPECT_TRUE(shell_calls.empty());
    app->poll_status_item();
    const auto commands = raw.taken(raw.commands);
    // Two scans, then the new profile's settings.
    ASSERT_GE(commands.size(), 3u);
    // Both clicks must survive as separate commands, in click order, and neither may be merged
    // with the other.
    EXPECT_TRUE(std::holds_alternative<st::ScannerCommand::Scan>(commands[0].value));
    EXPECT_TRUE(std::holds_alternative<st::ScannerCommand::Scan>(commands[1].value));
    EXPECT_FALSE(std::holds_alternative<st::ScannerCommand::Scan>(commands[2].value));
    EXPECT_EQ(app->config.current, "b");
    // Loading again from disk shows that the choice was saved and not just changed in memory.
    EXPECT_EQ(vyr_scan_core::config::Config::load().current, "b");
    EXPECT_EQ(shell_calls, (std::vector<std::string>{"activate", "quit"}));
    // The menu is refreshed after the commands have run, so the tick has already moved to "b"
    // within the same poll.
    EXPECT_EQ(profile_texts(), (std::vector<std::string>{"    A", "    R&&D", "✓ b"}));

    raw.send({E::Status{[] {
        vyr_scan_core::scanner::ScannerStatus s;
        s.state.kind = Kind::Scanning;
        return s;
    }()}});
    app->poll_status_item();
    EXPECT_FALSE(app->tray->scan_item.action->isEnabled());
}

TEST_F(AppTray, IconFollowsTheSystemLookNotTheForcedOne) {
    ::setenv("VYR_SCAN_LOOK", "dark", 1);
    // The forced dark look is set before construction, yet the first icon below must still use the
    // light palette's text.
    app = std::make_unique<ScanApp>(env(factory()));
    ASSERT_EQ(icons->size(), 1u);
    const QColor light(QRgb(0xff000000u | light_palette()[size_t(Role::text)]));
    const QColor dark(QRgb(0xff000000u | dark_palette()[size_t(Role::text)]));
    EXPECT_EQ(icons->back().pixelColor(4, 17), light);
    // No poll follows: the change of appearance by itself must show a second icon.
    appearance->set(true);
    ASSERT_EQ(icons->size(), 2u);
    EXPECT_EQ(icons->back().pixelColor(4, 17), dark);
    // Pixel (4, 17) lies on the drawn shape and (3, 17) just outside it, so with a stated scheme
    // the latter stays transparent.
    EXPECT_EQ(icons->back().pixelColor(3, 17).alpha(), 0);
    // A desktop that names no scheme: the light text, ringed so that a dark panel shows it too.
    appearance->unstate();
    ASSERT_EQ(icons->size(), 3u);
    EXPECT_EQ(icons->back().pixelColor(4, 17), light);
    // The ring takes the light palette's surface colour and is one pixel wide here: (3, 17) is
    // white and (2, 17) is clear again.
    EXPECT_EQ(icons->back().pixelColor(3, 17), QColor(Qt::white));
    EXPECT_EQ(icons->back().pixelColor(2, 17).alpha(), 0);
    ::unsetenv("VYR_SCAN_LOOK");
}

TEST_F(AppTray, SnapshotModeHasNoStatusItemEvenAfterTheProfilesChange) {
    struct Row {
        const char* name;
        std::string value;
        bool item;
    };
    // Even an empty value turns snapshot mode on. The bytes 0xff 0xfe can never occur in UTF-8,
    // and that row runs as a normal start with an item.
    for (const Row& r :
         {Row{"empty", "", false}, Row{"text", "x", false}, Row{"invalid UTF-8", "\xff\xfe", true}}) {
        SCOPED_TRACE(r.name);
        built = 0;
        app = std::make_unique<ScanApp>(
            env(unless_snapshot(factory(), platform::snapshot_mode(r.value.c_str()))));
        EXPECT_EQ(bool(app->tray), r.item);
        app->open_settings();
        app->add_profile();
        EXPECT_EQ(bool(app->tray), r.item);
        // With an item, one build belongs to start-up and one to the added profile; in snapshot
        // mode the wrapped factory must never be reached.
        EXPECT_EQ(built, r.item ? 2 : 0);
        if (r.item) {
            // The names are bare because no poll has run since the rebuild; ticks and indents come
            // with the refresh.
            EXPECT_EQ(profile_texts(), (std::vector<std::string>{"A", "R&&D", "b", "A 2"}));
        }
        // Deleting also brings the saved settings back to three profiles, which the next row
        // starts from.
        app->delete_profile();  // the one just added, which the page edits
        EXPECT_EQ(bool(app->tray), r.item);
        EXPECT_EQ(built, r.item ? 3 : 0);
        if (r.item) {
            EXPECT_EQ(profile_texts(), (std::vector<std::string>{"A", "R&&D", "b"}));
        }
        app->poll_status_item();  // without an item the tick's first duty does nothing
    }
}

}  // namespace
}  // namespace vyr_scan
