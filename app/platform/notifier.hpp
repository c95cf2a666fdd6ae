#pragma once
// Desktop notifications: the freedesktop notification service on the session bus.
#include <functional>
#include <string>
#include <string_view>

namespace vyr_scan::platform {

// Posts one desktop notification: a headline and a line of detail. Returns at once; a
// notification that cannot be shown is dropped without a word.
using Notifier = std::function<void(const std::string& headline, const std::string& detail)>;

// org.freedesktop.Notifications.Notify as "Vyr Scan", sent without waiting for any answer. May
// be called from any thread; the calls go out from the application's thread, whose event loop
// must run.
Notifier desktop_notifier();

// The text with "&", "<" and ">" escaped, for a server that reads markup in the body.
std::string body_markup(std::string_view text);

}  // namespace vyr_scan::platform
