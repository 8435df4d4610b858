// Helpers shared by the initramfs tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace initramfs_test {

// The whole content of a file of the host (empty when it cannot be read).
inline std::string read_host_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace initramfs_test
