// Shared pieces of the MTD tests: the registered devices as a list, masters
// registered for one test and removed after it, the boards' partition table
// and the fixture files.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/mutex.h>
#include <orvek/seq_file.h>
#include <orvek/start.h>

#include "mtdcore.h"
#include "ram_flash.h"
#include "support/read_rest.h"

namespace mtdtest {

struct listed {
    std::string name;
    u64 offset;  // from the start of the master
    u64 size;
    bool writeable;
    int index;
    bool operator==(const listed& o) const
    {
        return name == o.name && offset == o.offset && size == o.size;
    }
};

inline std::ostream& operator<<(std::ostream& os, const listed& l)
{
    return os << l.name << "@" << std::hex << l.offset << "+" << l.size << std::dec << "#" << l.index;
}

// Every registered device in number order.
inline std::vector<listed> registered()
{
    std::vector<listed> all;
    orvek::mutex_guard guard(&orvek::mtd_table_mutex);
    for (int i = 0; mtd_device* mtd = orvek::__mtd_next_device(i); i = mtd->index + 1)
        all.push_back({mtd->name, orvek::mtd_get_master_ofs(mtd, 0), mtd->size,
                       bool(mtd->flags & orvek::MTD_WRITEABLE), mtd->index});
    return all;
}

inline mtd_device* find(const std::string& name)
{
    orvek::mutex_guard guard(&orvek::mtd_table_mutex);
    for (int i = 0; mtd_device* mtd = orvek::__mtd_next_device(i); i = mtd->index + 1)
        if (name == mtd->name)
            return mtd;
    return nullptr;
}

// /proc/mtd as its show function prints it.
inline std::string proc_mtd()
{
    char buf[4096] = {};
    orvek::seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    orvek::mtd_proc_show(&m, nullptr);
    return std::string(buf, m.count);
}

// The boards' table: firmware, config (scratch) and the read-only loader.
inline const orvek::mtd_partition board_parts[] = {
    {"firmware", nullptr, 0x7c0000, 0, 0, 0, nullptr},
    {"config", nullptr, 0x20000, orvek::MTDPART_OFS_APPEND, 0, 0, nullptr},
    {"loader", nullptr, 0x20000, orvek::MTDPART_OFS_APPEND, orvek::MTD_WRITEABLE, 0, nullptr},
};

inline flash_geometry board_chip()
{
    flash_geometry g;
    g.size = 0x800000;
    g.erasesize = 0x10000;
    return g;
}

inline std::vector<u8> read_fixture(const std::string& name)
{
    std::ifstream in(std::string(ORVEK_MTD_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return test_support::read_rest<std::vector<u8>>(in);
}

// Chips registered by a test, unregistered after it; the one-time split
// and the root choice start over for the next test.
struct chip_set {
    std::vector<std::unique_ptr<ram_flash>> chips;

    void remove_chips()
    {
        for (auto it = chips.rbegin(); it != chips.rend(); ++it)
            EXPECT_EQ(orvek::mtd_device_unregister(&(*it)->mtd), 0);
        chips.clear();
        orvek::mtd_rootfs_split_done = false;
        orvek::root_dev_number = 0;
        EXPECT_TRUE(registered().empty()) << "every device went with its chip";
    }
    ram_flash* chip(const flash_geometry& g = {}, const std::string& name = "ram")
    {
        chips.push_back(std::make_unique<ram_flash>(g));
        chips.back()->set_name(name);
        return chips.back().get();
    }
    static int register_chip(ram_flash* f, const orvek::mtd_partition* parts = nullptr, int n = 0)
    {
        return orvek::mtd_device_parse_register(&f->mtd, nullptr, nullptr, parts, n);
    }
};

class Registry : public ::testing::Test, public chip_set {
protected:
    void TearDown() override { remove_chips(); }
};

}  // namespace mtdtest
