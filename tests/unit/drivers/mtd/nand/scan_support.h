// Helpers of the scan tests: chips on the model given by their ID bytes
// and parameter pages (read from the fixtures param_pages.py writes), and
// lookups in the recorded operations.
#pragma once

#include <fstream>
#include <iterator>

#include <orvek/of.h>

#include "nand_support.h"
#include "support/read_rest.h"

namespace nandtest {

// The bytes of a parameter-page fixture.
inline std::vector<u8> param_fixture(const char* name)
{
    std::string path = std::string(ORVEK_NAND_FIXTURES) + "/" + name + ".param";
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return test_support::read_rest<std::vector<u8>>(f);
}

inline orvek::device_node* scan_node(const char* name)
{
    orvek::device_node* np = orvek::of_find_node_by_path((std::string("/nand-tests/") + name).c_str());
    EXPECT_NE(np, nullptr) << name;
    return np;
}

// A chip configuration with these ID bytes on a small model array.
inline chip_config id_chip(std::initializer_list<u8> id, ecc_kind ecc = ecc_kind::soft_hamming)
{
    chip_config c;
    memset(c.g.id, 0, sizeof c.g.id);
    size_t i = 0;
    for (u8 b : id)
        c.g.id[i++] = b;
    c.g.blocks = 16;
    c.ecc = ecc;
    c.options = orvek::NAND_OPT_NO_BBT_SCAN;
    return c;
}

inline void set_onfi(chip_config& c, const std::vector<u8>& pages)
{
    memcpy(c.g.id_onfi, "ONFI", 4);
    c.g.param = pages.data();
    c.g.param_len = u32(pages.size());
}

inline void set_jedec(chip_config& c, const std::vector<u8>& pages)
{
    memcpy(c.g.id_jedec, "JEDEC", 5);
    c.g.param = pages.data();
    c.g.param_len = u32(pages.size());
}

// Whether an operation began with these instructions (as described).
inline bool saw_op(const rig& r, const std::string& prefix)
{
    for (const auto& op : r.ops_log)
        if (describe(op).rfind(prefix, 0) == 0)
            return true;
    return false;
}

}  // namespace nandtest
