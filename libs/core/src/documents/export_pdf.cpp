// A batch's kept pages as one PDF, read and recognised side by side.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_scan_core/records/cores.hpp"

namespace vyr_scan_core::export_ {

unsigned available_cores() {
    return cores::usable();
}

tl::expected<MadePdf, std::string> make_pdf(const batch::Batch& batch, const profile::Profile& profile,
                                            const OcrFn& ocr, const ProgressFn& progress, unsigned workers) {
    std::vector<batch::PageRec> kept;
    for (const auto& p : batch.pages) {
        if (!p.removed) kept.push_back(p);
    }
    if (kept.empty()) return tl::unexpected(std::string("There are no pages to save."));

    const size_t n = kept.size();
    struct Done {
        tl::expected<pdf::EncodedPage, std::string> page;
        std::string line;
        std::string no_text;
    };
    // Only the encoded streams are kept: a decoded colour page at 300 dpi is about 26 MB.
    auto work = [&](size_t i) -> Done {
        auto image = batch::final_image(kept[i], batch.dir);
        if (!image)
            return {
                tl::unexpected(fmt::format("Page {} could not be read: {}", i + 1, image.error().message)),
                {},
                {}};
        std::vector<pdf::Word> words;
        std::string no_text;
        if (ocr && profile.ocr) {
            auto read = ocr(*image, kept[i].dpi);
            if (read)
                words = std::move(*read);
            else
                no_text = std::move(read.error());
        }
        std::string line = first_line(words);
        auto page = pdf::encode_page(pdf::PdfPage{std::move(*image), std::move(words), kept[i].dpi,
                                                  kept[i].kind == vyr_paper::Kind::Bw},
                                     profile.quality, i + 1);
        return {std::move(page), std::move(line), std::move(no_text)};
    };

    // The pages are recognised side by side; their results are taken, and the progress told,
    // in page order on this thread, so that the file and the texts are those of one worker.
    const size_t count = std::min<size_t>(workers == 0 ? available_cores() : workers, n);
    std::vector<std::optional<Done>> results(count > 1 ? n : 0);
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    std::atomic<size_t> limit{n};  // no page after a failed one is started
    std::vector<std::thread> pool;
    if (count > 1) {
        auto worker = [&] {
            for (;;) {
                const size_t i = next.fetch_add(1);
                if (i >= limit.load()) return;
                Done d = work(i);
                if (!d.page) {
                    size_t seen = limit.load();
                    while (i < seen && !limit.compare_exchange_weak(seen, i)) {
                    }
                }
                std::lock_guard g(lock);
                results[i] = std::move(d);
                ready.notify_all();
            }
        };
        pool.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            try {
                pool.emplace_back(worker);
            } catch (const std::system_error&) {
                break;  // fewer threads than asked; they share the pages all the same
            }
        }
    }
    auto finish = [&] {
        limit.store(0);
        for (auto& t : pool) t.join();
    };

    std::string line, no_text;
    std::vector<pdf::EncodedPage> encoded;
    encoded.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (progress) progress(i, n);
        Done d;
        if (pool.empty()) {
            d = work(i);
        } else {
            std::unique_lock g(lock);
            ready.wait(g, [&] { return results[i].has_value(); });
            d = std::move(*results[i]);
            results[i].reset();
        }
        if (!d.page) {
            finish();
            return tl::unexpected(d.page.error());
        }
        if (line.empty()) line = std::move(d.line);
        if (no_text.empty()) no_text = std::move(d.no_text);
        encoded.push_back(std::move(*d.page));
    }
    finish();
    if (progress) progress(n, n);

    MadePdf made;
    made.bytes = pdf::write(std::move(encoded), pdf::DocInfo{"", batch.created});
    made.pages = n;
    made.first_line = std::move(line);
    made.no_text = std::move(no_text);
    return made;
}

}  // namespace vyr_scan_core::export_
