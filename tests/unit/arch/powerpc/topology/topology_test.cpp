// The board's CPU device and cache directories over a tree compiled by dtc:
// the simulated board starts its workqueues, the live tree is made, the
// driver model starts, and the board's topology_init runs once before the
// tests (CPU 0 as the board registers it).
#include <gtest/gtest.h>

#include <orvek/arch/cpu_sysfs.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/pmc.h>
#include <orvek/cpu_device.h>
#include <orvek/device.h>
#include <orvek/irq_entry.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/sysfs.h>

#include <string>

#include "lib/workqueue_boot.h"

namespace orvek {
machine_desc ppc_md;
int boot_cpuid_phys;
}  // namespace orvek

namespace {

const std::string cache_dir = "/sys/devices/system/cpu/cpu0/cache/";

std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

bool exists(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) != 0; }

TEST(CpuDevice, CarriesTheTreeNodeAndThePhysicalId)
{
    orvek::device* dev = orvek::get_cpu_device(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->of_node, orvek::of_find_node_by_path("/cpus/cpu@0"));
    orvek::boot_cpuid_phys = 3;
    EXPECT_EQ(read_sys("/sys/devices/system/cpu/cpu0/physical_id"), "3\n");
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/system/cpu/cpu0/physical_id") & 0777, 0444);
    orvek::boot_cpuid_phys = 0;
}

// Each index directory in chain order: the split L1 (data first), then the
// unified levels; a file the tree cannot answer is absent.
TEST(CacheDirectory, IndexFilesFollowTheChain)
{
    struct {
        const char* file;
        const char* text;  // null: the file does not exist
    } const rows[] = {
        {"index0/type", "Data\n"},
        {"index0/level", "1\n"},
        {"index0/size", "32K\n"},
        {"index0/coherency_line_size", "32\n"},
        {"index0/number_of_sets", "128\n"},
        {"index0/ways_of_associativity", "8\n"},
        {"index0/shared_cpu_map", "1\n"},
        {"index0/shared_cpu_list", "0\n"},
        {"index1/type", "Instruction\n"},
        {"index1/level", "1\n"},
        {"index1/size", "16K\n"},
        {"index1/coherency_line_size", nullptr},
        {"index1/number_of_sets", "1\n"},
        {"index1/ways_of_associativity", "0\n"},
        {"index2/type", "Unified\n"},
        {"index2/level", "2\n"},
        {"index2/size", "512K\n"},
        {"index2/coherency_line_size", "64\n"},
        {"index2/number_of_sets", "512\n"},
        {"index2/ways_of_associativity", "16\n"},
        {"index2/shared_cpu_list", "0\n"},
        // Unified, but described with the data-cache names.
        {"index3/type", "Unified\n"},
        {"index3/level", "3\n"},
        {"index3/size", "256K\n"},
        {"index3/coherency_line_size", nullptr},
        {"index3/number_of_sets", "256\n"},
        {"index3/ways_of_associativity", nullptr},
        {"index4/type", nullptr},
    };
    for (const auto& r : rows) {
        std::string path = cache_dir + r.file;
        if (!r.text) {
            EXPECT_FALSE(exists(path)) << r.file;
            continue;
        }
        EXPECT_EQ(read_sys(path), r.text) << r.file;
        EXPECT_EQ(orvek::sysfs_path_mode(path.c_str()) & 0777, 0444) << r.file;
    }
}

int pmc_hook_calls;

TEST(Pmcs, TheBoardHookRunsOnce)
{
    orvek::ppc_md.enable_pmcs = [] { ++pmc_hook_calls; };
    orvek::ppc_enable_pmcs();
    orvek::ppc_enable_pmcs();
    EXPECT_EQ(pmc_hook_calls, 1);
    orvek::ppc_md.enable_pmcs = nullptr;
}

ssize_t show_probe(orvek::device*, orvek::device_attribute*, char* buf) { return orvek::sysfs_emit(buf, "probe\n"); }

const orvek::device_attribute probe_attr = {{"probe", 0444}, show_probe, nullptr};

orvek::attribute* group_attrs[] = {const_cast<orvek::attribute*>(&probe_attr.attr), nullptr};
const orvek::attribute_group probe_group = {.name = "probes", .attrs = group_attrs};

TEST(CpuAttributes, AddAndRemoveOnEveryCpu)
{
    const std::string cpu0 = "/sys/devices/system/cpu/cpu0/";
    EXPECT_EQ(orvek::cpu_add_dev_attr(&probe_attr), 0);
    EXPECT_EQ(read_sys(cpu0 + "probe"), "probe\n");
    // A second add of the same file fails quietly.
    EXPECT_EQ(orvek::cpu_add_dev_attr(&probe_attr), 0);
    orvek::cpu_remove_dev_attr(&probe_attr);
    EXPECT_FALSE(exists(cpu0 + "probe"));

    EXPECT_EQ(orvek::cpu_add_dev_attr_group(&probe_group), 0);
    EXPECT_TRUE(exists(cpu0 + "probes/probe"));
    orvek::cpu_remove_dev_attr_group(&probe_group);
    EXPECT_FALSE(exists(cpu0 + "probes"));
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_CACHES_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        if (!orvek::early_init_dt_verify(const_cast<void*>(orvek::host_dtb()), 0))
            return;
        orvek::unflatten_device_tree();
        orvek::driver_init();
        orvek::topology_init();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
