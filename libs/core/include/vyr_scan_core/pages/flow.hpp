#pragma once
// Pages through their two steps side by side: prepared (decoded, cleaned) on some threads, then
// finished (upright guess, files) on others, ended one at a time in the order they were added.
// What the caller sees, keeps and stops on is what the steps one page at a time would give: a page
// that does not end well stops the flow, and the pages begun after it are undone as if never
// begun. The station's pages thread and the command line's batch both run their pages through it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vyr_scan_core::flow {

// Threads that run the jobs given to them in the order given, each job on the next free thread;
// where no thread can be made, each job runs at once on the caller's. `first` runs on each thread
// before its first job (a thread that lives for all the jobs keeps what it starts there). Jobs
// not begun when it goes are dropped.
class Lanes {
  public:
    explicit Lanes(unsigned threads, std::function<void()> first = nullptr);
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    void post(std::function<void()> job);
    size_t threads() const { return threads_.size(); }

  private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

struct Limits {
    unsigned prepare_lanes = 0;  // 0: each page is prepared on the thread that adds it
    unsigned finish_lanes = 1;   // 0: finished on the thread that hands it over
    // Pages handed to their finish and not yet ended, and the bytes they hold (steps' `finishing`);
    // a page larger than the bytes goes through alone.
    size_t finishing_pages = 1;
    size_t finishing_bytes = std::numeric_limits<size_t>::max();
    // How many pages are begun and not yet handed to their finish, beside a page of the decoded
    // size told last (one until a size is told); empty: one.
    std::function<size_t(size_t)> preparing_beside;
    // Runs on each finish lane before its first page.
    std::function<void()> first_finish;
};

template <class Item, class Page>
struct Steps {
    // On a prepare lane. `tell` may be given the page's decoded size as soon as it is known.
    std::function<Page(size_t index, Item item, const std::function<void(size_t)>& tell)> prepare;
    // The bytes the prepared page holds while it waits for and goes through its finish; none: it
    // has no finish (its preparation failed) and ends as it is.
    std::function<std::optional<size_t>(const Page&)> finishing;
    // On a finish lane.
    std::function<void(Page&)> finish;
    // In the order the pages were added, one at a time, on whichever thread ended the page before:
    // false stops the flow at this page.
    std::function<bool(size_t index, Page&)> end;
    // Each page begun after the one the flow stopped at, in order, once its steps have ended and
    // its page is gone. Empty: nothing to undo.
    std::function<void(size_t index)> undo;
};

template <class Item, class Page>
class Flow {
  public:
    Flow(Limits limits, Steps<Item, Page> steps)
        : limits_(std::move(limits)),
          steps_(std::move(steps)),
          prepare_lanes_(limits_.prepare_lanes),
          finish_lanes_(limits_.finish_lanes, limits_.first_finish) {}
    // Ends or undoes what it holds first.
    ~Flow() {
        try {
            drain();
        } catch (...) {
        }
    }
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    // Begins the next page once there is room for it. False, the item dropped, once the flow has
    // stopped.
    bool add(Item item) {
        std::unique_lock g(mu_);
        changed_.wait(g, [&] { return stop_ || preparing_ < preparing_limit(); });
        if (stop_) return false;
        const size_t i = next_++;
        Slot& slot = slots_[i];
        slot.item.emplace(std::move(item));
        ++preparing_;
        ++running_;
        g.unlock();
        prepare_lanes_.post([this, i] { prepare(i); });
        return true;
    }

    // Waits until every page added has ended; after a stop, also until the pages begun after it
    // are gone, then undoes them. The page it stopped at, if it did. A step's exception stops the
    // flow at its page and comes out here.
    std::optional<size_t> drain() {
        std::unique_lock g(mu_);
        changed_.wait(
            g, [&] { return running_ == 0 && posting_ == 0 && !ending_ && (stop_ || slots_.empty()); });
        if (stop_ && !slots_.empty()) {
            std::vector<std::optional<Page>> gone;
            std::vector<size_t> undone;
            for (auto& [i, slot] : slots_) {
                gone.push_back(std::move(slot.page));
                undone.push_back(i);
            }
            slots_.clear();
            g.unlock();
            gone.clear();
            if (steps_.undo)
                for (size_t i : undone) steps_.undo(i);
            g.lock();
        }
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return stop_;
    }

    bool stopped() const {
        std::lock_guard g(mu_);
        return stop_.has_value();
    }

  private:
    enum class State { preparing, prepared, finishing, finished };
    struct Slot {
        State state = State::preparing;
        std::optional<Item> item;
        std::optional<Page> page;
        std::exception_ptr error;
        std::optional<size_t> bytes;  // none: no finish
    };

