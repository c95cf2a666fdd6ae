#pragma once
// What the entity's test fixtures share: a temporary data folder and home, the test's own
// scheduler and executor, and the station as raw channels. A fixture inherits it ahead of its
// own members, so that its entity (a member) goes before the parts that entity uses.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "main/app/app.hpp"
#include "testing/app_fakes.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan::fakes {

struct EntityParts {
    EntityParts() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("VYR_SCAN_LOOK");
        ::unsetenv("VYR_SCAN_SNAPSHOT");
    }
    // The hooks every fixture sets; it adds its own to them.
    AppEnv parts_env() {
        AppEnv e;
        e.scheduler = scheduler;
        e.executor = executor;
        e.start_station = raw.starter();
        e.now = [] { return int64_t(1'700'000'000); };
        e.setup = {"lib.so", "sane.d", std::nullopt};
        return e;
    }

    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    RawStation raw;
};

}  // namespace vyr_scan::fakes
