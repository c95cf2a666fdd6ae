#include "vyr_scan_core/config.hpp"
