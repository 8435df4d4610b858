// Loading the device-tree fixtures of these tests: a blob read from the
// fixture directory becomes the boot tree and is unflattened.
#pragma once

#include <gtest/gtest.h>

#include <orvek/of.h>
#include <orvek/of_fdt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace oftest {

inline std::vector<char> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string fixture(const std::string& name) { return std::string(ORVEK_OF_FIXTURES) + "/" + name; }

// The blob, kept for the life of the tree made from it (the tree points
// into it), verified and unflattened as at boot.
inline std::vector<char>& boot_tree(const std::string& name)
{
    static std::vector<std::vector<char>> kept;
    kept.push_back(read_file(fixture(name)));
    std::vector<char>& blob = kept.back();
    EXPECT_TRUE(orvek::early_init_dt_verify(blob.data(), 0)) << name;
    orvek::unflatten_device_tree();
    EXPECT_NE(orvek::of_root, nullptr) << name;
    return blob;
}

}  // namespace oftest
