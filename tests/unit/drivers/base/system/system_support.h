// Helpers shared by the system device tests: reading a sysfs file whole,
// whether a sysfs path exists, and a release for devices the tests own.
#pragma once

#include <string>

#include <orvek/device.h>
#include <orvek/sysfs.h>

namespace system_test {

// The text of the sysfs file at path, or "error <n>" when reading fails.
inline std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

inline bool exists(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) != 0; }

inline void noop_release(orvek::device*) {}

}  // namespace system_test
