#include "platform/ocr.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/documents/export.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/records/cores.hpp>
#include <vyr_scan_core/records/utf8.hpp>
#include <vyr_scan_core/station/scanner.hpp>

namespace vyr_scan {

namespace {

std::mutex languages_lock;
std::optional<std::string> languages;  // set once, read by every engine's start

struct Language {
    const char* code;  // Tesseract's
    const char* name;  // in a sentence
};

// BCP-47 primary subtags (and the two Chinese scripts) to Tesseract's languages.
const std::map<std::string, Language>& language_table() {
    static const std::map<std::string, Language> table = {
        {"af", {"afr", "Afrikaans"}},
        {"ar", {"ara", "Arabic"}},
        {"bg", {"bul", "Bulgarian"}},
        {"ca", {"cat", "Catalan"}},
        {"cs", {"ces", "Czech"}},
        {"cy", {"cym", "Welsh"}},
        {"da", {"dan", "Danish"}},
        {"de", {"deu", "German"}},
        {"el", {"ell", "Greek"}},
        {"en", {"eng", "English"}},
        {"es", {"spa", "Spanish"}},
        {"et", {"est", "Estonian"}},
        {"eu", {"eus", "Basque"}},
        {"fa", {"fas", "Persian"}},
        {"fi", {"fin", "Finnish"}},
        {"fr", {"fra", "French"}},
        {"ga", {"gle", "Irish"}},
        {"gl", {"glg", "Galician"}},
        {"he", {"heb", "Hebrew"}},
        {"hi", {"hin", "Hindi"}},
        {"hr", {"hrv", "Croatian"}},
        {"hu", {"hun", "Hungarian"}},
        {"id", {"ind", "Indonesian"}},
        {"is", {"isl", "Icelandic"}},
        {"it", {"ita", "Italian"}},
        {"ja", {"jpn", "Japanese"}},
        {"ko", {"kor", "Korean"}},
        {"lt", {"lit", "Lithuanian"}},
        {"lv", {"lav", "Latvian"}},
        {"ms", {"msa", "Malay"}},
        {"mt", {"mlt", "Maltese"}},
        {"nb", {"nor", "Norwegian"}},
        {"nl", {"nld", "Dutch"}},
        {"nn", {"nor", "Norwegian"}},
        {"no", {"nor", "Norwegian"}},
        {"pl", {"pol", "Polish"}},
        {"pt", {"por", "Portuguese"}},
        {"ro", {"ron", "Romanian"}},
        {"ru", {"rus", "Russian"}},
        {"sk", {"slk", "Slovak"}},
        {"sl", {"slv", "Slovenian"}},
        {"sq", {"sqi", "Albanian"}},
        {"sr", {"srp", "Serbian"}},
        {"sv", {"swe", "Swedish"}},
        {"th", {"tha", "Thai"}},
        {"tr", {"tur", "Turkish"}},
        {"uk", {"ukr", "Ukrainian"}},
        {"vi", {"vie", "Vietnamese"}},
        {"zh-hans", {"chi_sim", "Chinese (simplified)"}},
        {"zh-hant", {"chi_tra", "Chinese (traditional)"}},
        {"zh-cn", {"chi_sim", "Chinese (simplified)"}},
        {"zh-tw", {"chi_tra", "Chinese (traditional)"}},
        {"zh", {"chi_sim", "Chinese (simplified)"}},
    };
    return table;
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The longest known prefix of a tag: "zh-Hans-CN" by its script, "en-US" by its language.
const Language* language_of(const std::string& tag) {
    const auto& table = language_table();
    std::string t = lower(tag);
    std::replace(t.begin(), t.end(), '_', '-');
    for (;;) {
        if (auto it = table.find(t); it != table.end()) return &it->second;
        size_t cut = t.rfind('-');
        if (cut == std::string::npos) return nullptr;
        t.resize(cut);
    }
}

bool installed(const std::string& lang) {
    std::error_code ec;
    return std::filesystem::exists(ocr_model_folder() / (lang + ".traineddata"), ec);
}

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::string make_language_text(const std::vector<std::string>& tags,
                               const std::optional<std::filesystem::path>& log) {
    std::vector<std::string> out, names, missing;
    for (const auto& tag : tags) {
        const Language* lang = language_of(tag);
        if (!lang || !installed(lang->code)) {
            if (std::find(missing.begin(), missing.end(), tag) == missing.end()) missing.push_back(tag);
            continue;
        }
        if (std::find(out.begin(), out.end(), lang->code) == out.end()) {
            out.push_back(lang->code);
            names.push_back(lang->name);
        }
    }
    if (out.empty() && installed("eng")) names.push_back("English");
    if (!missing.empty()) {
        // Said once, as the languages are set once: reading goes on with what is there.
        std::string sentence = fmt::format("Text recognition has no model for {}", fmt::join(missing, ", "));
        if (!names.empty()) sentence += fmt::format("; reading with {}", listed(names));
        std::fprintf(stderr, "%s.\n", sentence.c_str());
        vyr_scan_core::scanner::note(log, sentence);
    }
    if (out.empty()) return "eng";
    return fmt::format("{}", fmt::join(out, "+"));
}

// libgomp's, which the engine loads; the header is not there for every compiler that reads this.
extern "C" void omp_set_max_active_levels(int levels);

using Api = std::unique_ptr<tesseract::TessBaseAPI>;

tl::expected<Api, std::string> start_engine(const std::string& lang) {
    // The imaging library under the engine reports its own small failures on stderr ("Error in
    // boxClipToRectangle"), which say nothing to a user; the level is one global, set once.
    // The engine's own messages go nowhere either: its debug file is one global too, so it is set
    // once, before any engine starts (set by each engine, engines starting side by side wrote it
    // at once).
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        setMsgSeverity(L_SEVERITY_NONE);
        tesseract::TessBaseAPI().SetVariable("debug_file", "/dev/null");
    });
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Orientation detection needs the older engine, which only the "osd" model has.
    const auto oem = lang == "osd" ? tesseract::OEM_TESSERACT_ONLY : tesseract::OEM_LSTM_ONLY;
    // The folder the languages were checked in: with none given the engine reads only
    // TESSDATA_PREFIX, and found nothing where the check had found the models.
    const std::string folder = ocr_model_folder().string();
    if (api->Init(folder.c_str(), lang.c_str(), oem) != 0)
        return tl::unexpected(
            fmt::format("Text recognition could not start its engine for {} with the models in {}",
                        vyr_scan_core::debug_quote(lang), folder));
    // Detection classifies five times this many characters in each of the four turns and never
    // stops sooner: at the engine's 50 it took most of a guess's time, at 20 it takes two fifths.
    if (lang == "osd") api->SetVariable("min_characters_to_try", "20");
    return api;
}

// The started engines of each language text ("osd" for orientation), kept for the next page. At
// most `size` of a kind exist; a reader waits while they are all out. An engine that could not
// start is not tried again: the same models would fail the same way, and each try reads them.
class Engines {
  public:
    using Start = std::function<tl::expected<Api, std::string>(const std::string&)>;

