#include "vyr_scan_core/pages/pipeline.hpp"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <vyr_paper/paper.hpp>

#include "vyr_scan_core/pages/calibration_gains.hpp"

namespace vyr_scan_core::batch {
namespace {

namespace fs = std::filesystem;
using vyr_paper::Image;

tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected(std::move(text));
}
tl::unexpected<std::string> fail(const image_io::ImageError& e) {
    return tl::unexpected(e.message);
}

const char* turn_note(uint32_t turns) {
    switch (turns) {
        case 1:
            return "Turned a quarter right";
        case 2:
            return "Turned upside up";
        default:
            return "Turned a quarter left";
    }
}

// The stored count may hold any value from a file; only its two low bits count.
uint32_t low_turns(int32_t turns) {
    return uint32_t(turns) & 3u;
}

void remove_quietly(const fs::path& p) {
    ::unlink(p.c_str());
}

// The preview's JPEG: the page fitted into 1400 × 1400, in colour.
tl::expected<std::string, image_io::ImageError> view_bytes(const Image& image) {
    const image_io::Size size = image_io::fit_size(image.width, image.height, kPreviewBox, kPreviewBox);
    auto small = image_io::resize(image, size);
    if (!small) return tl::unexpected(small.error());
    return image_io::encode_jpeg(vyr_paper::to_rgb(std::move(*small)), kPreviewQuality);
}

}  // namespace

tl::expected<Developing, std::string> prepare(const fs::path& dir, uint32_t id, scanner::Frame frame,
                                              const profile::Profile& profile,
                                              const calibration::SideGains* gains) {
    const uint8_t channels = frame.gray ? 1 : 3;
    size_t need = 0;
    // A frame without rows or columns would pass "at least width × height bytes" with 0.
    if (frame.width == 0 || frame.height == 0 ||
        __builtin_mul_overflow(size_t(frame.width), size_t(frame.height), &need) ||
        __builtin_mul_overflow(need, size_t(channels), &need) || frame.data.size() < need)
        return fail(std::string(kWrongSize));

    // The frame's buffer becomes the image: no copy of a page that can be a hundred megabytes.
    Image image;
    image.width = frame.width;
    image.height = frame.height;
    image.channels = channels;
    image.data = std::move(frame.data);
    image.data.resize(need);

    if (gains) calibration::apply(image, *gains, frame.dpi);

    PageRec page;
    page.id = id;
    page.side = frame.side;
    page.dpi = frame.dpi;

    // Nothing of this page reads the raw file again, so it is written while the clean-up runs,
    // from a copy: the clean-up works in place. A copy costs a tenth of the write.
    std::optional<tl::expected<void, image_io::ImageError>> raw;
    std::thread writer;
    {
        Image copy = image;
        try {
            writer = std::thread([&raw, path = page.raw(dir), copy = std::move(copy)] {
                raw = image_io::write_pam(path, copy);
            });
        } catch (const std::system_error&) {
            raw = image_io::write_pam(page.raw(dir), image);
        }
    }
    auto developing = clean_page(dir, std::move(page), std::move(image), profile);
    if (writer.joinable()) writer.join();
    if (!*raw) return fail(raw->error());
    return developing;
}

tl::expected<PageRec, std::string> process(const fs::path& dir, uint32_t id, scanner::Frame frame,
                                           const profile::Profile& profile, const UprightFn& upright,
                                           const calibration::SideGains* gains) {
    auto developing = prepare(dir, id, std::move(frame), profile, gains);
    if (!developing) return tl::unexpected(developing.error());
    if (auto done = finish(dir, *developing, upright); !done) return tl::unexpected(done.error());
    return std::move(developing->page);
}

tl::expected<Developing, std::string> clean_page(const fs::path& dir, PageRec page, Image image,
                                                 const profile::Profile& profile) {
    vyr_paper::CleanOptions options;
    options.dpi = page.dpi;
    options.blank_sensitivity = profile.cleanup.blank_sensitivity;
    options.color = profile.color;
    options.straighten = profile.cleanup.straighten;
    options.drop_blank = profile.cleanup.drop_blank;
    options.whiten = profile.cleanup.whiten;

    vyr_paper::Cleaned cleaned = vyr_paper::clean(std::move(image), options);

    page.steps = std::move(cleaned.notes);
    page.kind = cleaned.kind;
    page.blank = cleaned.blank;
    page.removed = cleaned.blank;
    if (page.blank) page.steps.emplace_back("Blank — left out");

    // The clean file goes beside its target now and replaces it only after the preview is
    // written: until then the old record still describes the files on disk. It is written
    // before any turn, so it need not wait for the upright guess.
    auto staged = image_io::stage_pam(page.clean(dir), cleaned.image);
    if (!staged) return fail(staged.error());
    const bool guess = profile.cleanup.upright && !page.blank;
    return Developing{std::move(page), std::move(cleaned.image), std::move(*staged), guess};
}

