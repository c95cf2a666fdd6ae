#include "main/entry.hpp"

#include <sys/prctl.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vyr_scan_core/pages/pipeline.hpp>
#include <vyr_scan_core/records/config.hpp>
#include <vyr_scan_core/records/utf8.hpp>

#include "main/cli/cli.hpp"
#include "main/delivery/delivery.hpp"
#include "main/setup.hpp"
#include "platform/ocr.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;

namespace {

int main_unguarded(int argc, char** argv, const DesktopStart& desktop) {
    // The installed program's file is "Vyr Scan"; ps and pgrep know it by this name too.
    ::prctl(PR_SET_NAME, "vyr-scan", 0, 0, 0);
    core::batch::reuse_page_memory();
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        if (!vyr_scan_core::valid_utf8(argv[i])) {
            std::cerr << fmt::format("Argument {} is not valid UTF-8 text.", i) << std::endl;
            return 1;
        }
        args.emplace_back(argv[i]);
    }
    const auto config = vyr_scan_core::config::Config::load();
    use_ocr_languages(config);
    Hooks hooks{ocr_hook, upright_hook, deliver_hook, warm_up_upright};
    if (auto status = run_mode(args, hooks, std::cout, std::cerr)) return *status;
    // Before any thread: SANE_CONFIG_DIR is set here, where no other thread reads the environment.
    auto setup = scanner_setup();
    (void)core::station::use_driver_config(setup);  // a driver that cannot load shows as its scanner state
    return desktop(argc, argv, std::move(setup));
}

}  // namespace

void use_ocr_languages(const core::config::Config& config) {
    const auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // A language without a model is named there too.
    set_ocr_languages(config.ocr_languages.empty() ? std::vector<std::string>{"en-US"} : config.ocr_languages,
                      scanner_log(env("XDG_STATE_HOME"), env("HOME")));
}

int main(int argc, char** argv, const DesktopStart& desktop) {
    // The last resort: every part below reports its failures as results.
    try {
        return main_unguarded(argc, argv, desktop);
    } catch (const std::exception& e) {
        std::cerr << fmt::format("The program stopped: {}", e.what()) << std::endl;
    } catch (...) {
        std::cerr << "The program stopped on an unknown failure." << std::endl;
    }
    return 1;
}

}  // namespace vyr_scan
