// Chip identifiers read from a tree compiled by dtc.
#include <gtest/gtest.h>

#include <orvek/arch/setup.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>

#include "arch/powerpc/cpu_setup_fakes.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The board-only calls of the early scan that the identifiers' file holds.
namespace orvek {
char _end[1];
void __setup_e500_ivors() {}
u32 ppc_read_pvr() { return 0x80210022; }
void setup_initial_memory_limit(phys_addr_t, phys_addr_t) {}
}  // namespace orvek

namespace {

class ChipId : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string path = std::string(ORVEK_TEST_DTB_DIR) + "/chip_id.dtb";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
    }
    std::vector<char> blob;
};

TEST_F(ChipId, NodesTakeTheNearestAncestorsChip)
{
    struct {
        const char* path;
        int chip;
    } cases[] = {
        {"/cpus", 7},
        {"/cpus/cpu@0", 7},
        {"/cpus/cpu@1", 3},
        {"/soc/serial", -1},
        {"/", -1},
    };
    for (const auto& c : cases) {
        orvek::device_node* np = orvek::of_find_node_by_path(c.path);
        ASSERT_NE(np, nullptr) << c.path;
        EXPECT_EQ(orvek::of_get_ibm_chip_id(np), c.chip) << c.path;
    }
    EXPECT_EQ(orvek::of_get_ibm_chip_id(nullptr), -1);
}

// One CPU runs: the node whose id is the boot CPU's answers for every CPU
// number, and a node with another id (cpu@1, chip 3) never does.
TEST_F(ChipId, TheBootCpusNodeAnswersForEveryCpuNumber)
{
    EXPECT_EQ(orvek::cpu_to_chip_id(0), 7);
    EXPECT_EQ(orvek::cpu_to_chip_id(1), 7);
    EXPECT_EQ(orvek::cpu_to_chip_id(5), 7);
}

}  // namespace