    Engines(unsigned size, Start start) : size_(std::max(1u, size)), start_(std::move(start)) {}

    // One engine lent to one reading; back to the pool when it ends.
    class Lease {
      public:
        Lease(Engines* pool, const std::string* lang, Api api)
            : pool_(pool), lang_(lang), api_(std::move(api)) {}
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (api_) pool_->give(*lang_, std::move(api_));
        }
        tesseract::TessBaseAPI* operator->() const { return api_.get(); }

      private:
        Engines* pool_;
        const std::string* lang_;
        Api api_;
    };

    tl::expected<Lease, std::string> take(const std::string& lang) {
        // No OpenMP team on this thread: engines run side by side, one per thread, and their
        // teams fought over the cores (4 pages took 20 s each instead of under 1 s).
        omp_set_max_active_levels(0);
        std::unique_lock g(lock_);
        auto& [name, kind] = *kinds_.try_emplace(lang).first;
        for (;;) {
            if (kind.failed) return tl::unexpected(*kind.failed);
            if (!kind.idle.empty()) {
                Api api = std::move(kind.idle.back());
                kind.idle.pop_back();
                return Lease(this, &name, std::move(api));
            }
            if (kind.started < size_) break;
            back_.wait(g);
        }
        auto api = start(g, kind, lang);
        if (!api) return tl::unexpected(api.error());
        return Lease(this, &name, std::move(*api));
    }

