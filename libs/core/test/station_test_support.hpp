#pragma once
// Shared by the station's tests: the simulated scanner, generated sheets, and a station whose
// two threads run on threads the test owns.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vyr_testing/pages.hpp>
#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/pages/image_io.hpp"
#include "vyr_scan_core/station/station.hpp"

// The core's tests may be built without the simulated scanner's CMake target; its folder then
// comes from the build folder CTest names.
#ifndef VYR_SANE_SIM_DIR
#define VYR_SANE_SIM_DIR (vyr_testing::binary_dir() / "sim")
#endif
#include <vyr_sane_sim/sim.hpp>

namespace station_test {

namespace fs = std::filesystem;
namespace st = vyr_scan_core::station;
using namespace std::chrono_literals;

// Log lines without their time stamp ("2025-03-07 09:05:03.007 ").
inline std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return out;
}

inline size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// A frame as the scanner would send it, from an image file.
inline st::Frame frame_of(const fs::path& image, vyr_scan_core::batch::Side side, uint32_t dpi = 100) {
    auto img = vyr_scan_core::image_io::read_file(image);
    EXPECT_TRUE(img);
    st::Frame f;
    f.width = img->width;
    f.height = img->height;
    f.gray = img->gray();
    f.data = std::move(img->data);
    f.dpi = dpi;
    f.side = side;
    return f;
}

// Sheets made once per test and written where the simulated scanner reads them.
class Sheets {
  public:
    explicit Sheets(fs::path dir) : dir_(std::move(dir)) {}

    // A text page, a blank back, a plain white sheet: A5 at 75 dpi on the black background, small
    // enough for the sanitizer builds.
    fs::path text(uint32_t seed = 1) {
        return make("text-" + std::to_string(seed), plan(vyr_testing::Content::Text, seed));
    }
    fs::path blank(uint32_t seed = 2) {
        return make("blank-" + std::to_string(seed), plan(vyr_testing::Content::Blank, seed));
    }
    fs::path white(uint32_t seed = 3) {
        auto s = plan(vyr_testing::Content::Blank, seed);
        s.paper = 240;
        s.column_shading = 0.02;
        return make("white-" + std::to_string(seed), s);
    }
    // A sheet tinted so that its red, green and blue gains differ far more than 5 %.
    fs::path tinted() {
        auto path = white(9);
        auto img = vyr_scan_core::image_io::read_file(path);
        for (size_t i = 0; i < img->data.size(); i += 3) {
            img->data[i + 2] = uint8_t(img->data[i + 2] * 3 / 4);
        }
        auto out = dir_ / "tinted.pnm";
        (void)vyr_scan_core::image_io::write_pam(out, *img);
        return out;
    }

    static vyr_testing::PagePlan plan(vyr_testing::Content c, uint32_t seed) {
        vyr_testing::PagePlan s;
        s.sheet = vyr_testing::kA5;
        s.dpi = 75;
        s.content = c;
        s.seed = seed;
        return s;
    }

  private:
    fs::path make(const std::string& name, const vyr_testing::PagePlan& plan) {
        auto path = dir_ / (name + ".pnm");
        if (!fs::exists(path)) {
            auto page = vyr_testing::make_page(plan);
            auto ok = vyr_scan_core::image_io::write_pam(path, page.frame);
            EXPECT_TRUE(ok);
        }
        return path;
    }
    fs::path dir_;
};

inline vyr_sane_sim::Control sim() {
    auto c = vyr_sane_sim::Control::attach();
    if (!c) {
        ADD_FAILURE() << c.error();
        std::abort();
    }
    return *c;
}

inline void command(const std::string& text) {
    auto ok = sim().command(text);
    ASSERT_TRUE(ok) << text << ": " << ok.error();
}

inline std::string sheet_line(const fs::path& front, const fs::path& back, const std::string& extra = {}) {
    return "sheet front=" + front.string() + " back=" + back.string() + (extra.empty() ? "" : " " + extra);
}

// A fresh data folder and driver configuration, named in the environment before any station
// thread starts (the threads only read it).
class StationFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(conf());
        fs::create_directories(data());
        ::setenv("SANE_CONFIG_DIR", conf().c_str(), 1);
        ::setenv("VYR_SCAN_HOME", data().c_str(), 1);
        write_conf({});
    }
    void TearDown() override { ::unsetenv("VYR_SCAN_HOME"); }

    fs::path conf() const { return tmp_.path() / "sane.d"; }
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path log() const { return tmp_.path() / "scanner.log"; }
    const fs::path& tmp() const { return tmp_.path(); }

    void write_conf(const std::vector<std::string>& extra) {
        std::string text = "device ScanSnap iX1600:SIM0001\n";
        for (const auto& l : extra) {
            text += l + "\n";
        }
        vyr_testing::write_text(conf() / "sim.conf", text);
    }

    st::ScannerSetup setup() const { return {vyr_sane_sim::library(), conf(), log()}; }

    vyr_testing::TempDir tmp_;
    Sheets sheets{tmp_.path()};
};

// The two thread bodies on threads of the test, with a clock the test can move on.
class Harness {
  public:
    Harness(st::ScannerSetup setup, const vyr_scan_core::profile::Profile& profile, fs::path data,
            bool with_scanner = true, vyr_scan_core::batch::UprightFn upright = {})
        : clock(std::make_shared<st::SkipClock>()) {
        auto [ctx, crx] = st::channel<st::ScannerCommand>();
        auto [ptx, prx] = st::channel<st::PagesMessage>();
        auto [etx, erx] = st::channel<st::StationEvent>();
        commands = ctx;
        pages = ptx;
        events = std::move(erx);
        if (with_scanner) {
            ctx.send(st::ScannerCommand{st::ScannerCommand::Settings{st::ScanSettings::from(profile)}});
            scanner_ = std::thread(st::scanner_thread, std::move(crx), ptx, etx, std::move(setup), clock);
        } else {
            spare_commands_.emplace(std::move(crx));
        }
        pages_ = std::thread(st::pages_thread, std::move(prx), ctx, etx, profile, std::move(data),
                             std::move(upright), clock);
    }
    ~Harness() {
        commands->hang_up();
        pages->hang_up();
        if (scanner_.joinable()) scanner_.join();
        if (pages_.joinable()) pages_.join();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Events until one matches (included), or until the time is up.
    std::vector<st::StationEvent> until(const std::function<bool(const st::StationEvent&)>& done,
                                        std::chrono::seconds limit = 60s) {
        std::vector<st::StationEvent> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto got = events->recv_for(50ms);
            if (got.index() == 0) {
                out.push_back(std::move(std::get<0>(got)));
                if (done(out.back())) {
                    return out;
                }
            }
        }
        ADD_FAILURE() << "the awaited event did not come";
        return out;
    }
    template <class E>
    std::vector<st::StationEvent> until(std::chrono::seconds limit = 60s) {
        return until([](const st::StationEvent& e) { return std::holds_alternative<E>(e.value); }, limit);
    }
    // Events until one of type E, while the clock moves on a second every 20 ms.
    template <class E>
    std::vector<st::StationEvent> pump_until(std::chrono::seconds limit = 60s) {
        std::vector<st::StationEvent> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto got = events->recv_for(20ms);
            if (got.index() == 0) {
                out.push_back(std::move(std::get<0>(got)));
                if (std::holds_alternative<E>(out.back().value)) return out;
            } else {
                clock->advance(1s);
            }
        }
        ADD_FAILURE() << "the awaited event did not come";
        return out;
    }
    // A status event matching `want`.
    std::vector<st::StationEvent> until_status(const std::function<bool(const st::ScannerStatus&)>& want) {
        return until([&](const st::StationEvent& e) {
            auto* s = std::get_if<st::StationEvent::Status>(&e.value);
            return s && want(s->status);
        });
    }
    std::vector<st::StationEvent> until_ready() {
        return until_status(
            [](const st::ScannerStatus& s) { return s.state.kind == st::ScannerState::Kind::Ready; });
    }

    // The commands the pages thread sent, when the scanner thread is not running.
    std::vector<st::ScannerCommand> sent_commands() {
        std::vector<st::ScannerCommand> out;
        for (auto got = spare_commands_->try_recv(); got.index() == 0; got = spare_commands_->try_recv()) {
            out.push_back(std::get<0>(got));
        }
        return out;
    }

    std::shared_ptr<st::SkipClock> clock;
    std::optional<st::Sender<st::ScannerCommand>> commands;
    std::optional<st::Sender<st::PagesMessage>> pages;
    std::optional<st::Receiver<st::StationEvent>> events;

  private:
    std::thread scanner_;
    std::thread pages_;
    std::optional<st::Receiver<st::ScannerCommand>> spare_commands_;
};

template <class E>
std::vector<E> all_of(const std::vector<st::StationEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events) {
        if (auto* x = std::get_if<E>(&e.value)) {
            out.push_back(*x);
        }
    }
    return out;
}

template <class E>
size_t how_many(const std::vector<st::StationEvent>& events) {
    return all_of<E>(events).size();
}

}  // namespace station_test
