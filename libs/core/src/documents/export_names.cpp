// The names a saved PDF goes by, and the text line they may take.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "documents/export_internal.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::export_ {

namespace fs = std::filesystem;

namespace {

bool has_letter_or_digit(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        if (is_letter_or_digit(next_scalar(text, pos))) return true;
    }
    return false;
}

// Splits at Unicode white space, drops empty pieces and joins the rest with one blank.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        if (is_white_space(next_scalar(text, pos))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// At most `count` scalar values (an invalid byte counts as one).
std::string_view first_scalars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t i = 0; i < count && pos < text.size(); ++i) next_scalar(text, pos);
    return text.substr(0, pos);
}

// The longest start of `text` of at most `bytes` bytes that ends between two scalar values.
std::string_view whole_scalars(std::string_view text, size_t bytes) {
    size_t pos = 0;
    for (size_t next = 0; next < text.size();) {
        next_scalar(text, next);
        if (next > bytes) break;
        pos = next;
    }
    return text.substr(0, pos);
}

constexpr size_t kNameBytes = 200;

// Trims, from both ends, every scalar value for which `trim` holds.
template <class Pred>
std::string_view trim_by(std::string_view text, Pred trim) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t pos = begin;
        if (!trim(next_scalar(text, pos))) break;
        begin = pos;
    }
    text.remove_prefix(begin);
    // Walk forward to find where the trailing run starts.
    size_t keep = 0;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = next_scalar(text, pos);
        if (!trim(c)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string clean_line(std::string_view line) {
    std::string kept;
    kept.reserve(line.size());
    for (char c : line) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '/' || c == ':' || c == '\\') continue;
        kept += c;
    }
    return std::string(first_scalars(collapse_white_space(kept), 60));
}

}  // namespace

std::string first_line(const std::vector<pdf::Word>& words) {
    std::vector<const pdf::Word*> line;
    for (const auto& w : words) {
        if (has_letter_or_digit(w.text)) line.push_back(&w);
    }
    if (line.empty()) return {};
    std::stable_sort(line.begin(), line.end(),
                     [](const pdf::Word* a, const pdf::Word* b) { return a->y < b->y; });
    const pdf::Word& top = *line.front();
    const float mid = top.y + top.h * 0.5f;
    const float reach = 0.6f * top.h;
    std::erase_if(line, [&](const pdf::Word* w) { return !(std::fabs(w->y + w->h * 0.5f - mid) < reach); });
    std::stable_sort(line.begin(), line.end(),
                     [](const pdf::Word* a, const pdf::Word* b) { return a->x < b->x; });
    std::string out;
    for (const auto* w : line) {
        if (!out.empty()) out += ' ';
        out += w->text;
    }
    return out;
}

std::string file_name(std::string_view pattern, const batch::Batch& batch, const profile::Profile& profile,
                      std::string_view first_line) {
    const std::string date = batch.local_time("%Y-%m-%d");
    const std::string time = batch.local_time("%H.%M.%S");
    const std::string line = clean_line(first_line);

    std::string name = replace_all(pattern, "{date}", date);
    name = replace_all(name, "{time}", time);
    name = replace_all(name, "{profile}", profile.name);
    name = replace_all(name, "{first-line}", trim_by(line, is_white_space));
    // One name inside the destination folder: a slash typed into the pattern or the profile's
    // name would lead out of it (or into a folder that is not there), a NUL would cut the path.
    std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });
    name = collapse_white_space(name);
    auto trim = [](std::string_view text) {
        return trim_by(text, [](char32_t c) { return is_white_space(c) || c == U'-' || c == U'.'; });
    };
    // Room for " 99.pdf.part" within the 255 bytes a file name may hold.
    std::string_view trimmed = trim(name);
    if (trimmed.size() > kNameBytes) trimmed = trim(whole_scalars(trimmed, kNameBytes));
    if (trimmed.empty()) return fmt::format("Scan {} {}", date, time);
    return std::string(trimmed);
}

fs::path copy_name(const fs::path& folder, std::string_view name, uint64_t k) {
    return folder / (k < 2 ? fmt::format("{}.pdf", name) : fmt::format("{} {}.pdf", name, k));
}

fs::path unique(const fs::path& folder, std::string_view name) {
    uint64_t k = 1;
    while (exists_at(copy_name(folder, name, k))) ++k;
    return copy_name(folder, name, k);
}

}  // namespace vyr_scan_core::export_
