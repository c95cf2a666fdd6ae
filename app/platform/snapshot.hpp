#pragma once
// Snapshot mode: a run that makes pictures of the window, with no status item and no automatic
// update check.

namespace vyr_scan::platform {

// Whether VYR_SCAN_SNAPSHOT is set to valid UTF-8 text, the empty text included. Read at the
// first call; every later call gives the same answer.
bool snapshot_mode();

// The rule itself, for a value of the variable (null: unset).
bool snapshot_mode(const char* value);

}  // namespace vyr_scan::platform
