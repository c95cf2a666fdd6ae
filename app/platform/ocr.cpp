#include "platform/ocr.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/documents/export.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/records/utf8.hpp>

namespace vyr_scan {

namespace {

std::mutex languages_lock;
std::optional<std::string> languages;  // set once, read by every engine's start

// BCP-47 primary subtags (and the two Chinese scripts) to Tesseract's language names.
const std::map<std::string, std::string>& language_table() {
    static const std::map<std::string, std::string> table = {
        {"af", "afr"},          {"ar", "ara"},          {"bg", "bul"},        {"ca", "cat"},
        {"cs", "ces"},          {"cy", "cym"},          {"da", "dan"},        {"de", "deu"},
        {"el", "ell"},          {"en", "eng"},          {"es", "spa"},        {"et", "est"},
        {"eu", "eus"},          {"fa", "fas"},          {"fi", "fin"},        {"fr", "fra"},
        {"ga", "gle"},          {"gl", "glg"},          {"he", "heb"},        {"hi", "hin"},
        {"hr", "hrv"},          {"hu", "hun"},          {"id", "ind"},        {"is", "isl"},
        {"it", "ita"},          {"ja", "jpn"},          {"ko", "kor"},        {"lt", "lit"},
        {"lv", "lav"},          {"ms", "msa"},          {"mt", "mlt"},        {"nb", "nor"},
        {"nl", "nld"},          {"nn", "nor"},          {"no", "nor"},        {"pl", "pol"},
        {"pt", "por"},          {"ro", "ron"},          {"ru", "rus"},        {"sk", "slk"},
        {"sl", "slv"},          {"sq", "sqi"},          {"sr", "srp"},        {"sv", "swe"},
        {"th", "tha"},          {"tr", "tur"},          {"uk", "ukr"},        {"vi", "vie"},
        {"zh-hans", "chi_sim"}, {"zh-hant", "chi_tra"}, {"zh-cn", "chi_sim"}, {"zh-tw", "chi_tra"},
        {"zh", "chi_sim"},
    };
    return table;
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool installed(const std::string& lang) {
    std::vector<std::filesystem::path> dirs;
    if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) dirs.emplace_back(p);
    dirs.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
    dirs.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
    std::error_code ec;
    for (const auto& d : dirs)
        if (std::filesystem::exists(d / (lang + ".traineddata"), ec)) return true;
    return false;
}

std::string make_language_text(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& tag : tags) {
        std::string lang = tesseract_language(tag);
        if (lang.empty() || !installed(lang)) continue;
        if (std::find(out.begin(), out.end(), lang) == out.end()) out.push_back(lang);
    }
    if (out.empty()) return "eng";
    std::string text;
    for (const auto& l : out) text += (text.empty() ? "" : "+") + l;
    return text;
}

// libgomp's, which the engine loads; the header is not there for every compiler that reads this.
extern "C" void omp_set_max_active_levels(int levels);

// One engine per thread: starting one reads tens of megabytes of models.
struct Engine {
    std::unique_ptr<tesseract::TessBaseAPI> api;
    std::string lang;
    bool ok = false;
};

tesseract::TessBaseAPI* engine(Engine& e, const std::string& lang, tesseract::PageSegMode mode) {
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
    // Engines run side by side, one per thread, and their OpenMP teams fought over the cores
    // (4 pages took 20 s each instead of under 1 s). No team on this thread: its regions run here.
    omp_set_max_active_levels(0);
    if (!e.api || e.lang != lang) {
        e.api = std::make_unique<tesseract::TessBaseAPI>();
        e.lang = lang;
        // Orientation detection needs the older engine, which only the "osd" model has.
        const auto oem = lang == "osd" ? tesseract::OEM_TESSERACT_ONLY : tesseract::OEM_LSTM_ONLY;
        e.ok = e.api->Init(nullptr, lang.c_str(), oem) == 0;
        // The engine's own words on why go to its debug file.
        if (!e.ok)
            std::fprintf(stderr, "Text recognition could not start its engine for %s.\n",
                         vyr_scan_core::debug_quote(lang).c_str());
    }
    if (!e.ok) return nullptr;
    e.api->SetPageSegMode(mode);
    return e.api.get();
}

thread_local Engine reader;
constexpr uint32_t kOrientationBox = 2000;
// Below this confidence a page has too little clear text for a guess: measured on rendered
// pages, one line of text gives about 6, five lines 26 and more, blank paper below 1.
constexpr float kOrientationGate = 10.0f;
thread_local Engine orienter;
// A word read with this confidence or more counts for its reading direction.
constexpr float kSureWord = 70.0f;
constexpr uint32_t kCompareWidth = 900, kCompareHeight = 500;
constexpr size_t kSureEnough = 40, kSureQuarter = 60;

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
    const auto& table = language_table();
    std::string t = lower(tag);
    std::replace(t.begin(), t.end(), '_', '-');
    // The longest known prefix: "zh-Hans-CN" by its script, "en-US" by its language.
    for (;;) {
        if (auto it = table.find(t); it != table.end()) return it->second;
        size_t cut = t.rfind('-');
        if (cut == std::string::npos) return {};
        t.resize(cut);
    }
}

void set_ocr_languages(const std::vector<std::string>& tags) {
    std::lock_guard lock(languages_lock);
    if (!languages) languages = make_language_text(tags);
}

std::string ocr_language_text() {
    std::lock_guard lock(languages_lock);
    if (!languages) languages = make_language_text({"en-US"});
    return *languages;
}

