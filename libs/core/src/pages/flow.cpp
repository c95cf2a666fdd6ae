/*
 * Runs posted jobs on worker threads that take them, oldest first, from one queue under one lock,
 * until the destructor stops and joins them.
 */
#include "vyr_scan_core/pages/flow.hpp"

#include <system_error>

namespace vyr_scan_core::flow {

Lanes::Lanes(unsigned threads, std::function<void()> first) {
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this, first] {
                if (first) first();
                run();
            });
        } catch (const std::system_error&) {
            // Keeps the threads already started; with none at all, post runs each job on its
            // caller.
            break;
        }
    }
}

Lanes::~Lanes() {
    {
        std::lock_guard g(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void Lanes::post(std::function<void()> job) {
    if (threads_.empty()) {
        job();
        return;
    }
    std::lock_guard g(lock_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void Lanes::run() {
    std::unique_lock g(lock_);
    for (;;) {
        wake_.wait(g, [&] { return ending_ || !jobs_.empty(); });
        // Ending wins over waiting jobs: those still queued are dropped unrun.
        if (ending_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        g.unlock();
        job();
        // Destroys the job's captures while unlocked, so their destructors may call post without
        // deadlock.
        job = nullptr;
        g.lock();
    }
}

}  // namespace vyr_scan_core::flow
