/*
 * Runs the update path from the signed release list to the replaced app bundle, using a local
 * HTTPS server and real folders in a temporary tree. The fixture tests share one flow: build an
 * archive from a changed copy of the bundle, serve it with its digest, call install, then compare
 * a snapshot of the installed copy with an earlier one. The later suites call the swap, the
 * relaunch and the bundle lookup directly on small trees they make themselves. The key, the
 * certificate file and the size bounds reach the update code through set_seam, so a test must set
 * the seam before it installs, and TearDown clears it for the next one.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vyr_testing/https_server.hpp>
#include <vyr_testing/update.hpp>

#include "vyr_scan_core/update/update.hpp"

namespace update = vyr_scan_core::update;
namespace fs = std::filesystem;
using nlohmann::json;
using update_test::Entry;
using vyr_testing::HttpsServer;
using vyr_testing::read_text;
using vyr_testing::TempDir;
using vyr_testing::write_text;

namespace {

// Relative to the bundle, so it can be appended to any bundle path. It contains a blank, so a
// shell command needs shell_word around a path made from it.
const std::string kProgram = "Contents/MacOS/Vyr Scan";

// The bundle the build installs (the update_bundle fixture), copied with its modes.
fs::path installed_build() {
    return vyr_testing::binary_dir() / "update-install" / "Vyr Scan.app";
}

// Snapshots are compared by mode as well as content, so the modes are set from the source one by
// one instead of being left to the copy and the umask. The top folder needs its own call because
// the iterator yields what is inside it and not the folder itself.
void copy_with_modes(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    fs::permissions(to, fs::status(from).permissions());
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        // The path below the source is put onto the target: from/Contents/MacOS gives
        // Contents/MacOS, and so to/Contents/MacOS.
        fs::permissions(to / e.path().lexically_relative(from), e.status().permissions());
    }
}

// Replaces each occurrence, since a plist can hold the version under more than one key. The search
// starts again from the front after each replacement, so the new version must differ from
// 26.1117.1 or the loop would not end. A plist without the old version is written back unchanged,
// with no error.
void set_plist_version(const fs::path& bundle, const std::string& version) {
    fs::path plist = bundle / "Contents" / "Info.plist";
    std::string text = read_text(plist);
    std::string old = "<string>26.1117.1</string>";
    for (auto at = text.find(old); at != std::string::npos; at = text.find(old)) {
        text.replace(at, old.size(), "<string>" + version + "</string>");
    }
    write_text(plist, text);
}

// Looks at the names directly in the folder, not below it. The swap puts its copies beside the
// app, with .new- or .old- and a process id after the bundle's name, so callers pass the parent of
// the bundle. A folder that does not exist throws.
bool has_leftovers(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        if (n.find(".new-") != std::string::npos || n.find(".old-") != std::string::npos ||
            n == ".vyr-scan-write-test") {
            return true;
        }
    }
    return false;
}

// An installed copy of the build in apps/, a release tree (that bundle saying 26.1118.0, with a
// marker file) in release/, a server for the archive and the release key through the seam.
class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves SetUp early with server still null. TearDown runs all the same, so it
        // must not touch the server.
        if (!fs::exists(installed_build() / kProgram))
            GTEST_SKIP() << "no installed build (the app is not built)";
        fs::create_directories(tmp.path() / "server");
        fs::create_directories(tmp.path() / "apps");
        fs::create_directories(tmp.path() / "release");
        installed = tmp.path() / "apps" / "Vyr Scan.app";
        copy_with_modes(installed_build(), installed);
        release_tree = tmp.path() / "release" / "Vyr Scan.app";
        copy_with_modes(installed_build(), release_tree);
        set_plist_version(release_tree, "26.1118.0");
        write_text(release_tree / "Contents" / "Resources" / "marker.txt", "26.1118.0 was here\n");
        // An unusual mode on the marker shows that modes travel through the archive: a file
        // created with default modes would come out different from 0640 and fail the snapshot
        // comparison.
        fs::permissions(release_tree / "Contents" / "Resources" / "marker.txt", fs::perms(0640));
        // Only the path is set and the folder is not made. Tests read its presence afterwards as a
        // sign of how far an installation got.
        work = tmp.path() / "data" / "updates";
        server = std::make_unique<HttpsServer>(tmp.path() / "server");
        update::Seam seam;
        // The private half of this key signs the release list in the tests, and the certificate
        // file belongs to the local server, so the server has to exist before the seam is filled.
        seam.key = update_test::release_key().public_key();
        seam.ca_file = server->ca_file();
        update::set_seam(seam);
        // Taken last, when the installed copy is complete. The failure tests compare against it.
        before = update_test::snapshot(installed);
    }
    void TearDown() override {
        // The seam outlives the fixture object, so without this a later test would run with this
        // test's key, certificate and bounds.
        update::set_seam({});
        ::unsetenv("VYR_SCAN_UPDATE_URL");
    }

    // Zips the entries, serves them and gives the release for them.
    update::Release publish(const std::vector<Entry>& entries, const std::string& version = "26.1118.0") {
        // The digest is worked out in serve, after the archive is written, so the order of these
        // steps matters.
        fs::path zip = tmp.path() / "server" / "release.zip";
        update_test::write_zip(zip, entries);
        return serve(zip, version);
    }
    // The digest comes from the file as it is at this moment. A spoiled archive therefore matches
    // its own digest and gets past the download check, so the error has to come from a later step.
    // A test that wants a mismatch changes the file after this call.
    update::Release serve(const fs::path& zip, const std::string& version = "26.1118.0") {
        server->set_rules(json::array({{{"match", "GET /Vyr-Scan.zip"}, {"file", zip.string()}}}));
        return {version, server->url() + "/Vyr-Scan.zip", vyr_scan_core::http::sha256_hex(read_text(zip)),
                server->url() + "/"};
    }
    std::vector<Entry> release_entries() const {
        return update_test::entries_of(release_tree, "Vyr Scan.app");
    }

    // Declared before the server, so it is destroyed after it: members go in reverse order, and
    // the server stops before its folder is removed.
    TempDir tmp;
    fs::path installed, release_tree, work;
    std::unique_ptr<HttpsServer> server;
    std::map<std::string, std::string> before;
};

TEST_F(UpdateInstall, ListedSignedReleaseReplacesTheInstalledCopy) {
    fs::path zip = tmp.path() / "server" / "Vyr-Scan-26.1118.0.zip";
    update_test::write_zip(zip, release_entries());
    std::string sha = vyr_scan_core::http::sha256_hex(read_text(zip));
    // The signature is made from the version, the platform and the digest together, with the key
    // whose public half SetUp put in the seam. All three must equal what the list says for check
    // to accept the entry.
    json list = {
        {"version", "26.1118.0"},
        {"platforms",
         {{std::string(update::kPlatform),
           {{"file", "Vyr-Scan-26.1118.0.zip"},
            {"sha256", sha},
            {"sig", update_test::sign(update_test::release_key(), "26.1118.0", update::kPlatform, sha)}}}}}};
    server->set_rules(json::array({{{"match", "GET /latest.json"}, {"body", list.dump()}},
                                   {{"match", "GET /Vyr-Scan-26.1118.0.zip"}, {"file", zip.string()}}}));
    ::setenv("VYR_SCAN_UPDATE_URL", server->url().c_str(), 1);

    auto offer = update::check("26.1117.1");
    // The result has two layers: the outer one fails with an error, and the inner one is empty
    // when there is nothing to offer. Both are tested before the double dereference below.
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    auto done = update::install(**offer, work, installed);
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(read_text(installed / "Contents" / "Resources" / "marker.txt"), "26.1118.0 was here\n");
    EXPECT_NE(read_text(installed / "Contents" / "Info.plist").find("<string>26.1118.0</string>"),
              std::string::npos);
    // Comparing whole trees also shows that no file of the old bundle survived: one that is absent
    // from the release would appear as an extra entry.
    EXPECT_EQ(update_test::snapshot(installed), update_test::snapshot(release_tree)) << "contents and modes";
    EXPECT_FALSE(has_leftovers(installed.parent_path()));
    // The work folder goes after a success. After a failed unpacking it stays, which the tests of
    // spoiled archives check.
    EXPECT_FALSE(fs::exists(work));
    auto command = update::relaunch_command(installed);
    EXPECT_EQ(command.back(), (installed / kProgram).string());
    EXPECT_TRUE(fs::is_regular_file(command.back()));
    auto seen = server->requests();
    // Exactly two requests: seen[0] is the list and seen[1] the archive. The user agent carries
    // the running version, 26.1117.1, and not the one being fetched.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].line, "GET /Vyr-Scan-26.1118.0.zip HTTP/1.1");
    EXPECT_EQ(seen[1].header("User-Agent"), "VyrScan/26.1117.1");
}

// The archive still holds "Vyr Scan.app" while the target is "Scanner.app", so the final name must
// come from the path given to install. The check on the old path catches a second app created
// beside the renamed one.
TEST_F(UpdateInstall, BundleRenamedByTheUserIsReplacedUnderItsName) {
    fs::path renamed = tmp.path() / "apps" / "Scanner.app";
    fs::rename(installed, renamed);
    auto done = update::install(publish(release_entries()), work, renamed);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::exists(renamed / "Contents" / "Resources" / "marker.txt"));
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(has_leftovers(renamed.parent_path()));
}

TEST_F(UpdateInstall, FolderThatCannotBeWrittenIsNamed) {
    // /sys refuses new files even to root, who ignores a folder's 0555.
    auto done = update::swap_in(release_tree, "/sys/Vyr Scan.app");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "/sys cannot be written by this account");
    // The root has no folder above it in which a copy could be put, so it gets a sentence of its
    // own instead of the one about writing.
    done = update::swap_in(release_tree, "/");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no folder for the app");
}

// Bytes 18 and 19 of an ELF header hold the machine number, low byte first on these platforms: 183
// becomes 0xb7, 0x00. The rest stays the real program, so the machine is the one thing wrong with
// it. The input must be at least 20 bytes long.
std::string elf_for(const std::string& program, uint16_t machine) {
    std::string bytes = program;
    bytes[18] = static_cast<char>(machine & 0xff);
    bytes[19] = static_cast<char>(machine >> 8);
    return bytes;
}

// Each row spoils the release one way; the installation stops with the row's sentence and the
// installed copy is the same file for file.
TEST_F(UpdateInstall, SpoiledReleaseLeavesTheInstalledCopyAlone) {
    // The process id keeps the name apart from that of another run, because one row aims at the
    // shared /tmp folder.
    const std::string escape = fmt::format("vyr-update-escape-{}", ::getpid());
    const std::string not_unpacked = "the update could not be unpacked: ";
    const std::string foreign =
        "the update is not a Vyr Scan build for this computer: Contents/MacOS/Vyr Scan ";
    const std::string program = read_text(release_tree / kProgram);
    // Gives a fresh list of entries with the change applied to the one whose full name matches.
    // Folder names end in a slash and must be written so. A path that matches nothing yields an
    // intact release, which would install and so fail the row at its ASSERT_FALSE.
    auto changed = [&](const std::string& path, auto change) {
        auto entries = release_entries();
        for (auto& e : entries) {
            if (e.name == "Vyr Scan.app/" + path) change(e);
        }
        return entries;
    };
    // The extra entry goes last, after a complete and valid tree, so a refusal cannot be owed to
    // something absent from the archive.
    auto plus = [&](Entry extra) {
        auto entries = release_entries();
        entries.push_back(std::move(extra));
        return entries;
    };
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        std::string expect;
        // One row overrides this: it offers 26.1118.1 while the plist inside says 26.1118.0.
        std::string version = "26.1118.0";
    };
    const Row rows[] = {
        {"other bundle name", update_test::entries_of(release_tree, "Other.app"),
         "the update has no Vyr Scan.app in it"},
        {"plist 26.1118.0 for 26.1118.1", release_entries(),
         "the update is not the Vyr Scan version it says it is", "26.1118.1"},
        {"no identifier",
         changed("Contents/Info.plist",
                 [](Entry& e) { e.data.replace(e.data.find("app.vyr.scan"), 12, "app.vyr.scam"); }),
         "the update is not the Vyr Scan version it says it is"},
        {"entry ../x", plus({"../" + escape, S_IFREG | 0644, "x", {}}),
         not_unpacked + "\"../" + escape + "\" leads out of the folder"},
        {"escape in a name", plus({"../" + escape + "\x1b[2J\x07", S_IFREG | 0644, "x", {}}),
         not_unpacked + "\"../" + escape + "\\u{1b}[2J\\u{7}\" leads out of the folder"},
        {"entry /x", plus({"/tmp/" + escape, S_IFREG | 0644, "x", {}}),
         not_unpacked + "\"/tmp/" + escape + "\" is an absolute name"},
        {"link", plus({"Vyr Scan.app/Contents/passwd", S_IFLNK | 0777, "", "/etc/passwd"}),
         not_unpacked + "\"Vyr Scan.app/Contents/passwd\" is a link"},
        {"set-id entry", changed("Contents/MacOS/Vyr Scan", [](Entry& e) { e.mode = S_IFREG | 04755; }),
         not_unpacked + "\"Vyr Scan.app/Contents/MacOS/Vyr Scan\" has a set-id or sticky bit"},
        {"sticky folder", changed("Contents/MacOS/", [](Entry& e) { e.mode = S_IFDIR | 01755; }),
         not_unpacked + "\"Vyr Scan.app/Contents/MacOS/\" has a set-id or sticky bit"},
        {"program a script",
         changed("Contents/MacOS/Vyr Scan", [](Entry& e) { e.data = "#!/bin/sh\nexec /bin/true\n"; }),
         foreign + "is not a 64-bit x86-64 program"},
        {"aarch64 program",
         changed("Contents/MacOS/Vyr Scan", [&](Entry& e) { e.data = elf_for(program, 183); }),
         foreign + "is not a 64-bit x86-64 program"},
        {"program not executable",
         changed("Contents/MacOS/Vyr Scan", [](Entry& e) { e.mode = S_IFREG | 0644; }),
         foreign + "is not executable"},
        {"program a folder",
         [&] {
             // A folder entry in a zip is told by its trailing slash, so mode, data and name
             // change together. The name is compared before the change is made, so altering it
             // here is fine.
             auto entries = changed("Contents/MacOS/Vyr Scan", [](Entry& e) {
                 e.mode = S_IFDIR | 0755;
                 e.data.clear();
                 e.name += "/";
             });
             return entries;
         }(),
         foreign + "is not a regular file"},
    };
    // The rows share the installed copy and the work folder. Each row after the first therefore
    // also starts with whatever the failed one before it left in the work folder.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto done = update::install(publish(r.entries, r.version), work, installed);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), r.expect);
        EXPECT_EQ(update_test::snapshot(installed), before);
        EXPECT_FALSE(has_leftovers(installed.parent_path()));
        EXPECT_TRUE(fs::exists(work)) << "the work folder stays after a failure";
        // The archive is unpacked in work/unpacked-<version>, so an entry "../name" that got
        // through would land in work itself, and "/tmp/name" in /tmp. These checks look at just
        // those places.
        EXPECT_FALSE(fs::exists(work / escape));
        EXPECT_FALSE(fs::exists("/tmp/" + escape));
        EXPECT_FALSE(
            fs::exists(work / fmt::format("unpacked-{}", r.version) / "Vyr Scan.app/Contents/passwd"));
    }
}

// A small archive that unpacks to far more than it weighs, and a tree past the fixed cap: the
// unpacking stops, what came out goes, and the installed copy stays as it was.
TEST_F(UpdateInstall, UnpackingStopsPastItsBound) {
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        bool deflate;
        std::uint64_t cap;
    };
    // 16 << 20 is 16,777,216 bytes. Equal bytes compress to almost nothing, which makes the
    // archive tiny beside its content.
    const Entry zeros{
        "Vyr Scan.app/Contents/Resources/zeros", S_IFREG | 0644, std::string(16 << 20, '\0'), {}};
    const Row rows[] = {
        {"16 MiB of zeros in a few kilobytes", {zeros}, true, update::Seam{}.unpack_cap},
        {"a tree past the cap", release_entries(), false, 1 << 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A whole seam is handed over, so the key and the certificate file have to be given again
        // along with the new cap.
        update::Seam seam;
        seam.key = update_test::release_key().public_key();
        seam.ca_file = server->ca_file();
        seam.unpack_cap = r.cap;
        update::set_seam(seam);
        fs::path zip = tmp.path() / "server" / "release.zip";
        update_test::write_zip(zip, r.entries, r.deflate);
        // The bound is the smaller of the fixed cap and the archive's size times the ratio. Were
        // the ratio 100, an archive of 20,000 bytes could unpack to 2,000,000, unless the cap is
        // lower. The second row stores its files uncompressed with a cap of 1 << 20, or 1,048,576
        // bytes.
        const std::uint64_t limit = std::min<std::uint64_t>(r.cap, fs::file_size(zip) * seam.unpack_ratio);
        // The zeros row proves something only if its 16 MiB exceed the limit, so the test stops
        // here if a larger ratio or cap ever changes that.
        ASSERT_LT(limit, 16u << 20);
        auto done = update::install(serve(zip), work, installed);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(),
                  fmt::format("the update could not be unpacked: it unpacks to more than {} bytes", limit));
        // The half-unpacked tree is removed while the work folder around it stays.
        EXPECT_FALSE(fs::exists(work / "unpacked-26.1118.0"));
        EXPECT_TRUE(fs::exists(work));
        EXPECT_EQ(update_test::snapshot(installed), before);
    }
}

// What libarchive's writer will not write, a device node, which its own secure flags let
// through, and a FIFO, which its zip reader calls a regular file.
TEST_F(UpdateInstall, DeviceAndFifoEntriesAreRefused) {
    // The modes are Python octal literals: 0o020644 is a character device and 0o010644 a FIFO,
    // both with permissions 0644.
    for (const auto& [name, mode] :
         {std::pair<std::string, const char*>{"dev", "0o020644"}, {"pipe", "0o010644"}}) {
        SCOPED_TRACE(name);
        fs::path zip = tmp.path() / "server" / "special.zip";
        update_test::write_zip(zip, release_entries());
        // Python's zipfile appends the entry to an otherwise valid release. A zip made on Unix
        // (create_system 3) keeps the file mode in the upper 16 bits of external_attr, hence the
        // shift. The digest is taken by serve afterwards, so the changed archive still passes the
        // download check.
        auto r =
            vyr_testing::shell(fmt::format("python3 -c 'import sys, zipfile\n"
                                           "z = zipfile.ZipFile(sys.argv[1], \"a\")\n"
                                           "i = zipfile.ZipInfo(\"Vyr Scan.app/Contents/{}\")\n"
                                           "i.create_system = 3\n"
                                           "i.external_attr = {} << 16\n"
                                           "z.writestr(i, b\"\")\n"
                                           "z.close()' {}",
                                           name, mode, vyr_testing::shell_word(zip)));
        ASSERT_EQ(r.status, 0) << r.out;
        auto done = update::install(serve(zip), work, installed);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(),
                  fmt::format("the update could not be unpacked: \"Vyr Scan.app/Contents/{}\" is a "
                              "device or another special file",
                              name));
        EXPECT_FALSE(fs::exists(work / "unpacked-26.1118.0" / "Vyr Scan.app/Contents" / name));
        EXPECT_EQ(update_test::snapshot(installed), before);
    }
}

// Failures before the digest is known write nothing at all, not even the work folder.
TEST_F(UpdateInstall, DownloadThatIsNotTheSignedOneWritesNothing) {
    fs::path zip = tmp.path() / "server" / "release.zip";
    update_test::write_zip(zip, release_entries());
    // The digest must be taken before the byte is flipped below. Changing one bit of the last byte
    // keeps the length, so the digest alone can tell the difference.
    update::Release release = serve(zip);
    std::string bytes = read_text(zip);
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    write_text(zip, bytes);
    auto done = update::install(release, work, installed);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the download does not match the signed release; nothing was changed");
    EXPECT_FALSE(fs::exists(work));

    // Serving again takes the digest of the changed file, so it now matches. What is left to fail
    // is the size: the bound is one byte less than the archive.
    release = serve(zip);
    update::Seam seam;
    seam.ca_file = server->ca_file();
    seam.download_size = bytes.size() - 1;
    update::set_seam(seam);
    done = update::install(release, work, installed);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), fmt::format("the answer is longer than {} bytes", bytes.size() - 1));
    EXPECT_FALSE(fs::exists(work));

    server->set_rules(json::array({{{"status", 404}}}));
    done = update::install(release, work, installed);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "could not download the update: The requested URL returned error: 404");
    // The version becomes part of a folder name under work, where "../../x" would climb out. Both
    // functions can be called on their own, so each has to refuse it, and the absent work folder
    // shows that they do so before writing.
    release.version = "../../x";
    EXPECT_EQ(update::download(release, work).error(), "the release list has no version");
    EXPECT_EQ(update::unpack_and_check(zip, work, "../../x").error(), "the release list has no version");
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(update_test::snapshot(installed), before);
}

TEST_F(UpdateInstall, InstalledProgramMakesABatch) {
    TempDir home;
    fs::path page = home.path() / "page.png";
    // Writes a white greyscale PNG of 64 by 64 pixels without an image library. Each row is a
    // filter byte 0 and 64 bytes of 0xff, so 64 × 65 = 4,160 bytes are compressed. A chunk is its
    // length, type, data and a CRC over type and data. The backslashes are doubled so that Python,
    // not C++, reads the escapes.
    auto made =
        vyr_testing::shell(fmt::format("python3 -c 'import sys, zlib, struct\n"
                                       "def chunk(t, d): return struct.pack(\">I\", len(d)) + t + d + "
                                       "struct.pack(\">I\", zlib.crc32(t + d))\n"
                                       "raw = b\"\".join(b\"\\x00\" + b\"\\xff\" * 64 for _ in range(64))\n"
                                       "open(sys.argv[1], \"wb\").write(b\"\\x89PNG\\r\\n\\x1a\\n\" + "
                                       "chunk(b\"IHDR\", struct.pack(\">IIBBBBB\", 64, 64, 8, 0, 0, 0, 0)) + "
                                       "chunk(b\"IDAT\", zlib.compress(raw)) + chunk(b\"IEND\", b\"\"))' {}",
                                       vyr_testing::shell_word(page)));
    ASSERT_EQ(made.status, 0) << made.out;
    // The page is given by a relative name, so the command first changes to the folder that holds
    // it.
    auto r = vyr_testing::shell(fmt::format(
        "cd {} && VYR_SCAN_HOME={} {} --make-batch page.png", vyr_testing::shell_word(home.path()),
        vyr_testing::shell_word(home.path()), vyr_testing::shell_word(installed / kProgram)));
    EXPECT_EQ(r.status, 0) << r.out;
}

// ---- relaunch -------------------------------------------------------------------------------

#ifdef VYR_PROBE
// The swap's own copy of a fresh tree, beside an installed bundle that is only a program file: a
// tree nested past what a call stack holds, modes that let anyone write, a FIFO. Each ends in an
// installed copy with safe modes or a sentence, and nothing of the swap is left beside it.
TEST(UpdateSwap, CopiesAnyDepthWithSafeModesAndRefusesSpecialFiles) {
    // Linux limits a path to 4,096 bytes with its ending zero. 2,000 times "/d" takes 4,000 of
    // them, leaving 95 for the temporary folder, the bundle and the file name. A greater depth
    // would make the mkdir and read_text calls below fail, since they use full paths.
    constexpr int kDepth = 2000;
    struct Row {
        const char* name;
        // Changes the fresh tree before the swap. An ASSERT inside it ends only the lambda, so the
        // row still goes on to the swap.
        std::function<void(const fs::path& fresh)> make;
        std::string expect;  // the error; empty: installed
    };
    const Row rows[] = {
        {"2,000 folders deep",
         [](const fs::path& fresh) {
             fs::path p = fresh / "Contents";
             for (int i = 0; i < kDepth; ++i) {
                 p /= "d";
                 ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << i << ": " << std::strerror(errno);
             }
             write_text(p / "f", "deep");
         },
         ""},
        {"mode 0777",
         [](const fs::path& fresh) {
             fs::permissions(fresh / kProgram, fs::perms(0777));
             fs::permissions(fresh / "Contents" / "MacOS", fs::perms(0777));
         },
         ""},
        {"a FIFO",
         [](const fs::path& fresh) { ASSERT_EQ(::mkfifo((fresh / "Contents" / "pipe").c_str(), 0644), 0); },
         "could not copy the new app beside the old one: \"{}/Contents/pipe\" is not a file or folder"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        const fs::path installed = tmp.path() / "apps" / "Vyr Scan.app";
        const fs::path fresh = tmp.path() / "fresh" / "Vyr Scan.app";
        // A lone program file is enough for swap_in to accept the target as an installed app.
        write_text(installed / kProgram, "old");
        write_text(fresh / kProgram, "new");
        // Set before the row's own change, so that a row can override it. The executable check
        // after the swap relies on it.
        fs::permissions(fresh / kProgram, fs::perms(0755));
        r.make(fresh);
        auto done = update::swap_in(fresh, installed);
        if (r.expect.empty()) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(read_text(installed / kProgram), "new");
            // find walks any depth with a bounded number of open folders.
            auto unsafe = vyr_testing::shell("find " + vyr_testing::shell_word(installed) + " -perm /7022");
            // The /7022 test matches an entry with at least one of these bits: set-id, sticky, or
            // write for group or others. 0777 would match through 0022, while 0755 does not. Empty
            // output means that no such entry is left.
            EXPECT_EQ(unsafe.status, 0);
            EXPECT_EQ(unsafe.out, "");
            if (std::string_view(r.name) == "2,000 folders deep") {
                fs::path p = installed / "Contents";
                for (int i = 0; i < kDepth; ++i) p /= "d";
                EXPECT_EQ(read_text(p / "f"), "deep");
            }
            EXPECT_EQ(::access((installed / kProgram).c_str(), X_OK), 0);
        } else {
            ASSERT_FALSE(done);
            // The expected text names the fresh folder, which differs per row, so it is filled in
            // here. fmt::runtime is needed because the format string is not a compile-time
            // constant.
            EXPECT_EQ(done.error(), fmt::format(fmt::runtime(r.expect), fresh.string()));
            EXPECT_EQ(read_text(installed / kProgram), "old");
        }
        EXPECT_FALSE(has_leftovers(installed.parent_path()));
        // Deeper than the library's recursive removal is sure to go.
        ASSERT_EQ(vyr_testing::shell("rm -rf " + vyr_testing::shell_word(tmp.path())).status, 0);
    }
}

// A swap that ended half-way (a crash while copying) left its copy beside the app; the next one
// takes it away, and leaves the copy of a swap still running.
TEST(UpdateSwap, CopiesOfEndedSwapsAreRemoved) {
    TempDir tmp;
    const fs::path apps = tmp.path() / "apps";
    const fs::path installed = apps / "Vyr Scan.app";
    const fs::path fresh = tmp.path() / "fresh" / "Vyr Scan.app";
    write_text(installed / kProgram, "old");
    write_text(fresh / kProgram, "new");
    // A pid no process has: past the kernel's largest.
    write_text(apps / "Vyr Scan.app.new-99999999" / "x", "");
    write_text(apps / "Vyr Scan.app.old-99999999" / "x", "");
    // The parent is a live process with an id other than this test's own, so its copy stands for a
    // swap that is still running. has_leftovers would report this folder, which is why the paths
    // are checked one by one.
    const fs::path running = apps / fmt::format("Vyr Scan.app.new-{}", ::getppid());
    write_text(running / "x", "");
    ASSERT_TRUE(update::swap_in(fresh, installed));
    EXPECT_FALSE(fs::exists(apps / "Vyr Scan.app.new-99999999"));
    EXPECT_FALSE(fs::exists(apps / "Vyr Scan.app.old-99999999"));
    EXPECT_TRUE(fs::exists(running));
}

TEST(UpdateRelaunch, StartsTheProgramAloneInItsOwnSession) {
    TempDir tmp;
    std::vector<fs::path> programs;
    // Each folder name would break a command that had the path pasted into its text: the blank
    // splits it, the quotes open a string, $HOME expands and the backticks run a command.
    for (const char* folder : {"with blank", "it's", "say \"hi\"", "cost $HOME", "back`tick`"}) {
        fs::path bundle = tmp.path() / folder / "Vyr Scan.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::copy_file(VYR_PROBE, bundle / kProgram);
        programs.push_back(bundle / kProgram);
        // All programs are started before the first is awaited, so their one-second delays
        // overlap.
        update::relaunch(bundle);
    }
    for (const auto& program : programs) {
        SCOPED_TRACE(program.string());
        fs::path record = program.parent_path() / "probe-record.txt";
        // The relaunch waits a second by design; this waits for its result, not for a time.
        for (int i = 0; i < 1500 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above gives up after 1,500 tries of 10 ms, about 15 seconds per program, so a
        // relaunch that fails ends here and does not hang.
        ASSERT_TRUE(fs::exists(record));
        std::istringstream lines(read_text(record));
        std::vector<std::string> args, fds;
        std::string line, pid, sid;
        while (std::getline(lines, line)) {
            // rfind with position 0 tests for a prefix without searching further. The lengths cut
            // off match the prefixes: 4 for "arg ", "pid " and "sid ", 3 for "fd ".
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
            if (line.rfind("pid ", 0) == 0) pid = line.substr(4);
            if (line.rfind("sid ", 0) == 0) sid = line.substr(4);
            if (line.rfind("fd ", 0) == 0) fds.push_back(line.substr(3));
        }
        // The single argument is the program's own path, unsplit and unexpanded. A process whose
        // id equals its session id leads that session. The exact list of descriptors shows that
        // none of the test's own open files were passed on.
        EXPECT_EQ(args, std::vector<std::string>{program.string()});
        EXPECT_EQ(pid, sid) << "a session of its own";
        EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    }
}
#endif

TEST(UpdateRelaunch, CommandHasThePathAsAnArgument) {
    // The path travels as $1, after "sh" has filled $0, so the shell does not parse the quote,
    // blank or dollar sign in it. exec puts the program in the shell's place, and so no shell
    // stays behind.
    auto command = update::relaunch_command("/a/it's $x.app");
    EXPECT_EQ(command, (std::vector<std::string>{"/bin/sh", "-c", "sleep 1; exec \"$1\"", "sh",
                                                 "/a/it's $x.app/Contents/MacOS/Vyr Scan"}));
}

TEST(UpdateBundle, BundleOfWalksUpToTheNearestApp) {
    struct Row {
        const char* path;
        std::optional<fs::path> bundle;
    };
    // These paths need not exist, as the answer comes from the names alone. The walk starts above
    // the given path, so "/opt/Vyr Scan.app" by itself has no bundle, and it stops at the first
    // match: "/a.app/b.app/c" gives b.app and not a.app.
    const Row rows[] = {
        {"/usr/local/bin/x", std::nullopt},
        {"/opt/Vyr Scan.app/Contents/MacOS/Vyr Scan", fs::path("/opt/Vyr Scan.app")},
        {"/home/a/Scanner.app/Contents/MacOS/Vyr Scan", fs::path("/home/a/Scanner.app")},
        {"/opt/Vyr Scan.app", std::nullopt},
        {"/a.app/b.app/c", fs::path("/a.app/b.app")},
        {"relative.app/x", fs::path("relative.app")},
        {"x", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(update::bundle_of(r.path), r.bundle);
    }
}

// A tree like a user's: a build inside a folder that happens to end in ".app", next to real
// bundles. Only a program that is its bundle's "Contents/MacOS/Vyr Scan" has a bundle to replace.
TEST(UpdateBundle, RunningBundleIsOnlyTheOneThatHoldsTheProgram) {
    TempDir tmp;
    const fs::path site = tmp.path() / "work" / "site.app";
    const fs::path build = site / "build" / "target" / "app" / "vyr-scan";
    const fs::path apps = tmp.path() / "apps";
    // Any real program file will do here, as the file is looked up and not run.
    auto program_at = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        fs::copy_file("/bin/true", p);
    };
    program_at(build);
    write_text(site / "index.html", "my site\n");
    program_at(apps / "Vyr Scan.app" / kProgram);
    program_at(apps / "Scanner.app" / kProgram);
    program_at(apps / "Vyr Scan.app" / "Contents" / "MacOS" / "helper");
    // A bundle whose program is a link to the build: the build is still no bundle.
    fs::create_directories(site / "Contents" / "MacOS");
    fs::create_symlink(build, site / kProgram);

    struct Row {
        const char* name;
        fs::path program;
        std::optional<fs::path> bundle;
    };
    // Walking up from the build does reach site.app, and the link there even leads back to the
    // same file, yet the result must be empty. The Gone.app row has the right shape of path but no
    // file behind it.
    const Row rows[] = {
        {"a build inside site.app", build, std::nullopt},
        {"an installed copy", apps / "Vyr Scan.app" / kProgram, apps / "Vyr Scan.app"},
        {"a copy the user renamed", apps / "Scanner.app" / kProgram, apps / "Scanner.app"},
        {"another program of a bundle", apps / "Vyr Scan.app" / "Contents" / "MacOS" / "helper",
         std::nullopt},
        {"a program that is not there", apps / "Gone.app" / kProgram, std::nullopt},
        {"no .app above", "/usr/bin/true", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(update::running_bundle(r.program), r.bundle);
    }

    // Even when handed the site as the installed bundle, the swap leaves it whole.
    fs::remove(site / kProgram);
    // Taken after the link is removed, so that the two snapshots describe the same tree. The new
    // app handed over next has its program in place, which leaves the target as the reason for the
    // refusal.
    const auto site_before = update_test::snapshot(site);
    auto swapped = update::swap_in(apps / "Vyr Scan.app", site);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), site.string() + " is not an installed Vyr Scan; nothing was changed");
    EXPECT_EQ(update_test::snapshot(site), site_before);
    EXPECT_FALSE(has_leftovers(site.parent_path()));
}

TEST(UpdateBundle, PlatformKeyIsThisProcessor) {
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    // On a machine that uname calls x86_64, the key must be "linux-x86_64".
    EXPECT_EQ(update::kPlatform, std::string("linux-") + u.machine);
}

TEST(UpdateBundle, HexIsTwoLowerCaseDigitsPerByte) {
    // 0x00 and 0x0f would lose their leading zeros if bytes were printed without padding, and 0xab
    // and 0xff show the lower case.
    const unsigned char bytes[] = {0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(update::hex(bytes), "000fabff");
    EXPECT_EQ(update::hex({}), "");
    // The digest of "abc" is a published SHA-256 test value, so this checks the function against
    // something other than itself.
    EXPECT_EQ(vyr_scan_core::http::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
