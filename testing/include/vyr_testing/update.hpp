/*
 * Gives tests everything needed to stage an update: a signed release message, a zip to go with it,
 * and a way to tell whether a folder changed. Key pairs are derived from fixed seeds, and signing
 * runs over a newline-joined text of version, platform and hash. A folder is turned into a sorted
 * list of entries, which a test can alter before it is written as a zip. A snapshot taken before
 * and after an operation can then be compared as a plain map.
 */
#pragma once
// Shared by the updater's tests: the fixed-seed release key, signatures, zips and tree snapshots.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/http/http.hpp"

namespace update_test {

namespace fs = std::filesystem;

// RFC 8032's first test key.
inline constexpr std::string_view kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The Ed25519 public key belonging to kSeedHex: unhex of it equals release_key().public_key().
inline constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Reads two digits at a time, so "9d61" gives the bytes 0x9d and 0x61. The bound i + 1 < size
// drops an odd last digit.
inline std::vector<unsigned char> unhex(std::string_view h) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// libsodium's secret key already contains the public one, so signing needs only sk.
struct Key {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    std::vector<unsigned char> public_key() const { return {pk.begin(), pk.end()}; }
};

inline Key key_from_seed(std::string_view seed_hex) {
    // A repeated sodium_init returns 1, which is no failure; only a negative result is.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    Key k;
    // Reads 32 bytes of seed, so seed_hex has to hold 64 digits.
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), unhex(seed_hex).data());
    return k;
}

inline Key release_key() {
    return key_from_seed(kSeedHex);
}
// A valid pair unrelated to release_key, for signatures that are well formed but made by the wrong
// key.
inline Key other_key() {
    return key_from_seed("0101010101010101010101010101010101010101010101010101010101010101");
}

// Standard Base64 of the signature over exactly `message`.
inline std::string sign_message(const Key& k, std::string_view message) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         k.sk.data());
    // The length macro counts the closing NUL, so b64 can be returned as a C string.
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

// The signed text has four lines and no newline at its end; a change to the order or the
// separators gives a different signature.
inline std::string sign(const Key& k, std::string_view version, std::string_view platform,
                        std::string_view sha) {
    return sign_message(k, fmt::format("vyr-scan\n{}\n{}\n{}", version, platform, sha));
}

// One zip entry; `mode` carries the file type bits.
struct Entry {
    std::string name;
    unsigned mode = S_IFREG | 0644;
    std::string data;
    // write_zip passes mode and link on separately, so a link's mode has to carry S_IFLNK itself.
    std::string link;  // for a symbolic link
};

// Entries for a folder tree, named "{prefix}/{relative path}".
inline std::vector<Entry> entries_of(const fs::path& root, const std::string& prefix) {
    std::vector<Entry> out;
    struct stat st {};
    ::lstat(root.c_str(), &st);
    out.push_back({prefix + "/", st.st_mode, {}, {}});
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
    // Directory iteration has no fixed order. Sorting makes the list repeatable and puts each
    // folder before what it holds.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        ::lstat(p.c_str(), &st);
        std::string name = prefix + "/" + p.lexically_relative(root).string();
        if (S_ISDIR(st.st_mode)) {
            out.push_back({name + "/", st.st_mode, {}, {}});
        } else {
            out.push_back({name, st.st_mode, vyr_testing::read_text(p), {}});
        }
    }
    return out;
}

// Writes the entries with libarchive's zip writer, stored unless `deflate` (the tests are mostly
// about the tree).
inline void write_zip(const fs::path& zip, const std::vector<Entry>& entries, bool deflate = false) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (deflate)
        archive_write_zip_set_compression_deflate(a);
    else
        archive_write_zip_set_compression_store(a);
    if (archive_write_open_filename(a, zip.c_str()) != ARCHIVE_OK) throw std::runtime_error("zip open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mode(entry, e.mode);
        // One fixed time for all entries keeps the clock out of the archive.
        archive_entry_set_mtime(entry, 1763368200, 0);
        if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
        // The size goes into the entry before its header is written; the data follows separately.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
            // These are plain C handles, so both are released by hand before the throw.
            archive_entry_free(entry);
            archive_write_free(a);
            throw std::runtime_error("zip entry " + e.name + ": " + why);
        }
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, without which the archive is incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// What a tree holds: for each path its mode and the SHA-256 of its bytes (links: their target).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives the same empty map as an empty folder.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The octal mode includes the file type: a folder reads "40755", an executable "100755"
        // and its hash.
        std::string what = fmt::format("{:o}", st.st_mode);
        if (S_ISREG(st.st_mode))
            what += " " + vyr_scan_core::http::sha256_hex(vyr_testing::read_text(e.path()));
        if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(e.path()).string();
        out[e.path().lexically_relative(root).string()] = what;
    }
    return out;
}

}  // namespace update_test
