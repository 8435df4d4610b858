// Helpers shared by the driver-core tests.
#pragma once

#include <orvek/sysfs.h>

#include <string>

namespace driver_core_test {

// The text of a sysfs file, or "error N" when the read fails.
inline std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

}  // namespace driver_core_test
