// sysfs files as texts for the tests: a read, a directory listing or a
// write by path, with a failure given as "error -N".
#pragma once

#include <string>

#include <orvek/sysfs.h>

namespace sysfs_text {

inline std::string read(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// One entry a line, as sysfs_list_dir gives them.
inline std::string list(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_list_dir(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

inline ssize_t write(const std::string& path, const std::string& text)
{
    return orvek::sysfs_write_file(path.c_str(), text.data(), text.size());
}

inline bool exists(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) != 0; }

}  // namespace sysfs_text
