/*
 * Sends a PDF to the destination a profile names and reports the result as a Sent record.
 * deliver_hook builds the tools from the system and hands them to deliver_to_destination, which
 * picks a branch by the type the destination holds. Because the tools are a parameter, the opener,
 * scripts and intake sender can be swapped without touching the routing. A folder yields no
 * record, while opening yields one whether it works or not. choose_open_app stands apart: it asks
 * the user for an application path through AppleScript.
 */
#include "main/delivery/delivery.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "main/delivery/intake_link.hpp"

namespace vyr_scan {

using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;
using vyr_scan_core::profile::Destination;

namespace {

constexpr std::string_view kChooseAppScript =
    "POSIX path of (choose application with prompt \"Open scans with\" as alias)";

// Merges the lambdas into one callable whose overload std::visit picks by type, so a destination
// kind that no lambda accepts stops the build.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

DeliveryTools DeliveryTools::from_system(decltype(intake) intake) {
    DeliveryTools t;
    // getenv returns null when HOME is unset, and a path must not be built from null; home then
    // stays nullopt.
    if (const char* home = std::getenv("HOME")) t.home = std::filesystem::path(home);
    t.intake = std::move(intake);
    return t;
}

Sent open_with_app(const Destination::Open& dest, const std::filesystem::path& pdf,
                   platform::Opener& opener) {
    auto done = opener.open_with(dest.app, pdf);
    if (!done) return Sent::failed("open", done.error().text());
    // The program started but ended badly; the branch above covers one that never started.
    if (!done->success()) return Sent::failed("open", fmt::format("open exited with {}", done->text()));
    return Sent::delivered("open", "Opened");
}

std::optional<Sent> deliver_to_destination(const Destination& dest, const std::filesystem::path& pdf,
                                           const Batch& batch, const DeliveryTools& tools) {
    return std::visit(Overloaded{
                          [](const Destination::Folder&) -> std::optional<Sent> { return std::nullopt; },
                          [&](const Destination::Open& o) -> std::optional<Sent> {
                              return open_with_app(o, pdf, *tools.opener);
                          },
                          [&](const Destination::Devonthink& d) -> std::optional<Sent> {
                              return deliver_to_devonthink(d, pdf, batch, *tools.devonthink, tools.home);
                          },
                          [&](const Destination::Intake&) -> std::optional<Sent> {
                              // Calling an empty std::function throws, so a missing sender is
                              // turned into a failed record first.
                              if (!tools.intake)
                                  return Sent::failed("intake",
                                                      "Could not send to Vyr Intake: it is not set up here.");
                              return tools.intake(pdf, batch);
                          },
                      },
                      dest.value);
}

std::optional<Sent> deliver_hook(const Destination& dest, const std::filesystem::path& pdf,
                                 const Batch& batch) {
    return deliver_to_destination(
        dest, pdf, batch, DeliveryTools::from_system([](const std::filesystem::path& p, const Batch& b) {
            return send_to_intake(p, b);
        }));
}

std::optional<std::filesystem::path> choose_open_app(const platform::Programs& programs) {
    auto done = platform::run(programs.osascript, {"-e", std::string(kChooseAppScript)});
    // Cancelling the dialog makes osascript exit with an error, so it ends here just like a failed
    // start.
    if (!done || !done->status.success()) return std::nullopt;
    std::string text(platform::trim(done->out));
    while (!text.empty() && text.back() == '/') text.pop_back();
    // "/Applications/Preview.app/" has lost its slash by now, while a bare "/" has become empty
    // and counts as no choice.
    if (text.empty()) return std::nullopt;
    return std::filesystem::path(text);
}

}  // namespace vyr_scan