    size_t preparing_limit() const {
        if (!told_ || !limits_.preparing_beside) return 1;
        return std::max<size_t>(limits_.preparing_beside(*told_), 1);
    }

    void prepare(size_t i) {
        std::unique_lock g(mu_);
        Slot& slot = slots_.at(i);
        Item item = std::move(*slot.item);
        slot.item.reset();
        // A page the flow will undo is not prepared.
        const bool go = !stop_;
        g.unlock();
        auto tell = [this](size_t bytes) {
            std::lock_guard t(mu_);
            told_ = bytes;
            changed_.notify_all();
        };
        std::optional<Page> page;
        std::optional<size_t> bytes;
        std::exception_ptr error;
        if (go) {
            try {
                page.emplace(steps_.prepare(i, std::move(item), tell));
                bytes = steps_.finishing(*page);
            } catch (...) {
                error = std::current_exception();
                bytes.reset();
            }
        }
        g.lock();
        if (!told_) told_ = 0;
        if (page) slot.page.emplace(std::move(*page));
        slot.bytes = bytes;
        slot.error = error;
        slot.state = State::prepared;
        --running_;
        pump(g);
    }

    void finish(size_t i) {
        std::unique_lock g(mu_);
        Slot& slot = slots_.at(i);
        const bool go = !stop_;
        g.unlock();
        std::exception_ptr error;
        if (go) {
            try {
                steps_.finish(*slot.page);
            } catch (...) {
                error = std::current_exception();
            }
        }
        g.lock();
        slot.error = error;
        slot.state = State::finished;
        --running_;
        pump(g);
    }

    // Hands prepared pages to their finish, in order, while there is room, and ends finished ones
    // in order; with `g` held, which it lets go around each step it runs.
    void pump(std::unique_lock<std::mutex>& g) {
        for (;;) {
            if (stop_) break;
            auto next = slots_.find(ended_);
            if (!ending_ && next != slots_.end() && next->second.state == State::finished) {
                end(g, next);
                continue;
            }
            auto handed = slots_.find(handed_);
            if (handed == slots_.end() || handed->second.state != State::prepared) break;
            Slot& slot = handed->second;
            if (!slot.bytes) {
                slot.state = State::finished;
                --preparing_;
                ++handed_;
                continue;
            }
            const bool room = finishing_ == 0 || (finishing_ < limits_.finishing_pages &&
                                                  finishing_bytes_ + *slot.bytes <= limits_.finishing_bytes);
            if (!room) break;
            slot.state = State::finishing;
            ++finishing_;
            finishing_bytes_ += *slot.bytes;
            --preparing_;
            ++running_;
            const size_t i = handed_++;
            changed_.notify_all();
            // Counted until it is back: the drain must not end the flow while it is still posting.
            ++posting_;
            g.unlock();
            finish_lanes_.post([this, i] { finish(i); });
            g.lock();
            --posting_;
        }
        changed_.notify_all();
    }

    void end(std::unique_lock<std::mutex>& g, typename std::map<size_t, Slot>::iterator at) {
        const size_t i = at->first;
        std::optional<Page> page = std::move(at->second.page);
        std::exception_ptr error = at->second.error;
        const std::optional<size_t> bytes = at->second.bytes;
        slots_.erase(at);
        ending_ = true;
        g.unlock();
        bool ok = false;
        if (!error) {
            try {
                ok = steps_.end(i, *page);
            } catch (...) {
                error = std::current_exception();
            }
        }
        page.reset();
        g.lock();
        ending_ = false;
        if (bytes) {
            --finishing_;
            finishing_bytes_ -= *bytes;
        }
        if (ok) {
            ++ended_;
        } else {
            stop_ = i;
            error_ = error;
        }
        changed_.notify_all();
    }

    const Limits limits_;
    const Steps<Item, Page> steps_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::map<size_t, Slot> slots_;                // every page begun and not yet ended
    size_t next_ = 0;                             // the index of the next page added
    size_t handed_ = 0;                           // of the next page to be handed to its finish
    size_t ended_ = 0;                            // of the next page to end
    size_t preparing_ = 0;                        // begun and not yet handed on
    size_t finishing_ = 0, finishing_bytes_ = 0;  // handed on and not yet ended
    size_t running_ = 0;                          // steps posted and not yet run
    size_t posting_ = 0;                          // threads posting a step
    bool ending_ = false;
    std::optional<size_t> told_;
    std::optional<size_t> stop_;
    std::exception_ptr error_;
    // Last: they go first, once nothing of theirs runs.
    Lanes prepare_lanes_;
    Lanes finish_lanes_;
};

}  // namespace vyr_scan_core::flow