tl::expected<void, std::string> finish(const fs::path& dir, Developing& d, const UprightFn& upright) {
    PageRec& page = d.page;
    const bool guessing = upright && d.guess;
    // The preview of the page as it lies is made beside the guess, which is the longer by far;
    // it is used when the guess turns nothing. Both only read the image.
    std::optional<tl::expected<std::string, image_io::ImageError>> as_it_lies;
    std::thread previewer;
    if (guessing) {
        try {
            previewer = std::thread([&as_it_lies, &image = d.image] { as_it_lies = view_bytes(image); });
        } catch (const std::system_error&) {
            // without a second thread the preview is made after the guess
        }
        if (std::optional<uint32_t> guess = upright(d.image)) {
            const uint32_t q = *guess & 3u;
            if (q != 0) {
                page.turns = int32_t(q);
                page.steps.emplace_back(turn_note(q));
            }
        }
    }
    if (previewer.joinable()) previewer.join();

    Image final_image = vyr_paper::quarter_turns(std::move(d.image), low_turns(page.turns));
    page.width = final_image.width;
    page.height = final_image.height;

    auto jpeg = as_it_lies && low_turns(page.turns) == 0 ? std::move(*as_it_lies) : view_bytes(final_image);
    if (!jpeg) return fail(jpeg.error());
    if (auto view = image_io::write_file(page.view(dir), *jpeg); !view) return fail(view.error());
    if (auto moved = d.clean_file.commit(); !moved) {
        remove_quietly(page.view(dir));
        return fail(fmt::format("Could not write {}: {}.", page.clean(dir).string(), moved.error().text()));
    }
    return {};
}

tl::expected<void, std::string> develop(const fs::path& dir, PageRec& page, Image image,
                                        const profile::Profile& profile, const UprightFn& upright) {
    auto developing = clean_page(dir, page, std::move(image), profile);
    if (!developing) return tl::unexpected(developing.error());
    if (auto done = finish(dir, *developing, upright); !done) return done;
    page = std::move(developing->page);
    return {};
}

tl::expected<void, image_io::ImageError> write_view(const fs::path& dir, const PageRec& page,
                                                    const Image& final_image) {
    auto jpeg = view_bytes(final_image);
    if (!jpeg) return tl::unexpected(jpeg.error());
    return image_io::write_file(page.view(dir), *jpeg);
}

tl::expected<Image, image_io::ImageError> final_image(const PageRec& page, const std::filesystem::path& dir) {
    auto image = image_io::read_file(page.clean(dir));
    if (!image) return image;
    return vyr_paper::quarter_turns(std::move(*image), uint32_t(page.turns) & 3u);
}

tl::expected<void, std::string> turn(const fs::path& dir, PageRec& page, uint32_t quarter) {
    auto clean = image_io::read_file(page.clean(dir));
    if (!clean) return fail(clean.error());
    const fs::path old_view = page.view(dir);
    page.turns = int32_t((low_turns(page.turns) + (quarter & 3u)) & 3u);
    page.version += 1;
    Image final_image = vyr_paper::quarter_turns(std::move(*clean), uint32_t(page.turns));
    page.width = final_image.width;
    page.height = final_image.height;
    if (auto view = write_view(dir, page, final_image); !view) return fail(view.error());
    if (old_view != page.view(dir)) remove_quietly(old_view);
    return {};
}

tl::expected<void, std::string> reprocess(const fs::path& dir, PageRec& page, const profile::Profile& profile,
                                          const UprightFn& upright, std::vector<fs::path>* superseded) {
    auto raw = image_io::read_file(page.raw(dir));
    if (!raw) return fail(raw.error());
    const fs::path old_view = page.view(dir);
    page.turns = 0;
    page.version += 1;
    if (auto done = develop(dir, page, std::move(*raw), profile, upright); !done) return done;
    if (old_view == page.view(dir)) return {};
    if (superseded)
        superseded->push_back(old_view);
    else
        remove_quietly(old_view);
    return {};
}

}  // namespace vyr_scan_core::batch
