/*
 * Pins down the channel's contract: order of delivery, timeouts, the end of the stream, and the
 * wake hook. Senders are copied to get more of them, and an end is dropped by moving it into a
 * local that dies at once. The receiver sees the end only when no sender is left and the queue is
 * empty. Some tests use real threads and short sleeps.
 */
#include "vyr_scan_core/station/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace st = vyr_scan_core::station;
using namespace std::chrono_literals;

namespace {

template <class T>
bool is_missing(const std::variant<T, st::Missing>& v, st::Missing m) {
    return v.index() == 1 && std::get<1>(v) == m;
}

// The second sender keeps the channel open after the first is gone, so 3 still arrives; values
// sent before the end are not lost with their senders.
TEST(Channel, DeliversInOrderAndEndsOnceTheLastSenderIsGoneAndDrained) {
    auto [tx, rx] = st::channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(tx2.send(3));
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(is_missing(rx.try_recv(), st::Missing::Disconnected));
    EXPECT_TRUE(is_missing(rx.recv_for(1ms), st::Missing::Disconnected));
}

// A unique_ptr payload also proves that values are moved through the channel, since it cannot be
// copied.
TEST(Channel, SendFailsQuietlyOnceTheReceiverIsGone) {
    auto [tx, rx] = st::channel<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(Channel, ReceiveWithALimitAndTakeIfWaitingTimeOutWhileSendersRemain) {
    auto [tx, rx] = st::channel<int>();
    EXPECT_TRUE(is_missing(rx.try_recv(), st::Missing::Timeout));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_missing(rx.recv_for(30ms), st::Missing::Timeout));
    // The steady clock is used so that a change of the system time cannot upset the measured wait.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
    tx.send(7);
    auto got = rx.try_recv();
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<0>(got), 7);
}

TEST(Channel, ABlockedReceiveWakesForASendAndForTheEnd) {
    auto [tx, rx] = st::channel<int>();
    // The thread owns the only sender, so its end is the channel's end; `mutable` lets the lambda
    // move it away.
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(5);
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(tx);
    });
    // The 10 s is only an upper bound, far beyond the 20 ms before the send, so a slow machine
    // does not fail the test.
    auto first = rx.recv_for(10s);
    ASSERT_EQ(first.index(), 0u);
    EXPECT_EQ(std::get<0>(first), 5);
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(Channel, HangUpEndsTheChannelForEverySenderAfterWhatIsWaiting) {
    auto [tx, rx] = st::channel<int>();
    auto other = tx;
    tx.send(1);
    other.hang_up();
    // Hanging up one sender closes its copies too, though the receiver is still there.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, TheWakeHookRunsAfterEverySendAndAtTheEnd) {
    auto [tx, rx] = st::channel<int>();
    std::atomic<int> wakes{0};
    rx.set_wake([&] { ++wakes; });
    tx.send(1);
    tx.send(2);
    // Read straight after the sends, so the hook must have run before send returned.
    EXPECT_EQ(wakes.load(), 2);
    // The hook may drain the channel itself: it runs outside the channel's lock.
    auto [tx2, rx2] = st::channel<int>();
    std::vector<int> drained;
    rx2.set_wake([&, r = &rx2] {
        for (auto got = r->try_recv(); got.index() == 0; got = r->try_recv()) {
            drained.push_back(std::get<0>(got));
        }
    });
    tx2.send(3);
    tx2.send(4);
    EXPECT_EQ(drained, (std::vector<int>{3, 4}));
    { auto gone = std::move(tx); }
    // Two sends and the loss of the only sender make three.
    EXPECT_EQ(wakes.load(), 3);
}

TEST(Channel, ManySendersOnManyThreadsKeepEachSendersOrder) {
    auto [tx, rx] = st::channel<std::pair<int, int>>();
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread gets its own copy of the sender; the original must then go, or the receive
        // loop below would never end.
        threads.emplace_back([t, tx = tx] {
            for (int i = 0; i < kEach; ++i) {
                tx.send({t, i});
            }
        });
    }
    { auto gone = std::move(tx); }
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto got = rx.recv()) {
        // Threads may interleave, but each one's numbers must come as 0, 1, 2 and so on, with no
        // gap or repeat.
        ASSERT_EQ(got->second, next[size_t(got->first)]);
        ++next[size_t(got->first)];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kEach);
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace
