#include "platform/ocr.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/documents/export.hpp>
#include <vyr_scan_core/pages/image_io.hpp>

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
    // Engines run side by side, one per thread, and their OpenMP teams fought over the cores
    // (4 pages took 20 s each instead of under 1 s). No team on this thread: its regions run here.
    omp_set_max_active_levels(0);
    if (!e.api || e.lang != lang) {
        e.api = std::make_unique<tesseract::TessBaseAPI>();
        e.lang = lang;
        // Orientation detection needs the older engine, which only the "osd" model has.
        const auto oem = lang == "osd" ? tesseract::OEM_TESSERACT_ONLY : tesseract::OEM_LSTM_ONLY;
        e.ok = e.api->Init(nullptr, lang.c_str(), oem) == 0;
        if (e.ok) e.api->SetVariable("debug_file", "/dev/null");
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
    const auto mode = vyr_paper::receipt_width(image.width, image.height, dpi) ? tesseract::PSM_SINGLE_BLOCK
                                                                               : tesseract::PSM_AUTO;
    tesseract::TessBaseAPI* api = engine(reader, ocr_language_text(), mode);
    if (!api) return lines;
    api->SetImage(image.data.data(), int(image.width), int(image.height), image.channels,
                  int(image.stride()));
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
                    line.words.push_back({word, float(l), float(t), float(r - l), float(b - t)});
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

std::optional<unsigned> guess_upright_turns(const vyr_paper::Image& image) {
    auto o = detect_orientation(image);
    if (!o) return std::nullopt;
    if (o->confidence < kOrientationGate) return std::nullopt;
    return o->turns;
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
