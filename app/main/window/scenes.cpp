#include "main/window/scenes.hpp"

#include <cstdlib>

#include "main/window/open_window.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_testing/pages.hpp"
#include "vyr_testing/quick.hpp"

namespace vyr_scan::scenes {

namespace core = vyr_scan_core;

namespace {

// Opens nothing: each address is kept among the scene's shell calls.
class RecordedOpener final : public platform::Opener {
  public:
    // Keeps a reference, so the list must outlive the opener.
    explicit RecordedOpener(std::vector<std::string>& calls) : calls_(calls) {}
    tl::expected<void, platform::StartError> open(std::string_view target) override {
        calls_.push_back("open " + std::string(target));
        return {};
    }
    tl::expected<platform::Exit, platform::StartError> open_with(const std::optional<std::filesystem::path>&,
                                                                 const std::filesystem::path& file) override {
        calls_.push_back("open " + file.string());
        return platform::Exit{};
    }
    std::optional<std::string> reveal(const std::filesystem::path& file) override {
        calls_.push_back("reveal " + file.string());
        return std::nullopt;
    }

  private:
    std::vector<std::string>& calls_;
};

}  // namespace

// The callbacks capture the scene and the keys go in by pointer, so the scene has to outlive the
// application built from this.
AppEnv Scene::env() {
    AppEnv e;
    e.scheduler = scheduler;
    e.executor = executor;
    e.start_station = raw.starter();
    e.appearance = appearance;
    e.shell.activate = [this] { shell_calls.push_back("activate"); };
    e.shell.hide = [this] { shell_calls.push_back("hide"); };
    e.shell.minimise = [this] { shell_calls.push_back("minimise"); };
    // A fixed clock keeps times the same from run to run.
    e.now = [] { return int64_t(1'700'000'000); };
    // A copy outside a bundle, and what it opens recorded.
    e.update.program = [] { return std::optional<std::filesystem::path>(); };
    e.opener = std::make_shared<RecordedOpener>(shell_calls);
    e.setup = {"lib.so", "sane.d", std::nullopt};
    e.keys = &keys;
    e.applications = home.path() / "Applications";
    // Runs last so that a caller's adjustment can replace any of the defaults above.
    if (adjust_) adjust_(e);
    return e;
}

// The variables belong to the whole process and are set before ScanApp is built. The look is
// cleared again straight afterwards, so it does not carry over into whatever is built next.
Scene::Scene(std::optional<bool> dark, std::function<void(AppEnv&)> adjust) : adjust_(std::move(adjust)) {
    ::setenv("HOME", home.path().c_str(), 1);
    if (dark)
        ::setenv("VYR_SCAN_LOOK", *dark ? "dark" : "light", 1);
    else
        ::unsetenv("VYR_SCAN_LOOK");
    ::unsetenv("VYR_SCAN_SNAPSHOT");
    app_ = std::make_unique<ScanApp>(env());
    ::unsetenv("VYR_SCAN_LOOK");
    WindowOptions options;
    options.bounds = QRectF(0, 0, 1180, 780);
    window_ = open_quick_window(*app_, options);
    if (window_) {
        window_->window().show();
        // Waits at most five seconds for the window to be exposed, then goes on either way.
        vyr_testing::wait_for([&] { return window_->window().isExposed(); }, std::chrono::seconds(5));
    }
}

Scene::~Scene() {
    // The window's model was made on the application, so the window goes first.
    window_.reset();
    app_.reset();
}

// Needs a window that did open; window_ is null when the QML failed to load.
QQuickWindow& Scene::window() {
    return *quick_window(*window_);
}

core::batch::Batch Scene::batch(const std::vector<SheetPlan>& sheets) {
    auto made = core::batch::Batch::create(data.path(), app_->current_profile().id);
    if (!made) return {};
    core::batch::Batch b = std::move(*made);
    uint32_t id = 0;
    for (const auto& s : sheets) {
        vyr_testing::PagePlan plan;
        plan.sheet = vyr_testing::kA5;
        plan.dpi = s.dpi;
        plan.content = s.blank ? vyr_testing::Content::Blank : vyr_testing::Content::Text;
        plan.color_block = s.colour;
        // The number goes up for each sheet, even one that fails to process: if the second of
        // three fails, the pages have ids 1 and 3. As the seed it also sets each page's generated
        // content apart.
        plan.seed = ++id;
        auto page = vyr_testing::make_page(plan);
        core::scanner::Frame frame;
        frame.width = page.frame.width;
        frame.height = page.frame.height;
        frame.dpi = s.dpi;
        frame.side = s.side;
        frame.gray = page.frame.channels == 1;
        frame.data = std::move(page.frame.data);
        auto rec = core::batch::process(b.dir, id, std::move(frame), app_->current_profile(), {}, nullptr);
        if (rec) b.pages.push_back(std::move(*rec));
    }
    (void)b.save();
    return b;
}

bool Scene::redraw() {
    emit app_->changed();
    // The first frame takes up the changed state and may start image loads; once those settle, a
    // second frame shows them. A step that fails skips the rest and gives false.
    return vyr_testing::next_frame(window()) && vyr_testing::images_settled(window()) &&
           vyr_testing::next_frame(window());
}

QImage Scene::grab() {
    redraw();
    // one more frame so that images that just turned Ready are drawn
    QCoreApplication::processEvents();
    return window().grabWindow();
}

}  // namespace vyr_scan::scenes
