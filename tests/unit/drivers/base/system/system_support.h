// Helpers shared by the system device tests: reading a sysfs file whole,
// whether a sysfs path exists, and a release for devices the tests own.
#pragma once

#include <string>

#include <orvek/device.h>
#include <orvek/sysfs.h>

#include "drivers/base/core/core_support.h"

namespace system_test {

// The text of the sysfs file at path, or "error <n>" when reading fails.
using driver_core_test::read_sys;

inline bool exists(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) != 0; }

inline void noop_release(orvek::device*) {}

}  // namespace system_test
