#pragma once
// Test support: the desktop services the application stands on, as fakes that keep what they
// were asked and give the answer the test set. Each is called from one thread at a time.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/devonthink.hpp"
#include "platform/opener.hpp"
#include "platform/vendor_apps.hpp"

namespace vyr_scan::fakes {

class RecordingOpener final : public platform::Opener {
  public:
    using Answer = tl::expected<platform::Exit, platform::StartError>;
    // {"open", target}, {"open_with", app or "", file}, {"reveal", file}, in order.
    std::vector<std::vector<std::string>> calls;
    Answer answer = platform::Exit{};          // of open_with; open gives only whether it started
    std::optional<std::string> reveal_answer;  // why reveal could not show the file

    tl::expected<void, platform::StartError> open(std::string_view target) override {
        calls.push_back({"open", std::string(target)});
        if (!answer) return tl::unexpected(answer.error());
        return {};
    }
    Answer open_with(const std::optional<std::filesystem::path>& app,
                     const std::filesystem::path& file) override {
        calls.push_back({"open_with", app ? app->string() : "", file.string()});
        return answer;
    }
    std::optional<std::string> reveal(const std::filesystem::path& file) override {
        calls.push_back({"reveal", file.string()});
        return reveal_answer;
    }
};

class RecordingDevonthink final : public DevonthinkScripts {
  public:
    std::vector<std::string> scripts;               // in order
    tl::expected<std::string, std::string> answer;  // to every script

    tl::expected<std::string, std::string> run(std::string_view script) override {
        scripts.emplace_back(script);
        return answer;
    }
    std::string last_script() const { return scripts.empty() ? std::string() : scripts.back(); }
};

class RecordingVendorApps final : public VendorApps {
  public:
    bool answer = false;  // whether one runs
    std::size_t checks = 0;
    std::size_t quits = 0;

    bool running() override {
        ++checks;
        return answer;
    }
    void quit_in_background() override { ++quits; }
};

}  // namespace vyr_scan::fakes
