#pragma once
// The scanner maker's own applications, which can hold the scanner so that we find it in use.
#include <memory>
#include <utility>

#include "platform/runner.hpp"

namespace vyr_scan {

class VendorApps {
  public:
    virtual ~VendorApps() = default;
    // Whether one of them runs; waits for the answer.
    virtual bool running() = 0;
    // Asks each of them to quit and returns at once; the results are ignored.
    virtual void quit_in_background() = 0;
};

// pgrep and AppleScript.
class ProcessVendorApps final : public VendorApps {
  public:
    explicit ProcessVendorApps(platform::Programs programs = {},
                               platform::Runner& runner = platform::system_runner())
        : programs_(std::move(programs)), runner_(runner) {}
    // Whether a process whose command line holds "ScanSnap", in any case, runs.
    bool running() override;
    // Asks "ScanSnap Home", then "ScanSnap Manager", to quit; both are always asked. Waits for
    // the scripts.
    void quit();
    // quit on a detached thread of its own; the request is dropped when no thread can be started.
    void quit_in_background() override;

  private:
    platform::Programs programs_;
    platform::Runner& runner_;
};

// The one the application uses.
std::shared_ptr<VendorApps> system_vendor_apps();

}  // namespace vyr_scan
