// Hands a person's commands to the simulated scanner of a running application (scripts/sim):
// sheet paths taken from the folder the person typed them in, sheets in any format the program
// itself reads (the simulator takes PNM and PAM only: others become a PAM copy beside its
// sim.conf), and every command tried on a simulator of this process first, so that a mistake is
// answered here and not swallowed by the scanner at its next sensor read.
// Usage: vyr_sim_send SIM_FOLDER CALLER_FOLDER COMMAND...
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "vyr_sane_sim/sim.hpp"
#include "vyr_sane_sim/words.hpp"
#include "vyr_scan_core/pages/image_io.hpp"

namespace fs = std::filesystem;
namespace image_io = vyr_scan_core::image_io;

namespace {

bool is_pnm(const fs::path& file) {
    char magic[2] = {};
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    const bool read = std::fread(magic, 1, 2, f) == 2;
    std::fclose(f);
    return read && magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6' || magic[1] == '7');
}

struct Sender {
    fs::path sim;     // the simulated scanner's folder (Frameworks/, sane.d/)
    fs::path caller;  // where the person typed the command

    // A sheet's image as a path the simulator reads: absolute, and PNM or PAM.
    tl::expected<fs::path, std::string> sheet_file(const std::string& value) const {
        fs::path p = fs::path(value).is_absolute() ? fs::path(value) : caller / value;
        p = p.lexically_normal();
        auto image = image_io::read_file(p);
        if (!image) return tl::unexpected(image.error().message);
        if (is_pnm(p)) return p;
        // Named by the original's path, so that sending it again replaces the copy.
        const auto tag = std::hash<std::string>{}(p.string());
        fs::path copy =
            sim / "sane.d" / "sheets" / fmt::format("{}.{:08x}.pam", p.stem().string(), tag & 0xffffffffu);
        std::error_code ec;
        fs::create_directories(copy.parent_path(), ec);
        if (auto written = image_io::write_pam(copy, *image); !written)
            return tl::unexpected(written.error().message);
        return copy;
    }

    // The command as the running simulator is to read it.
    tl::expected<std::string, std::string> rewrite(const std::string& command) const {
        if (command.find_first_of("\n\r") != std::string::npos)
            return tl::unexpected(std::string("a command is one line"));
        auto words = vyr_sane_sim::split_words(command);
        if (!words) return tl::unexpected(words.error());
        if (words->empty() || (*words)[0] != "sheet") return command;
        std::string out = "sheet";
        for (size_t i = 1; i < words->size(); ++i) {
            std::string w = (*words)[i];
            const auto eq = w.find('=');
            const std::string key = eq == std::string::npos ? "" : w.substr(0, eq);
            if (key == "front" || key == "back") {
                auto file = sheet_file(w.substr(eq + 1));
                if (!file) return tl::unexpected(file.error());
                if (file->string().find('"') != std::string::npos)
                    return tl::unexpected(file->string() + ": a sheet's path cannot hold a double quote");
                w = key + "=" + file->string();
            }
            out += ' ';
            if (w.find_first_of(" \t#\"") != std::string::npos && w.find('"') == std::string::npos)
                out += '"' + w + '"';
            else
                out += w;
        }
        return out;
    }
};

bool append(const fs::path& file, const std::string& text, std::string& error) {
    // One write with O_APPEND: the scanner takes the file away whole, never half a line.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = fmt::format("cannot write {}: {}", file.string(), std::strerror(errno));
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int write_errno = errno;
    ::close(fd);
    if (n != ssize_t(text.size())) {
        error = fmt::format("cannot write {}: {}", file.string(), std::strerror(n < 0 ? write_errno : EIO));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "Usage: vyr_sim_send SIM_FOLDER CALLER_FOLDER COMMAND...\n");
        return 2;
    }
    Sender sender{fs::path(argv[1]), fs::path(argv[2])};
    auto control = vyr_sane_sim::Control::attach(sender.sim / "Frameworks" / "libsane-fujitsu.so");
    if (!control) {
        std::fprintf(stderr, "The simulated scanner in %s cannot be loaded: %s\n", argv[1],
                     control.error().c_str());
        return 1;
    }
    std::string text;
    for (int i = 3; i < argc; ++i) {
        const std::string command = argv[i];
        auto line = sender.rewrite(command);
        // A simulator of this process answers for the running one: the same code, a state of its own.
        if (line) {
            if (auto tried = control->command(*line); !tried) line = tl::unexpected(tried.error());
        }
        if (!line) {
            // "line 1: " is the simulator's count within one command.
            std::string why = line.error();
            if (why.rfind("line 1: ", 0) == 0) why.erase(0, 8);
            while (!why.empty() && why.back() == '.') why.pop_back();
            std::fprintf(stderr, "The simulated scanner refuses \"%s\": %s. Nothing was sent.\n",
                         command.c_str(), why.c_str());
            std::fprintf(stderr,
                         "Each command is one quoted argument (scripts/sim \"sheet front=FILE\"); "
                         "scripts/sim --help lists them.\n");
            return 1;
        }
        text += *line + "\n";
    }
    std::string error;
    if (!append(sender.sim / "sane.d" / "sim.commands", text, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}
