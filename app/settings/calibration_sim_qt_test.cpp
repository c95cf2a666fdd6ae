// Calibrating from the settings page on the simulated scanner (the driver folder target/sim, as
// VYR_SCAN_SANE names it): the sheet is read at 300 dpi on both sides in colour whatever the
// profile says, every request ends with an answer, and the next scan runs on the profile again.
#include <fmt/format.h>
#include <QCoreApplication>

#include "main/setup.hpp"
#include "settings/settings_fixture.hpp"
#include "vyr_sane_sim/sim.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_testing/small_pages.hpp"

namespace vyr_scan::testing_settings {
namespace {

namespace fs = std::filesystem;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;

// What the scanner was set to for each scan run: resolution, source and mode, from the journal.
std::vector<std::string> runs(const std::vector<std::string>& journal) {
    std::vector<std::string> out;
    std::string resolution, source, mode;
    bool set = false;
    auto value = [](const std::string& line, std::string_view key) { return line.substr(key.size()); };
    for (const auto& line : journal) {
        if (line.rfind("set resolution ", 0) == 0) {
            resolution = value(line, "set resolution ");
            set = true;
        } else if (line.rfind("set source ", 0) == 0) {
            source = value(line, "set source ");
        } else if (line.rfind("set mode ", 0) == 0) {
            mode = value(line, "set mode ");
        } else if (line.rfind("start", 0) == 0 && set) {
            out.push_back(resolution + " " + source + " " + mode);
            set = false;
        }
    }
    return out;
}

class SettingsCalibrationSim : public SettingsFixture {
  protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        setup = driver_paths(std::nullopt, vyr_sane_sim::dir().string());
        ASSERT_TRUE(use_driver_config(setup));
        auto sim = vyr_sane_sim::Control::attach(setup.library);
        ASSERT_TRUE(sim) << sim.error();
        control = *sim;
        // A 600 dpi front-only colour profile is the active one.
        Config c = Config::load();
        for (auto& p : c.profiles)
            if (p.id == c.current) {
                p.dpi = 600;
                p.sides = vyr_scan_core::profile::Sides::Front;
                p.color = vyr_scan_core::profile::ColorMode::Color;
                p.auto_send = false;
            }
        ASSERT_TRUE(c.save());
    }
    AppEnv env() override {
        auto e = SettingsFixture::env();
        e.setup = setup;
        e.start_station = fakes::real_station();
        return e;
    }
    bool ready() const { return app->scanner.state.kind == Kind::Ready; }
    void command(const std::string& text) {
        auto ok = control.command(text);
        ASSERT_TRUE(ok) << text << ": " << ok.error();
    }
    // A sheet on the scanner's black background: plain white paper, or a page of text.
    std::string sheet(bool white, uint32_t seed) {
        auto plan =
            vyr_testing::small_page(white ? vyr_testing::Content::Blank : vyr_testing::Content::Text, seed);
        if (white) {
            plan.paper = 240;
            plan.column_shading = 0.02;
        }
        const std::string path =
            vyr_testing::write_page(home.path() / fmt::format("sheet-{}.pnm", seed), plan);
        return "sheet front=" + path + (white ? " back=" + path : "");
    }

    st::ScannerSetup setup;
    vyr_sane_sim::Control control;
};

TEST_F(SettingsCalibrationSim, EveryRequestIsAnsweredAndTheNextScanRunsOnTheProfile) {
    struct Row {
        const char* what;
        std::string feeder;  // what is loaded before Calibrate; empty: nothing
        bool ok;
        std::string note;  // the start of the result line
    };
    auto& a = make();
    ASSERT_TRUE(fakes::run_until([&] { return ready(); }));
    const std::vector<Row> rows{
        {"a white sheet", sheet(true, 3), true, "Calibrated both sides."},
        {"an empty feeder", "", false, "No paper in the feeder. Load one plain white sheet and try again."},
        {"a jam", sheet(true, 5) + " fault=jam", false, "The paper jammed"},
    };
    uint32_t seed = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        a.open_settings();
        command("clear-journal");
        if (!r.feeder.empty()) command(r.feeder);
        a.start_calibration();
        ASSERT_TRUE(a.calibrating);
        ASSERT_TRUE(fakes::run_until([&] { return !a.calibrating; })) << "no Calibrated answer";
        ASSERT_TRUE(a.calibration_note);
        EXPECT_EQ(a.calibration_note->ok, r.ok) << a.calibration_note->text;
        EXPECT_EQ(a.calibration_note->text.rfind(r.note, 0), 0u) << a.calibration_note->text;
        EXPECT_EQ(a.batch, std::nullopt) << "a calibration makes no batch";
        EXPECT_EQ(vyr_scan_core::calibration::load(a.data()).count("SIM0001"), 1u)
            << "kept under the serial; a failed one leaves the earlier";

        a.on_done_click();
        ASSERT_TRUE(fakes::run_until([&] { return ready(); }));
        command(sheet(false, seed++));
        a.trigger(Action::StartScan);
        ASSERT_TRUE(
            fakes::run_until([&] { return a.batch && !a.batch->pages.empty() && ready() && !a.reading; }));
        EXPECT_EQ(runs(control.journal()),
                  (std::vector<std::string>{"300 ADF Duplex Color", "600 ADF Front Color"}));
        EXPECT_EQ(a.batch->pages.size(), 1u) << "the front only";
        a.batch.reset();
    }
}

}  // namespace
}  // namespace vyr_scan::testing_settings
