#pragma once
// Shared by the binding's tests: temporary folders and the backends they load.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include <vyr_sane/sane.hpp>
#include <vyr_sane_sim/sim.hpp>

namespace vyr_sane_test {

namespace fs = std::filesystem;

// A fresh folder, removed with its contents when the holder goes.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vyr-sane-XXXXXX").string();
        if (mkdtemp(tmpl.data())) {
            path_ = tmpl;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// An 8-bit image in PNM form: P5 (gray) or P6 (RGB).
inline void write_pnm(const fs::path& p, uint32_t w, uint32_t h, bool gray, const std::vector<uint8_t>& px) {
    std::ofstream out(p, std::ios::binary);
    out << (gray ? "P5" : "P6") << "\n" << w << " " << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
}

// The simulated scanner, loaded through the binding with a sim.conf of the test's own.
class SimFixture : public ::testing::Test {
  protected:
    // Loads with one scanner, "ScanSnap iX1600:SN0001", and `extra` in sim.conf.
    void load(std::string_view extra = {}) {
        write_file(dir.path() / "sim.conf", "device ScanSnap iX1600:SN0001\n" + std::string(extra));
        auto s = vyr_sane::Sane::load(vyr_sane_sim::library(), dir.path());
        ASSERT_TRUE(s) << s.error().text();
        sane.emplace(std::move(*s));
        auto c = vyr_sane_sim::Control::attach();
        ASSERT_TRUE(c) << c.error();
        control.emplace(*c);
    }
    void open(std::string_view name = "ScanSnap iX1600:SN0001") {
        auto d = sane->open(name);
        ASSERT_TRUE(d) << d.error();
        device.emplace(std::move(*d));
    }
    void command(std::string_view text) {
        auto r = control->command(text);
        ASSERT_TRUE(r) << r.error();
    }
    // A gray sheet image whose pixel values count up, so every byte is checkable.
    fs::path sheet_image(const std::string& name, uint32_t w, uint32_t h, bool gray = true,
                         uint8_t seed = 0) {
        std::vector<uint8_t> px(size_t(w) * h * (gray ? 1 : 3));
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + seed);
        fs::path p = dir.path() / name;
        write_pnm(p, w, h, gray, px);
        return p;
    }

    TempDir dir;
    std::optional<vyr_sane::Sane> sane;
    std::optional<vyr_sane_sim::Control> control;
    std::optional<vyr_sane::Device> device;
};

// Reads one frame to its end; the status that ended it (Eof for a whole frame).
inline vyr_sane::Status read_frame(vyr_sane::Device& d, std::vector<uint8_t>& out, size_t chunk = 262144) {
    std::vector<uint8_t> buf(chunk);
    for (int guard = 0; guard < 1000000; ++guard) {
        auto n = d.read(buf);
        if (!n) return n.error();
        out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
    }
    return vyr_sane::Status::Cancelled;
}

}  // namespace vyr_sane_test
