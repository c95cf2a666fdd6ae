#pragma once
// The entity for the settings page's tests: a temporary data folder and home, the test's own
// scheduler and executor, the station as raw channels and a key store in memory.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/app/app.hpp"
#include "main/delivery/intake_link.hpp"
#include "platform/keystore.hpp"
#include "testing/app_fakes.hpp"
#include "testing/entity_parts.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan::testing_settings {

namespace st = vyr_scan_core::station;
using vyr_scan_core::config::Config;
using vyr_scan_core::profile::Profile;

class SettingsFixture : public ::testing::Test, protected fakes::EntityParts {
  protected:
    virtual AppEnv env() {
        AppEnv e = parts_env();
        e.keys = &keys;
        e.applications = home.path() / "Applications";
        e.make_status_item = [this](ScanApp&) {
            ++status_items;
            return std::shared_ptr<tray::Tray>();
        };
        return e;
    }
    ScanApp& make() {
        app = std::make_unique<ScanApp>(env());
        taken_profiles();
        return *app;
    }
    // The profiles the station was handed since the last look.
    std::vector<std::string> taken_profiles() {
        std::vector<std::string> ids;
        if (!raw.pages) return ids;
        for (auto& m : raw.taken(raw.pages))
            if (auto* p = std::get_if<st::PagesMessage::Profile>(&m.value)) ids.push_back(p->profile.id);
        raw.taken(raw.commands);
        return ids;
    }
    static Config stored() { return Config::load(); }
    static const Profile& profile_of(const Config& c, const std::string& id) {
        for (const auto& p : c.profiles)
            if (p.id == id) return p;
        ADD_FAILURE() << "no profile " << id;
        return c.profiles.front();
    }

    platform::RecordingKeyStore keys;
    int status_items = 0;
    std::unique_ptr<ScanApp> app;
};

}  // namespace vyr_scan::testing_settings