std::vector<TextLine> recognize_text(const vyr_paper::Image& image, bool want_words, unsigned dpi) {
    std::vector<TextLine> lines;
    if (image.width == 0 || image.height == 0 || image.data.size() < image.stride() * image.height)
        return lines;
    if (dpi == 0) dpi = 300;
    const bool narrow = vyr_paper::receipt_width(image.width, image.height, dpi);
    std::optional<Rect> receipt = narrow ? Rect{0, 0, image.width, image.height} : receipt_print(image, dpi);
    const auto mode = receipt ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_AUTO;
    tesseract::TessBaseAPI* api = engine(reader, ocr_language_text(), mode);
    if (!api) return lines;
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
    tesseract::TessBaseAPI* api = engine(orienter, "osd", tesseract::PSM_OSD_ONLY);
    if (!api) return std::nullopt;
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

// Engines for a reading beside the caller's own, kept for the next: starting one reads the models.
class SpareEngines {
  public:
    std::unique_ptr<Engine> take() {
        std::lock_guard g(lock_);
        if (free_.empty()) return std::make_unique<Engine>();
        auto e = std::move(free_.back());
        free_.pop_back();
        return e;
    }
    void give(std::unique_ptr<Engine> e) {
        std::lock_guard g(lock_);
        free_.push_back(std::move(e));
    }

  private:
    std::mutex lock_;
    std::vector<std::unique_ptr<Engine>> free_;
};
// Never destroyed: its engines' dictionaries are counted in the engine library's own cache, which
// goes first at exit and would leave them behind.
SpareEngines& spare_engines() {
    static auto* const pool = new SpareEngines;
    return *pool;
}

// The letters of the words the engine reads with confidence in a gray block: text read the right
// way up gives many, text read upside down next to none. A reading whose answer is no longer
// wanted stops at the engine's next word.
size_t sure_letters(Engine& e, const vyr_paper::Image& block, const std::atomic<bool>* stop = nullptr) {
    tesseract::TessBaseAPI* api = engine(e, ocr_language_text(), tesseract::PSM_SINGLE_BLOCK);
    if (!api) return 0;
    api->SetImage(block.data.data(), int(block.width), int(block.height), 1, int(block.stride()));
    api->SetSourceResolution(300);
    // A line read poorly is read once more inverted, as light print on dark: that doubles the
    // upside-down reading and finds no letters that tell the way up.
    api->SetVariable("tessedit_do_invert", "0");
    tesseract::ETEXT_DESC monitor;
    if (stop) {
        monitor.cancel = [](void* flag, int) { return static_cast<std::atomic<bool>*>(flag)->load(); };
        monitor.cancel_this = const_cast<std::atomic<bool>*>(stop);
    }
    size_t letters = 0;
    if (api->Recognize(&monitor) == 0 && !(stop && *stop)) {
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

// Where orientation detection is unsure (thin receipt print, few lines), the page is read both
// ways along the axis it saw, on a block of the page's print, and the way that gives clearly more
// letters wins, by the letter rules of the reading-direction count: at least 20 letters, 70 % of
// them, and 60 for a quarter turn.
std::optional<unsigned> compare_readings(const vyr_paper::Image& image, unsigned axis_turns) {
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
    // (a bar code or a logo is no text to read); its start in pixels, or none.
    auto window = [&](const std::vector<uint32_t>& sums, uint32_t span,
                      size_t across) -> std::optional<uint32_t> {
        const size_t most = size_t(span) * across / 5;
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
    // Both ways at once, the other way on a spare engine: one after the other, a page of dense
    // print that reads as no text took twice as long. The other way is not waited for when this
    // way alone decides.
    const vyr_paper::Image other = vyr_paper::quarter_turns(block, 2);
    auto spare = spare_engines().take();
    std::atomic<bool> decided{false};
    size_t turned = 0;
    std::thread beside;
    try {
        beside = std::thread([&] { turned = sure_letters(*spare, other, &decided); });
    } catch (const std::system_error&) {
        // without a second thread the other way is read after this one, when still wanted
    }
    const size_t as_is = sure_letters(reader, block);
    // Read with confidence as detection laid it, the page needs no other turn: upside-down print
    // is never read so. A quarter turn still asks for the letters it always asks for.
    const bool sure = as_is >= kSureEnough && (axis_turns % 2 == 0 || as_is >= kSureQuarter);
    decided = sure;
    if (beside.joinable())
        beside.join();
    else if (!sure)
        turned = sure_letters(*spare, other);
    spare_engines().give(std::move(spare));
    if (sure) return axis_turns;
    const size_t total = as_is + turned, best = std::max(as_is, turned);
    if (best < 20 || best * 10 < total * 7 || as_is == turned) return std::nullopt;
    const unsigned turns = (axis_turns + (turned > as_is ? 2 : 0)) % 4;
    if (turns % 2 == 1 && best < kSureQuarter) return std::nullopt;
    return turns;
}

}  // namespace

void warm_up_upright() {
    (void)engine(orienter, "osd", tesseract::PSM_OSD_ONLY);
}

std::optional<unsigned> guess_upright_turns(const vyr_paper::Image& image) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    auto o = detect_orientation(image);
    if (o && o->confidence >= kOrientationGate) return o->turns;
    return compare_readings(image, o ? o->turns : 0);
}

std::vector<vyr_scan_core::pdf::Word> ocr_hook(const vyr_paper::Image& image, uint32_t dpi) {
    std::vector<vyr_scan_core::pdf::Word> words;
    for (auto& line : recognize_text(image, true, dpi))
        for (auto& w : line.words) words.push_back(std::move(w));
    return words;
}

std::optional<uint32_t> upright_hook(const vyr_paper::Image& image) {
    auto t = guess_upright_turns(image);
    if (!t) return std::nullopt;
    return uint32_t(*t);
}

}  // namespace vyr_scan