    // Starts the first engine of `lang` ahead of its first reading. The others start only when
    // readings meet: an engine started for each thread that might read sat idle in most.
    void warm(const std::string& lang) {
        std::unique_lock g(lock_);
        auto& kind = kinds_[lang];
        if (kind.failed || kind.started > 0) return;
        if (auto api = start(g, kind, lang)) {
            kind.idle.push_back(std::move(*api));
            back_.notify_one();
        }
    }

    unsigned started(const std::string& lang) {
        std::lock_guard g(lock_);
        auto it = kinds_.find(lang);
        return it == kinds_.end() ? 0 : it->second.started;
    }

  private:
    struct Kind {
        std::vector<Api> idle;
        unsigned started = 0;  // the idle ones, those lent, and those starting
        std::optional<std::string> failed;
    };

    // Starts one outside the lock, which `g` holds on entry and on return: starting reads the models.
    tl::expected<Api, std::string> start(std::unique_lock<std::mutex>& g, Kind& kind,
                                         const std::string& lang) {
        ++kind.started;
        g.unlock();
        auto api = start_(lang);
        g.lock();
        if (!api) {
            --kind.started;
            if (!kind.failed) {
                kind.failed = api.error();
                std::fprintf(stderr, "%s.\n", api.error().c_str());
            }
            back_.notify_all();
        }
        return api;
    }

    void give(const std::string& lang, Api api) {
        std::lock_guard g(lock_);
        kinds_[lang].idle.push_back(std::move(api));
        back_.notify_one();
    }

    const unsigned size_;
    const Start start_;
    std::mutex lock_;
    std::condition_variable back_;
    std::map<std::string, Kind> kinds_;  // its entries stay where they are while others come
};

// Never destroyed: its engines' dictionaries are counted in the engine library's own cache, which
// goes first at exit and would leave them behind.
Engines& engines() {
    static auto* const pool = new Engines(vyr_scan_core::cores::usable(), start_engine);
    return *pool;
}

// An engine of the page's languages, or of orientation detection, set to read by `mode`.
tl::expected<Engines::Lease, std::string> engine(const std::string& lang, tesseract::PageSegMode mode) {
    auto lease = engines().take(lang);
    if (lease) (*lease)->SetPageSegMode(mode);
    return lease;
}

constexpr uint32_t kOrientationBox = 2000;
// Below this confidence a page has too little clear text for a guess. Confidence adds up over
// the characters classified (at most 100): measured, one line of text gives about 6, a full
// rendered page 11 to 13, real receipts 2 to 6 (the readings settle those), blank paper below 1.
constexpr float kOrientationGate = 10.0f;
// A word read with this confidence or more counts for its reading direction.
constexpr float kSureWord = 70.0f;
constexpr uint32_t kCompareWidth = 900, kCompareHeight = 500;
constexpr size_t kSureEnough = 40, kSureQuarter = 60;
// Below this confidence detection saw marks with no way up at all (dense print of no letters, in
// one measurement 0.2, where real receipts gave 1.1 or more and one line of text about 6): no
// reading would find letters either, and none is made.
constexpr float kNoWayUp = 0.5f;
// A reading of the block ends after this many words of the engine's first cut (receipts' blocks
// measured 20 at most): dense print of no letters gave twice as many, each read in vain.
constexpr int kWordsRead = 24;

std::string take(char* text) {
    std::string s = text ? text : "";
    delete[] text;
    return s;
}

// Code points of a UTF-8 text (bad bytes count as one unit each).
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

size_t utf16_units(const std::vector<char32_t>& cps) {
    size_t n = 0;
    for (char32_t c : cps) n += c > 0xFFFF ? 2 : 1;
    return n;
}

struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The print of a page that was kept whole around a receipt (its paper not told from the lid): the
// columns of dark print, when nearly all of them lie in one receipt-wide band, and the rows of
// print in that band, with a margin. Read as a page, its prices would be set apart from their
// items as columns of their own.
std::optional<Rect> receipt_print(const vyr_paper::Image& image, unsigned dpi) {
    const uint32_t step = std::max(1u, dpi / 75), w = image.width, h = image.height;
    std::vector<uint32_t> cols(w / step + 1, 0);
    const auto dark = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = image.data.data() + (size_t(y) * w + x) * image.channels;
        return (image.channels >= 3 ? vyr_paper::gray_of(p[0], p[1], p[2]) : p[0]) < 128;
    };
    size_t total = 0;
    for (uint32_t y = 0; y < h; y += step)
        for (uint32_t x = 0, i = 0; x < w; x += step, ++i)
            if (dark(x, y)) ++cols[i], ++total;
    if (total < 200) return std::nullopt;
    // Bands of print columns parted by gaps wider than 30 mm (a receipt's prices stand apart from its items);
    // the fullest band must hold nearly all.
    const uint32_t gap = std::max(1u, uint32_t(30.0 * dpi / 25.4) / step);
    size_t best = 0, sum = 0;
    uint32_t b0 = 0, b1 = 0, start = 0, last = 0;
    bool open = false;
    for (uint32_t i = 0; i <= cols.size(); ++i) {
        const bool ink = i < cols.size() && cols[i] >= 2;
        if (open && (i == cols.size() || (!ink && i - last > gap))) {
            if (sum > best) best = sum, b0 = start, b1 = last;
            open = false;
        }
        if (!ink) continue;
        if (!open) start = i, sum = 0, open = true;
        sum += cols[i];
        last = i;
    }
    if (best * 20 < total * 19) return std::nullopt;
    const uint32_t margin = uint32_t(4.0 * dpi / 25.4);
    const uint32_t x0 = b0 * step > margin ? b0 * step - margin : 0;
    const uint32_t x1 = std::min(w, (b1 + 1) * step + margin);
    uint32_t y0 = h, y1 = 0;
    for (uint32_t y = 0; y < h; y += step)
        for (uint32_t x = b0 * step; x < std::min(w, (b1 + 1) * step); x += step)
            if (dark(x, y)) {
                y0 = std::min(y0, y), y1 = std::max(y1, y + step);
                break;
            }
    if (y0 >= y1) return std::nullopt;
    const Rect r{x0, y0 > margin ? y0 - margin : 0, x1 - x0,
                 std::min(h, y1 + margin) - (y0 > margin ? y0 - margin : 0)};
    if (!vyr_paper::receipt_width(r.w, r.h, dpi) || r.w * 5 > w * 4) return std::nullopt;
    return r;
}

// A gray copy of a receipt's block with its rules and fold shadows painted out: a dark band across
// most of the block's width is read as a line of text and takes the lines beside it along.
vyr_paper::Image receipt_block(const vyr_paper::Image& image, const Rect& r, bool cut) {
    vyr_paper::Image block(r.w, r.h, 1);
    for (uint32_t y = 0; y < r.h; ++y) {
        uint8_t* out = block.row(y);
        const uint8_t* in = image.row(r.y + y) + size_t(r.x) * image.channels;
        for (uint32_t x = 0; x < r.w; ++x, in += image.channels)
            out[x] = image.channels >= 3 ? vyr_paper::gray_of(in[0], in[1], in[2]) : in[0];
    }
    std::vector<uint8_t> sample;
    for (uint32_t y = 0; y < r.h; y += 7)
        for (uint32_t x = 0; x < r.w; x += 7) sample.push_back(block.row(y)[x]);
    const int level = vyr_paper::median(std::move(sample));
    for (uint32_t y = 0; y < r.h; ++y) {
        uint8_t* row = block.row(y);
        uint32_t dark = 0;
        for (uint32_t x = 0; x < r.w; ++x) dark += row[x] + 40 < level;
        if (dark * 10 > r.w * 7) std::fill(row, row + r.w, uint8_t(255));
    }
    // A receipt left in its whole frame is cut at the block's own level: the engine's cut is
    // thrown by a fold's panels lying at different levels. (A cropped receipt is already flat.)
    if (cut) {
        const uint8_t t = vyr_paper::otsu(block);
        for (uint8_t& v : block.data) v = v <= t ? 0 : 255;
    }
    return block;
}

}  // namespace

std::string tesseract_language(const std::string& tag) {
    const Language* lang = language_of(tag);
    return lang ? lang->code : std::string();
}

std::filesystem::path ocr_model_folder() {
    static const std::filesystem::path folder = [] {
        if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return std::filesystem::path(p);
        std::error_code ec;
        for (const char* d :
             {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"})
            if (std::filesystem::is_directory(d, ec)) return std::filesystem::path(d);
        return std::filesystem::path("/usr/share/tesseract-ocr/5/tessdata");
    }();
    return folder;
}

EngineCounts engines_started() {
    return {engines().started(ocr_language_text()), engines().started("osd")};
}

void set_ocr_languages(const std::vector<std::string>& tags,
                       const std::optional<std::filesystem::path>& log) {
    std::lock_guard lock(languages_lock);
    if (!languages) languages = make_language_text(tags, log);
}

std::string ocr_language_text() {
    std::lock_guard lock(languages_lock);
    if (!languages) languages = make_language_text({"en-US"}, std::nullopt);
    return *languages;
}

std::vector<TextLine> recognize_text(const vyr_paper::Image& image, bool want_words, unsigned dpi) {
    auto lines = read_text(image, want_words, dpi);
    return lines ? std::move(*lines) : std::vector<TextLine>{};
}

tl::expected<std::vector<TextLine>, std::string> read_text(const vyr_paper::Image& image, bool want_words,
                                                           unsigned dpi) {
    std::vector<TextLine> lines;
    if (image.width == 0 || image.height == 0 || image.data.size() < image.stride() * image.height)
        return lines;
    if (dpi == 0) dpi = 300;
    const bool narrow = vyr_paper::receipt_width(image.width, image.height, dpi);
    std::optional<Rect> receipt = narrow ? Rect{0, 0, image.width, image.height} : receipt_print(image, dpi);
    const auto mode = receipt ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_AUTO;
    auto lease = engine(ocr_language_text(), mode);
    if (!lease) return tl::unexpected(lease.error());
    auto& api = *lease;
    vyr_paper::Image block;
    int ox = 0, oy = 0;  // the block's place in the page
    if (receipt) {
        block = receipt_block(image, *receipt, !narrow);
        ox = int(receipt->x), oy = int(receipt->y);
        api->SetImage(block.data.data(), int(block.width), int(block.height), 1, int(block.stride()));
    } else {
        api->SetImage(image.data.data(), int(image.width), int(image.height), image.channels,
                      int(image.stride()));
    }
    api->SetSourceResolution(int(std::clamp(dpi, 70u, 2400u)));
    if (api->Recognize(nullptr) != 0) {
        api->Clear();
        return lines;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    using tesseract::RIL_SYMBOL;
    using tesseract::RIL_TEXTLINE;
    using tesseract::RIL_WORD;
    if (it && !it->Empty(RIL_TEXTLINE)) {
        do {
            TextLine line;
            std::string text;
            bool have_first = false;
            int fl = 0, ft = 0, fr = 0, fb = 0, ll = 0, lt = 0, lr = 0, lb = 0;
            do {
                std::string word = take(it->GetUTF8Text(RIL_WORD));
                int l, t, r, b;
                if (!word.empty() && it->BoundingBox(RIL_WORD, &l, &t, &r, &b) && want_words)
                    line.words.push_back({word, float(l + ox), float(t + oy), float(r - l), float(b - t)});
                if (!word.empty()) text += (text.empty() ? "" : " ") + word;
                do {
                    int sl, st, sr, sb;
                    if (it->BoundingBox(RIL_SYMBOL, &sl, &st, &sr, &sb)) {
                        if (!have_first) fl = sl, ft = st, fr = sr, fb = sb, have_first = true;
                        ll = sl, lt = st, lr = sr, lb = sb;
                    }
                    if (it->IsAtFinalElement(RIL_WORD, RIL_SYMBOL)) break;
                } while (it->Next(RIL_SYMBOL));
                if (it->IsAtFinalElement(RIL_TEXTLINE, RIL_WORD)) break;
            } while (it->Next(RIL_WORD));
            const auto cps = code_points(text);
            const size_t letters =
                size_t(std::count_if(cps.begin(), cps.end(), vyr_scan_core::export_::is_letter_or_digit));
            if (utf16_units(cps) > 3 && letters > 2 && have_first) {
                line.found = true;
                line.dx = (ll + lr) / 2.0 - (fl + fr) / 2.0;
                line.dy = (lt + lb) / 2.0 - (ft + fb) / 2.0;
                line.letters = letters;
            }
            if (!text.empty()) lines.push_back(std::move(line));
        } while (it->Next(RIL_TEXTLINE));
    }
    api->Clear();
    return lines;
}

std::optional<Orientation> detect_orientation(const vyr_paper::Image& image) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    // A reduced gray copy keeps the guess cheap while scanning. Orientation detection needs
    // 2000 pixels: on a 1400-pixel copy of a 300 dpi page, 10 pt text is too small for it and
    // quarter turns come out wrong.
    auto size =
        vyr_scan_core::image_io::fit_size(image.width, image.height, kOrientationBox, kOrientationBox);
    auto small = vyr_scan_core::image_io::resize(image, size);
    if (!small) return std::nullopt;
    vyr_paper::Image gray = vyr_paper::to_gray(*small);
    auto lease = engine("osd", tesseract::PSM_OSD_ONLY);
    if (!lease) return std::nullopt;
    auto& api = *lease;
    api->SetImage(gray.data.data(), int(gray.width), int(gray.height), 1, int(gray.stride()));
    // Pages arrive at 300 dpi; the copy's resolution shrinks with it.
    const double factor = double(size.width) / double(image.width);
    api->SetSourceResolution(std::max(70, int(std::lround(300.0 * factor))));
    int degrees = 0;
    float confidence = 0, script_confidence = 0;
    const char* script = nullptr;
    const bool ok = api->DetectOrientationScript(&degrees, &confidence, &script, &script_confidence);
    api->Clear();
    if (!ok) return std::nullopt;
    return Orientation{unsigned(((360 - degrees % 360) % 360) / 90), confidence};
}

namespace {

// The letters of the words the engine reads with confidence in a gray block: text read the right
// way up gives many, text read upside down next to none.
size_t sure_letters(Engines::Lease& api, const vyr_paper::Image& block) {
    api->SetImage(block.data.data(), int(block.width), int(block.height), 1, int(block.stride()));
    api->SetSourceResolution(300);
    // A line read poorly is read once more inverted, as light print on dark: that doubles the
    // upside-down reading and finds no letters that tell the way up.
    api->SetVariable("tessedit_do_invert", "0");
    // The engine asks before each word whether to stop; the words after it stay unread.
    struct Count {
        int words = 0;
    } count;
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void* words, int) { return ++static_cast<Count*>(words)->words > kWordsRead; };
    monitor.cancel_this = &count;
    size_t letters = 0;
    if (api->Recognize(&monitor) == 0) {
        std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
        if (it && !it->Empty(tesseract::RIL_WORD)) {
            do {
                if (it->Confidence(tesseract::RIL_WORD) < kSureWord) continue;
                const auto cps = code_points(take(it->GetUTF8Text(tesseract::RIL_WORD)));
                const auto n =
                    size_t(std::count_if(cps.begin(), cps.end(), vyr_scan_core::export_::is_letter_or_digit));
                if (n >= 3) letters += n;
            } while (it->Next(tesseract::RIL_WORD));
        }
    }
    api->SetVariable("tessedit_do_invert", "1");
    api->Clear();
    return letters;
}

// A block of the page's print, in gray, as the page lies turned by `axis_turns`; none without print.
std::optional<vyr_paper::Image> print_block(const vyr_paper::Image& image, unsigned axis_turns) {
    // The page's gray as laid along that axis, read where it is needed: a turned gray copy of the
    // whole page cost more than the sums and the block take from it.
    const uint32_t axis = axis_turns % 4, pw = image.width, ph = image.height, c = image.channels;
    const uint32_t w = axis % 2 ? ph : pw, h = axis % 2 ? pw : ph, step = 4;
    const auto gray_at = [&](uint32_t x, uint32_t y) -> uint8_t {
        const uint32_t sx = axis == 0 ? x : axis == 1 ? y : axis == 2 ? pw - 1 - x : pw - 1 - y;
        const uint32_t sy = axis == 0 ? y : axis == 1 ? ph - 1 - x : axis == 2 ? ph - 1 - y : x;
        const uint8_t* p = image.row(sy) + size_t(sx) * c;
        return c >= 3 ? vyr_paper::gray_of(p[0], p[1], p[2]) : p[0];
    };
    const uint32_t bw = std::min(w, kCompareWidth), bh = std::min(h, kCompareHeight);
    // The window of `span` samples along `sums` with the most print that is still mostly paper
    // (a bar code or a logo is no text to read; at a fifth of ink, a receipt's bar code and logo
    // kept dark were taken for it); its start in pixels, or none.
    auto window = [&](const std::vector<uint32_t>& sums, uint32_t span,
                      size_t across) -> std::optional<uint32_t> {
        const size_t most = size_t(span) * across / 8;
        size_t best = 0, sum = 0;
        uint32_t at = 0;
        for (uint32_t i = 0; i < sums.size(); ++i) {
            sum += sums[i];
            if (i >= span) sum -= sums[i - span];
            if (i + 1 >= std::min<size_t>(span, sums.size()) && sum <= most && sum > best)
                best = sum, at = (i + 1 >= span ? i + 1 - span : 0) * step;
        }
        if (best < 100) return std::nullopt;
        return at;
    };
    std::vector<uint32_t> cols(w / step + 1, 0);
    for (uint32_t y = 0; y < h; y += step)
        for (uint32_t x = 0, i = 0; x < w; x += step, ++i) cols[i] += gray_at(x, y) < 128;
    const auto bx = window(cols, bw / step, h / step);
    if (!bx) return std::nullopt;
    const uint32_t x0 = std::min(*bx, w - bw);
    std::vector<uint32_t> rows(h / step + 1, 0);
    for (uint32_t y = 0, i = 0; y < h; y += step, ++i)
        for (uint32_t x = x0; x < x0 + bw; x += step) rows[i] += gray_at(x, y) < 128;
    const auto byy = window(rows, bh / step, bw / step);
    if (!byy) return std::nullopt;
    const uint32_t by = std::min(*byy, h - bh), bx0 = x0;
    vyr_paper::Image block(bw, bh, 1);
    for (uint32_t y = 0; y < bh; ++y) {
        uint8_t* row = block.row(y);
        for (uint32_t x = 0; x < bw; ++x) row[x] = gray_at(bx0 + x, by + y);
    }
    return block;
}

// Where orientation detection is unsure (thin receipt print, few lines), the page is read both
// ways along the axis it saw, on a block of the page's print, and the way that gives clearly more
// letters wins, by the letter rules of the reading-direction count: at least 20 letters, 70 % of
// them, and 60 for a quarter turn. With `own_block` the block is also sought on the page turned
// the other way (it is sought from the top, and the first block turned held too few letters on two
// real receipts fed upside down); the one of the two that reads more is read both ways and decides.
std::optional<unsigned> compare_readings(const vyr_paper::Image& image, unsigned axis_turns,
                                         bool own_block = false) {
    // One way, then the other only when that one is unsure, on the same engine: read side by side,
    // the second reading took a spare engine and a thread for pages the first one settled.
    const auto block = print_block(image, axis_turns);
    if (!block) return std::nullopt;
    auto lease = engine(ocr_language_text(), tesseract::PSM_SINGLE_BLOCK);
    if (!lease) return std::nullopt;
    size_t as_is = sure_letters(*lease, *block);
    // Read with confidence as detection laid it, the page needs no other turn: upside-down print
    // is never read so. A quarter turn still asks for the letters it always asks for.
    const bool sure = as_is >= kSureEnough && (axis_turns % 2 == 0 || as_is >= kSureQuarter);
    if (sure) return axis_turns;
    size_t turned = 0;
    if (!own_block) {
        turned = sure_letters(*lease, vyr_paper::quarter_turns(*block, 2));
    } else if (const auto other = print_block(image, axis_turns + 2)) {
        // Two blocks of other print are not weighed against each other: a faint head read the
        // right way gave fewer sure letters than a crisp foot of digits read upside down.
        turned = sure_letters(*lease, *other);
        if (turned > as_is)
            as_is = sure_letters(*lease, vyr_paper::quarter_turns(*other, 2));
        else
            turned = sure_letters(*lease, vyr_paper::quarter_turns(*block, 2));
    }
    const size_t total = as_is + turned, best = std::max(as_is, turned);
    if (best < 20 || best * 10 < total * 7 || as_is == turned) return std::nullopt;
    const unsigned turns = (axis_turns + (turned > as_is ? 2 : 0)) % 4;
    if (turns % 2 == 1 && best < kSureQuarter) return std::nullopt;
    return turns;
}

}  // namespace

void warm_up_upright() {
    engines().warm("osd");
}

std::optional<unsigned> guess_upright_turns(const vyr_paper::Image& image) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    // A receipt's lines run across its width, so it lies as scanned or upside down; detection was
    // unsure on every real one measured (1 to 6) and cost as much as a reading. It is read both
    // ways first, and detection asked only when that leaves it open: its print might run along it.
    const bool narrow =
        image.width < image.height && vyr_paper::receipt_width(image.width, image.height, 300);
    if (narrow)
        if (auto turns = compare_readings(image, 0, true)) return turns;
    auto o = detect_orientation(image);
    if (o && o->confidence >= kOrientationGate) return o->turns;
    if (narrow && (!o || o->turns % 2 == 0)) return std::nullopt;
    if (o && o->confidence < kNoWayUp) return std::nullopt;
    return compare_readings(image, o ? o->turns : 0);
}

tl::expected<std::vector<vyr_scan_core::pdf::Word>, std::string> ocr_hook(const vyr_paper::Image& image,
                                                                          uint32_t dpi) {
    auto lines = read_text(image, true, dpi);
    if (!lines) return tl::unexpected(lines.error());
    std::vector<vyr_scan_core::pdf::Word> words;
    for (auto& line : *lines)
        for (auto& w : line.words) words.push_back(std::move(w));
    return words;
}

std::optional<uint32_t> upright_hook(const vyr_paper::Image& image) {
    auto t = guess_upright_turns(image);
    if (!t) return std::nullopt;
    return uint32_t(*t);
}

}  // namespace vyr_scan
