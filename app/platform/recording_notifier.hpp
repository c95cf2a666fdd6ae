#pragma once
// A Notifier for tests: keeps what it was asked to post.
#include <memory>
#include <string>
#include <vector>

#include "platform/notifier.hpp"

namespace vyr_scan::platform {

class RecordingNotifier {
  public:
    struct Posted {
        std::string headline;
        std::string detail;
        bool operator==(const Posted&) const = default;
    };

    // Records into this object; copies of the function share the record.
    Notifier notifier() const {
        return [posted = posted_](const std::string& headline, const std::string& detail) {
            posted->push_back({headline, detail});
        };
    }
    const std::vector<Posted>& posted() const { return *posted_; }

  private:
    std::shared_ptr<std::vector<Posted>> posted_ = std::make_shared<std::vector<Posted>>();
};

}  // namespace vyr_scan::platform
