#pragma once
// Unbounded first-in-first-out channels between threads. A send never waits and fails quietly
// (returns false) once the receiver is gone; the receiver learns that every sender is gone when
// it has taken everything that was sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vyr_scan_core::station {

// What a receive with a time limit, or one that does not wait, found instead of a message.
enum class Missing : uint8_t {
    Timeout,       // nothing arrived in time (or nothing was waiting)
    Disconnected,  // nothing is waiting and no sender is left
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Shared {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t senders = 1;
    bool receiver = true;
    bool hung_up = false;
    std::shared_ptr<const std::function<void()>> wake;  // called after every send, outside the lock

    bool closed() const { return senders == 0 || hung_up; }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender(const Sender& other) : s_(other.s_) { add(); }
    Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            drop();
            s_ = other.s_;
            add();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone (or the channel was hung up); the value is then dropped.
    bool send(T value) const {
        if (!s_) {
            return false;
        }
        std::shared_ptr<const std::function<void()>> wake;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver || s_->hung_up) {
                return false;
            }
            s_->queue.push_back(std::move(value));
            wake = s_->wake;
        }
        s_->ready.notify_one();
        if (wake && *wake) {
            (*wake)();
        }
        return true;
    }

    // Ends the channel for every sender at once: the receiver sees the end once it has taken what
    // is waiting. Lets a test stop thread bodies whose senders point at each other.
    void hang_up() const {
        if (!s_) {
            return;
        }
        std::shared_ptr<const std::function<void()>> wake;
        {
            std::lock_guard lock(s_->mu);
            s_->hung_up = true;
            wake = s_->wake;
        }
        s_->ready.notify_all();
        if (wake && *wake) {
            (*wake)();
        }
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

    void add() {
        if (s_) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
    }
    void drop() {
        if (!s_) {
            return;
        }
        bool last = false;
        std::shared_ptr<const std::function<void()>> wake;
        {
            std::lock_guard lock(s_->mu);
            last = --s_->senders == 0;
            wake = s_->wake;
        }
        if (last) {
            s_->ready.notify_all();
            if (wake && *wake) {
                (*wake)();
            }
        }
        s_.reset();
    }

    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
  public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // Waits without limit; none once no sender is left and nothing is waiting.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mu);
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->closed(); });
        return take(lock);
    }

    // Waits up to `limit`.
    template <class Rep, class Period>
    std::variant<T, Missing> recv_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(s_->mu);
        s_->ready.wait_for(lock, limit, [&] { return !s_->queue.empty() || s_->closed(); });
        return result(lock);
    }

    // Takes a message only when one is waiting.
    std::variant<T, Missing> try_recv() {
        std::unique_lock lock(s_->mu);
        return result(lock);
    }

    // Called (on the sending thread, without any lock held) after every send and when the
    // channel ends, so that an event loop can wake up and drain the channel with try_recv.
    void set_wake(std::function<void()> wake) {
        auto w = std::make_shared<const std::function<void()>>(std::move(wake));
        std::lock_guard lock(s_->mu);
        s_->wake = std::move(w);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty()) {
            return std::nullopt;
        }
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    std::variant<T, Missing> result(std::unique_lock<std::mutex>& lock) {
        if (auto v = take(lock)) {
            return std::move(*v);
        }
        return s_->closed() ? Missing::Disconnected : Missing::Timeout;
    }
    void drop() {
        if (!s_) {
            return;
        }
        std::deque<T> left;
        {
            std::lock_guard lock(s_->mu);
            s_->receiver = false;
            s_->wake.reset();
            left.swap(s_->queue);
        }
        s_.reset();
        // `left` is destroyed here, outside the lock: its messages may own senders.
    }

    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vyr_scan_core::station
