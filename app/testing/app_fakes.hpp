#pragma once
// Test support for the application entity: a scheduler and an executor the test drives, the
// station as bare channels, and an appearance the test switches.
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>

#include "main/app/app_env.hpp"

namespace vyr_scan::fakes {

namespace st = vyr_scan_core::station;

// Runs what is due when the test moves the time on.
class ManualScheduler final : public Scheduler {
  public:
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        waiting_.push_back({now_ + delay, seq_++, std::move(fn)});
    }
    void advance(std::chrono::milliseconds by) {
        const auto until = now_ + by;
        for (;;) {
            auto next = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
                return std::pair(a.due, a.seq) < std::pair(b.due, b.seq);
            });
            if (next == waiting_.end() || next->due > until) break;
            now_ = next->due;
            auto fn = std::move(next->fn);
            waiting_.erase(next);
            fn();
        }
        now_ = until;
    }

  private:
    struct Item {
        std::chrono::milliseconds due;
        uint64_t seq;
        std::function<void()> fn;
    };
    std::chrono::milliseconds now_{0};
    uint64_t seq_ = 0;
    std::vector<Item> waiting_;
};

// Keeps the jobs until the test runs them, in the order it picks.
class ManualExecutor final : public Executor {
  public:
    void run(Job job) override { jobs.push_back(std::move(job)); }
    // Runs job `i` and its continuation.
    void finish(size_t i = 0) {
        auto job = std::move(jobs.at(i));
        jobs.erase(jobs.begin() + long(i));
        job()();
    }
    std::deque<Job> jobs;
};

class SwitchedAppearance final : public Appearance {
  public:
    bool dark() const override { return dark_; }
    bool stated() const override { return stated_; }
    void watch(std::function<void(bool)> changed) override { changed_ = std::move(changed); }
    void set(bool dark) {
        dark_ = dark;
        stated_ = true;
        if (changed_) changed_(dark);
    }
    // The desktop says nothing of its scheme.
    void unstate() {
        dark_ = false;
        stated_ = false;
        if (changed_) changed_(false);
    }

  private:
    bool dark_ = false;
    bool stated_ = true;
    std::function<void(bool)> changed_;
};

// The station's far ends, held by the test: what the entity sends, and a sender of events.
struct RawStation {
    std::optional<st::Receiver<st::ScannerCommand>> commands;
    std::optional<st::Receiver<st::PagesMessage>> pages;
    std::optional<st::Sender<st::StationEvent>> events;
    // What the starter was given.
    std::optional<st::ScannerSetup> setup;
    std::optional<vyr_scan_core::profile::Profile> profile;

    StationStarter starter() {
        return [this](st::ScannerSetup s, std::filesystem::path, vyr_scan_core::profile::Profile p,
                      vyr_scan_core::batch::UprightFn) {
            auto [ctx, crx] = st::channel<st::ScannerCommand>();
            auto [ptx, prx] = st::channel<st::PagesMessage>();
            auto [etx, erx] = st::channel<st::StationEvent>();
            commands.emplace(std::move(crx));
            pages.emplace(std::move(prx));
            events.emplace(std::move(etx));
            setup = s;
            profile = p;
            return st::Station{std::move(ctx), std::move(ptx), std::move(erx)};
        };
    }
    // Sends the event and lets the posted drain run.
    void send(st::StationEvent e) {
        events->send(std::move(e));
        QCoreApplication::processEvents();
    }
    template <class T>
    std::vector<T> taken(std::optional<st::Receiver<T>>& rx) {
        std::vector<T> out;
        for (;;) {
            auto got = rx->try_recv();
            if (got.index() != 0) return out;
            out.push_back(std::move(std::get<0>(got)));
        }
    }
};

// The real station on threads of its own, for tests on the simulated scanner.
inline StationStarter real_station() {
    return [](st::ScannerSetup s, std::filesystem::path d, vyr_scan_core::profile::Profile p,
              vyr_scan_core::batch::UprightFn u) {
        return st::start(std::move(s), std::move(d), std::move(p), std::move(u));
    };
}

// Runs the event loop until `done` or 60 s: the real station's threads are driven by no test.
template <class F>
bool run_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

}  // namespace vyr_scan::fakes
