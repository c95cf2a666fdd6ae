// Frames waiting for the pages thread: in memory up to a budget, the rest in unnamed files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "vyr_scan_core/station/station.hpp"

namespace vyr_scan_core::station {

struct FrameSpool::Shared {
    std::filesystem::path folder;
    size_t budget = 0;
    mutable std::mutex mu;
    size_t in_memory = 0;
    size_t most = 0;

    void count(size_t bytes) {
        std::lock_guard lock(mu);
        in_memory += bytes;
        most = std::max(most, in_memory);
    }
    void uncount(size_t bytes) {
        std::lock_guard lock(mu);
        in_memory -= bytes;
    }
};

// Either the frame's share of the budget while its pixels wait in memory, or the file they wait in.
class FrameWait {
  public:
    FrameWait(std::shared_ptr<FrameSpool::Shared> spool, size_t counted)
        : spool_(std::move(spool)), counted_(counted) {}
    FrameWait(int fd, size_t bytes, std::future<vyr_paper::Pixels> written)
        : fd_(fd), bytes_(bytes), written_(std::move(written)) {}
    FrameWait(const FrameWait&) = delete;
    FrameWait& operator=(const FrameWait&) = delete;
    ~FrameWait() {
        release();
        // A future of std::async waits here for its write, which still uses the file.
        written_ = {};
        if (fd_ >= 0) ::close(fd_);
    }

    void release() {
        if (spool_ && counted_) spool_->uncount(std::exchange(counted_, 0));
    }

    bool parked() const { return fd_ >= 0; }

    tl::expected<vyr_paper::Pixels, std::string> read_back() {
        // A copy of the message may have taken it before; the pixels stay here when the write failed.
        if (written_.valid()) unwritten_ = written_.get();
        if (!unwritten_.empty() || bytes_ == 0) return unwritten_;
        vyr_paper::Pixels back;
        back.resize(bytes_);
        size_t done = 0;
        while (done < bytes_) {
            const ssize_t n = ::pread(fd_, back.data() + done, bytes_ - done, off_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::string why = n < 0 ? std::strerror(errno) : "the file ended early";
                return tl::unexpected(
                    fmt::format("the scanned side could not be read back from disk: {}", why));
            }
            done += size_t(n);
        }
        return back;
    }

  private:
    std::shared_ptr<FrameSpool::Shared> spool_;
    size_t counted_ = 0;
    int fd_ = -1;
    size_t bytes_ = 0;
    std::future<vyr_paper::Pixels> written_;
    vyr_paper::Pixels unwritten_;
};

namespace {

// A file that no other process can open and that goes when it is closed, also after a crash.
int unnamed_file(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    std::string name = (folder / "frame-XXXXXX").native();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// Empty once written in full; the pixels themselves when they could not be.
vyr_paper::Pixels write_all(int fd, vyr_paper::Pixels pixels) {
    size_t done = 0;
    while (done < pixels.size()) {
        const ssize_t n = ::pwrite(fd, pixels.data() + done, pixels.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return pixels;
        done += size_t(n);
    }
    return {};
}

}  // namespace

FrameSpool::FrameSpool(std::filesystem::path folder, size_t budget) : s_(std::make_shared<Shared>()) {
    s_->folder = std::move(folder);
    s_->budget = budget;
}

PagesMessage::Page FrameSpool::hold(Frame frame) {
    const size_t bytes = frame.data.size();
    {
        std::lock_guard lock(s_->mu);
        if (s_->in_memory + bytes <= s_->budget) {
            s_->in_memory += bytes;
            s_->most = std::max(s_->most, s_->in_memory);
            return {std::move(frame), std::make_shared<FrameWait>(s_, bytes)};
        }
    }
    if (const int fd = unnamed_file(s_->folder); fd >= 0) {
        // Shared, so that the pixels are still here when no thread could be started for the write.
        auto pixels = std::make_shared<vyr_paper::Pixels>(std::move(frame.data));
        frame.data = {};
        try {
            auto written =
                std::async(std::launch::async, [fd, pixels] { return write_all(fd, std::move(*pixels)); });
            return {std::move(frame), std::make_shared<FrameWait>(fd, bytes, std::move(written))};
        } catch (const std::system_error&) {
            ::close(fd);
            frame.data = std::move(*pixels);
        }
    }
    s_->count(bytes);
    return {std::move(frame), std::make_shared<FrameWait>(s_, bytes)};
}

size_t FrameSpool::in_memory() const {
    std::lock_guard lock(s_->mu);
    return s_->in_memory;
}

size_t FrameSpool::most_in_memory() const {
    std::lock_guard lock(s_->mu);
    return s_->most;
}

tl::expected<void, std::string> take_pixels(PagesMessage::Page& page) {
    auto wait = std::move(page.wait);
    if (!wait) return {};
    if (wait->parked()) {
        auto back = wait->read_back();
        if (!back) return tl::unexpected(back.error());
        page.frame.data = std::move(*back);
    }
    wait->release();
    return {};
}

}  // namespace vyr_scan_core::station
