#pragma once
// The application's side of Vyr Intake: the key from the key store, the station's name, the
// connection made afresh for each use, the retry of waiting deliveries, the re-queueing of
// deliveries that failed for want of a key, and the station activity reports.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/keystore.hpp"
#include "vyr_scan_core/intake/intake.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/config.hpp"

namespace vyr_scan {

// What the link stands on; tests replace each part.
struct IntakeEnv {
    platform::KeyStore* keys = nullptr;                       // none: the system's key store
    std::function<vyr_scan_core::config::Intake()> settings;  // none: Config::load().intake
    std::function<int64_t()> now;                             // none: the system clock in unix seconds
    std::function<std::string()> computer_name;               // none: the pretty host name
};

class IntakeLink {
  public:
    explicit IntakeLink(IntakeEnv env = {});

    // The stored key, unchanged; none when missing, empty, not UTF-8 or the store is out of reach.
    std::optional<std::string> intake_key() const;
    std::string station_name() const;
    // Exists only when a usable key does.
    std::optional<vyr_scan_core::intake::Connection> intake_connection() const;
    vyr_scan_core::batch::Sent send_to_intake(const std::filesystem::path& pdf,
                                              const vyr_scan_core::batch::Batch& batch) const;
    // Sends the batches whose last intake record waits, newest first; returns how many arrived.
    // Skipped (0) while another resend of this process runs. Holds each batch's save lock while
    // sending it, so a save of the batch in any process runs before or after, never beside.
    std::size_t resend_intake(const std::filesystem::path& data) const;
    // Makes the batches whose last intake delivery failed for a key or connection problem wait again.
    void requeue_intake(const std::filesystem::path& data) const;
    // Sends one report and waits for it (the key store, then the request); false when there is
    // no connection to send it with.
    bool send_activity_report(std::string_view state, uint64_t pages) const;

  private:
    IntakeEnv env_;
};

// Sends the station's activity reports on a thread of its own, one at a time in the order asked:
// the key store may take seconds to answer, which the main thread must not wait for, and an
// "idle" must not overtake the "scanning" before it.
class ActivityReporter {
  public:
    explicit ActivityReporter(IntakeLink link = IntakeLink());
    // Sends what is queued, then ends the thread.
    ~ActivityReporter();
    ActivityReporter(const ActivityReporter&) = delete;
    ActivityReporter& operator=(const ActivityReporter&) = delete;
    // Queues one report and returns; false when the thread could not be started.
    bool report(std::string_view state, uint64_t pages);

  private:
    void serve();
    IntakeLink link_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, uint64_t>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// The same operations on the system's key store, settings and clock.
std::optional<std::string> intake_key();
std::string station_name();
std::optional<vyr_scan_core::intake::Connection> intake_connection();
vyr_scan_core::batch::Sent send_to_intake(const std::filesystem::path& pdf,
                                          const vyr_scan_core::batch::Batch& batch);
std::size_t resend_intake(const std::filesystem::path& data);
// Whether a resend of this process is sending now.
bool intake_resend_running();
void requeue_intake(const std::filesystem::path& data);
// Hands the report to the process's one ActivityReporter; returns at once.
void start_activity_report(std::string_view state, uint64_t pages);

// "front-desk-s-imac-scanner" from "Front Desk's iMac"; "mac-scanner" when nothing is left.
std::string station_name_of(std::string_view computer_name);
// PRETTY_HOSTNAME of the machine-info file, else the host name; empty when neither is known.
std::string computer_name(const std::filesystem::path& machine_info = "/etc/machine-info");

}  // namespace vyr_scan
