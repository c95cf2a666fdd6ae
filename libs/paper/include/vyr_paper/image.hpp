#pragma once
// The page image of the library: 8-bit gray or 8-bit RGB, rows top to bottom, no padding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyr_paper {

// Leaves new elements of a trivial type as they come from the heap: a page buffer that is written
// in full right away would otherwise be written twice, the first time through every page fault.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
    using value_type = T;
    UnzeroedAllocator() noexcept = default;
    template <class U>
    UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = UnzeroedAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Buffers of this kind are filled by whoever sizes them: resize() and the size constructor
// leave the new bytes unset; the constructors and assign() that take a value still write it.
template <class T>
using Unzeroed = std::vector<T, UnzeroedAllocator<T>>;
using Pixels = Unzeroed<uint8_t>;

template <class T>
bool operator==(const Unzeroed<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 1;  // 1 gray, 3 RGB (red, green, blue)
    Pixels data;

    Image() = default;
    Image(uint32_t w, uint32_t h, uint8_t c, uint8_t fill = 0)
        : width(w), height(h), channels(c), data(size_t(w) * h * c, fill) {}
    // A copy of Pixels goes through the allocator's construct() byte by byte: a page's copy in
    // one memcpy instead took a tenth of the time.
    Image(const Image& other) : width(other.width), height(other.height), channels(other.channels) {
        copy_pixels(other.data);
    }
    Image& operator=(const Image& other) {
        if (this != &other) {
            width = other.width;
            height = other.height;
            channels = other.channels;
            copy_pixels(other.data);
        }
        return *this;
    }
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    // Only for an image whose every byte is written before any is read.
    static Image uninitialised(uint32_t w, uint32_t h, uint8_t c) {
        Image out;
        out.width = w;
        out.height = h;
        out.channels = c;
        out.data.resize(size_t(w) * h * c);
        return out;
    }

    bool gray() const { return channels == 1; }
    size_t stride() const { return size_t(width) * channels; }
    size_t pixels() const { return size_t(width) * height; }
    uint8_t* row(uint32_t y) { return data.data() + size_t(y) * stride(); }
    const uint8_t* row(uint32_t y) const { return data.data() + size_t(y) * stride(); }
    bool operator==(const Image&) const = default;

  private:
    void copy_pixels(const Pixels& from) {
        data.clear();  // a larger copy then moves no old bytes
        data.resize(from.size());
        if (!from.empty()) std::memcpy(data.data(), from.data(), from.size());
    }
};

}  // namespace vyr_paper
