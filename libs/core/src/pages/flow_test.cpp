/*
 * Drives Flow with scripted steps and checks which pages end, in what order, and which are undone.
 * A page is prepared, finished and then ended; when one fails, the pages added after it are undone
 * instead. The steps run on several threads and write to one shared Log, which the tests read
 * after the drain. Gates and yields force the overlaps that matter, so the checks do not rest on
 * lucky timing alone.
 */
#include "vyr_scan_core/pages/flow.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vyr_scan_core::flow {
namespace {

// Opens once; a step waits on it to hold its lane where the test wants it.
class Gate {
  public:
    void open() {
        std::lock_guard g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // The flag makes the order irrelevant: a wait that comes after the open returns at once, and
    // repeated opens do no harm.
    void wait() {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What the steps saw, from every thread.
struct Log {
    std::mutex mu;
    std::vector<size_t> ended, undone;
    std::set<size_t> alive;  // pages not yet destroyed
    std::vector<std::string> faults;
    // Takes the lock itself, so it must not be called by code that already holds mu.
    void fault(std::string what) {
        std::lock_guard g(mu);
        faults.push_back(std::move(what));
    }
};

// A page that tells the log when it goes.
struct Page {
    size_t index = 0;
    size_t bytes = 0;
    bool prepared_ok = true, finished_ok = true;
    std::shared_ptr<Log> log;
    Page(size_t i, size_t b, std::shared_ptr<Log> l) : index(i), bytes(b), log(std::move(l)) {
        std::lock_guard g(log->mu);
        log->alive.insert(index);
    }
    // Leaves the source without a log, so its destructor reports nothing and a page leaves the
    // alive set just once, when its last holder goes.
    Page(Page&& o) noexcept
        : index(o.index),
          bytes(o.bytes),
          prepared_ok(o.prepared_ok),
          finished_ok(o.finished_ok),
          log(std::move(o.log)) {}
    // Assigning over a live page would lose its index, which would then stay in the alive set.
    Page& operator=(Page&&) = delete;
    ~Page() {
        if (!log) return;
        std::lock_guard g(log->mu);
        log->alive.erase(index);
    }
};

// Steps that fail page `fail_at` in its preparation or its finish, and log the rest.
Steps<size_t, Page> logged(std::shared_ptr<Log> log, std::optional<size_t> fail_at = {},
                           bool in_finish = false) {
    Steps<size_t, Page> s;
    s.prepare = [log, fail_at, in_finish](size_t index, size_t bytes, const std::function<void(size_t)>&) {
        Page p(index, bytes, log);
        // An empty fail_at equals no index, so by default no page fails.
        p.prepared_ok = !(fail_at == index && !in_finish);
        return p;
    };
    // Gives the bytes the page will hold while finishing, or nothing when its preparation failed.
    s.finishing = [](const Page& p) -> std::optional<size_t> {
        if (!p.prepared_ok) return std::nullopt;
        return p.bytes;
    };
    // Only marks the page; the failure is reported when end returns false.
    s.finish = [fail_at, in_finish](Page& p) { p.finished_ok = !(fail_at == p.index && in_finish); };
    s.end = [log](size_t index, Page& p) {
        if (!p.prepared_ok || !p.finished_ok) return false;
        std::lock_guard g(log->mu);
        log->ended.push_back(index);
        return true;
    };
    s.undo = [log](size_t index) {
        std::lock_guard g(log->mu);
        // The page must have been destroyed before its undo. The fault is pushed directly because
        // mu is already held here and fault() would lock it again.
        if (log->alive.count(index)) log->faults.push_back("page " + std::to_string(index) + " undone alive");
        log->undone.push_back(index);
    };
    return s;
}

std::vector<size_t> upto(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST(Flow, PagesEndInTheOrderAdded) {
    struct Row {
        unsigned prepare_lanes, finish_lanes;
        size_t finishing_pages;
    };
    const Row rows[] = {{0, 0, 1}, {0, 1, 2}, {3, 1, 1}, {4, 4, 4}, {2, 5, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.prepare_lanes << "/" << row.finish_lanes);
        auto log = std::make_shared<Log>();
        Limits limits;
        limits.prepare_lanes = row.prepare_lanes;
        limits.finish_lanes = row.finish_lanes;
        limits.finishing_pages = row.finishing_pages;
        limits.preparing_beside = [](size_t) { return size_t(4); };
        auto steps = logged(log);
        // Later pages finish sooner: the first of every four waits for the next one's finish.
        auto gates = std::make_shared<std::vector<Gate>>(64);
        // With a single lane or a single finishing page, page 0 would wait in finish for page 1,
        // which could not start, and the test would hang.
        const bool overlap = row.finish_lanes > 1 && row.finishing_pages > 1;
        steps.finish = [gates, overlap](Page& p) {
            if (!overlap) return;
            if (p.index % 4 == 0) (*gates)[p.index].wait();
            if (p.index % 4 == 1) (*gates)[p.index - 1].open();
        };
        {
            // The inner scope destroys the flow before the log is read, so a page it still held
            // would be gone by then.
            Flow<size_t, Page> flow(limits, steps);
            for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(flow.add(100));
            EXPECT_EQ(flow.drain(), std::nullopt);
        }
        EXPECT_EQ(log->ended, upto(64));
        EXPECT_TRUE(log->undone.empty());
        EXPECT_TRUE(log->alive.empty());
    }
}

// Pages held between their hand-over and their end stay within the bytes, or go alone; no more
// are begun than the size told last allows, and one alone until a size is told.
TEST(Flow, BytesAndPagesUnderWayStayWithinTheLimits) {
    struct Row {
        size_t page_bytes;
        size_t budget;
        size_t most_finishing;  // at once, by bytes or lanes
    };
    // Two pages of 40 fit into 100 and a third would make 120. A page of 150 exceeds the budget
    // and so goes alone. At 10 of 1000 the bytes would allow 100 pages, and the limit of three
    // lanes and pages decides.
    const Row rows[] = {{40, 100, 2}, {100, 100, 1}, {150, 100, 1}, {10, 1000, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.page_bytes << " of " << row.budget);
        auto log = std::make_shared<Log>();
        Limits limits;
        limits.prepare_lanes = 3;
        limits.finish_lanes = 3;
        limits.finishing_pages = 3;
        limits.finishing_bytes = row.budget;
        limits.preparing_beside = [](size_t told) { return told >= 100 ? size_t(1) : size_t(2); };
        auto steps = logged(log);
        std::atomic<size_t> finishing{0}, most{0}, preparing{0}, most_preparing{0};
        std::atomic<bool> told{false};
        const auto base_prepare = steps.prepare;
        steps.prepare = [&, base_prepare](size_t i, size_t bytes, const std::function<void(size_t)>& tell) {
            // Just page 0 may begin before a size is known, since until then the flow cannot tell
            // how many fit beside it.
            if (i > 0 && !told) log->fault("a page begun before the first told its size");
            const size_t now = ++preparing;
            size_t seen = most_preparing;
            // An atomic maximum: a failed exchange reloads seen, and the loop ends once the stored
            // value is at least now.
            while (now > seen && !most_preparing.compare_exchange_weak(seen, now)) {
            }
            if (i == 0) {
                std::this_thread::yield();
                // Set before tell, because the flow may begin the next page on another lane during
                // that call, and that page checks the flag.
                told = true;
                tell(bytes);
            }
            // Counted down before returning, since the flow may begin another page as soon as this
            // one is handed back.
            --preparing;
            return base_prepare(i, bytes, tell);
        };
        steps.finish = [&](Page&) {
            const size_t now = finishing += row.page_bytes;
            size_t seen = most;
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
        };
        const auto base_end = steps.end;
        steps.end = [&, base_end](size_t i, Page& p) {
            // Taken off at the end and not when finish returns: a page that finishes early still
            // holds its bytes while it waits for the pages before it.
            finishing -= row.page_bytes;
            return base_end(i, p);
        };
        {
            Flow<size_t, Page> flow(limits, steps);
            for (size_t i = 0; i < 40; ++i) ASSERT_TRUE(flow.add(row.page_bytes));
            EXPECT_EQ(flow.drain(), std::nullopt);
        }
        EXPECT_EQ(log->ended, upto(40));
        EXPECT_LE(most, row.most_finishing * row.page_bytes);
        EXPECT_LE(most_preparing, row.page_bytes >= 100 ? 1u : 2u);
        EXPECT_EQ(log->faults, std::vector<std::string>());
    }
}

// A page that fails stops the flow on it: the pages before it end, the ones begun after it are
// undone once they are gone, and nothing more is begun.
TEST(Flow, AFailureUndoesThePagesBegunAfterIt) {
    struct Row {
        const char* name;
        size_t fail_at;
        bool in_finish;
        unsigned prepare_lanes, finish_lanes;
    };
    const Row rows[] = {
        {"first page, prepared", 0, false, 4, 4}, {"first page, finished", 0, true, 4, 4},
        {"middle, prepared", 5, false, 4, 4},     {"middle, finished", 5, true, 4, 4},
        {"last, finished", 11, true, 4, 4},       {"middle, one lane each", 5, true, 1, 1},
        {"middle, no lanes", 5, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto log = std::make_shared<Log>();
        Limits limits;
        limits.prepare_lanes = row.prepare_lanes;
        limits.finish_lanes = row.finish_lanes;
        // Without finish lanes the limit still has to let one page through.
        limits.finishing_pages = std::max(1u, row.finish_lanes);
        limits.preparing_beside = [](size_t) { return size_t(4); };
        size_t added = 0;
        std::optional<size_t> stopped;
        {
            Flow<size_t, Page> flow(limits, logged(log, row.fail_at, row.in_finish));
            // The flow refuses pages once it has stopped, and how soon that happens depends on
            // timing. The count of accepted pages is therefore kept to work out which undos to
            // expect.
            for (size_t i = 0; i < 12 && flow.add(10); ++i) ++added;
            stopped = flow.drain();
            EXPECT_FALSE(flow.add(10));
            EXPECT_EQ(flow.drain(), row.fail_at) << "a second drain undoes nothing more";
        }
        EXPECT_EQ(stopped, row.fail_at);
        EXPECT_EQ(log->ended, upto(row.fail_at));
        std::vector<size_t> after;
        for (size_t i = row.fail_at + 1; i < added; ++i) after.push_back(i);
        // The order and the number both matter: each accepted page after the failing one is undone
        // once, in rising order. The failing page itself appears in neither list.
        EXPECT_EQ(log->undone, after);
        EXPECT_TRUE(log->alive.empty());
        EXPECT_EQ(log->faults, std::vector<std::string>());
    }
}

// The page after a failing one is still being prepared when the failure ends: it is undone only
// once it is gone, whichever thread made it.
TEST(Flow, APageStillBeingPreparedIsGoneBeforeItsUndo) {
    auto log = std::make_shared<Log>();
    Limits limits;
    limits.prepare_lanes = 2;
    limits.finish_lanes = 1;
    limits.preparing_beside = [](size_t) { return size_t(2); };
    auto steps = logged(log, 0, true);
    // Page 0's finish waits until page 1 is inside its preparation, and page 1 stays there until
    // page 0's end has reported the failure. So the flow always stops while page 1 is still being
    // made.
    auto in_prepare = std::make_shared<Gate>(), failed = std::make_shared<Gate>();
    const auto base_prepare = steps.prepare;
    steps.prepare = [=](size_t i, size_t bytes, const std::function<void(size_t)>& tell) {
        // Told before any waiting, so that page 1 may begin beside page 0.
        tell(bytes);
        if (i == 1) {
            in_prepare->open();
            failed->wait();
        }
        return base_prepare(i, bytes, tell);
    };
    const auto base_finish = steps.finish;
    steps.finish = [=](Page& p) {
        if (p.index == 0) in_prepare->wait();
        base_finish(p);
    };
    const auto base_end = steps.end;
    steps.end = [=](size_t i, Page& p) {
        const bool ok = base_end(i, p);
        // Opened after base_end, so page 1 goes on only once the failure has been decided.
        failed->open();
        return ok;
    };
    {
        Flow<size_t, Page> flow(limits, steps);
        flow.add(10);
        flow.add(10);
        EXPECT_EQ(flow.drain(), 0u);
    }
    EXPECT_EQ(log->undone, std::vector<size_t>{1});
    EXPECT_EQ(log->faults, std::vector<std::string>());
}

// A step that throws stops the flow on its page; the throw comes out of the drain, after the undo.
TEST(Flow, AThrowingStepStopsAndComesOutOfTheDrain) {
    for (const bool in_finish : {false, true}) {
        SCOPED_TRACE(in_finish ? "finish" : "prepare");
        auto log = std::make_shared<Log>();
        Limits limits;
        limits.prepare_lanes = 2;
        limits.finish_lanes = 2;
        limits.finishing_pages = 2;
        auto steps = logged(log);
        const auto base_prepare = steps.prepare;
        steps.prepare = [=](size_t i, size_t bytes, const std::function<void(size_t)>& tell) {
            // Thrown before a Page exists, while the finish variant throws with a live one, which
            // must still be destroyed.
            if (!in_finish && i == 2) throw std::runtime_error("no memory");
            return base_prepare(i, bytes, tell);
        };
        steps.finish = [=](Page& p) {
            if (in_finish && p.index == 2) throw std::runtime_error("no memory");
        };
        Flow<size_t, Page> flow(limits, steps);
        for (size_t i = 0; i < 6 && flow.add(1); ++i) {
        }
        // The exception comes out once; the second drain below returns the index of the page that
        // stopped the flow.
        EXPECT_THROW(flow.drain(), std::runtime_error);
        EXPECT_EQ(log->ended, upto(2));
        // Checked while the flow still exists, so it is the drain that must have destroyed the
        // pages, not the flow's destructor.
        EXPECT_TRUE(log->alive.empty());
        EXPECT_EQ(flow.drain(), 2u);
    }
}

}  // namespace
}  // namespace vyr_scan_core::flow
