#pragma once
// Delivery to the destinations the core does not write itself, and opening saved scans.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/devonthink.hpp"
#include "platform/opener.hpp"
#include "platform/runner.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan {

// What the deliveries reach the outside world through.
struct DeliveryTools {
    std::shared_ptr<platform::Opener> opener = platform::system_opener();
    std::shared_ptr<DevonthinkScripts> devonthink = system_devonthink();
    // Where DEVONthink's Inbox folders are looked for.
    std::optional<std::filesystem::path> home;
    // The intake service's branch (PDF path, batch as it was) → its outcome.
    std::function<vyr_scan_core::batch::Sent(const std::filesystem::path&,
                                             const vyr_scan_core::batch::Batch&)>
        intake;

    // The system's services and $HOME, with the given intake sender.
    static DeliveryTools from_system(decltype(intake) intake);
};

// One outcome per destination kind it handles; none for a folder, which the core writes.
std::optional<vyr_scan_core::batch::Sent> deliver_to_destination(
    const vyr_scan_core::profile::Destination& dest, const std::filesystem::path& pdf,
    const vyr_scan_core::batch::Batch& batch, const DeliveryTools& tools);

// The core's delivery hook: deliver_to_destination with the system's services, $HOME and the
// intake link's send_to_intake.
std::optional<vyr_scan_core::batch::Sent> deliver_hook(const vyr_scan_core::profile::Destination& dest,
                                                       const std::filesystem::path& pdf,
                                                       const vyr_scan_core::batch::Batch& batch);

// Opens the PDF with the destination's application, or the default one: "Opened", or why not.
vyr_scan_core::batch::Sent open_with_app(const vyr_scan_core::profile::Destination::Open& dest,
                                         const std::filesystem::path& pdf, platform::Opener& opener);

// Asks the user for the application that opens scans; none when cancelled or unavailable.
std::optional<std::filesystem::path> choose_open_app(const platform::Programs& programs = {});

}  // namespace vyr_scan
