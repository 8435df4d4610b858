// The cpu and container subsystems after start-up: the top of /sys that
// the driver model's start-up makes, the root files of
// /sys/devices/system/cpu, the vulnerability reports, CPU 0's device with
// its topology directory, and the absent cache directory.
#include <gtest/gtest.h>

#include <orvek/cpu_device.h>
#include <orvek/sysfs.h>

#include <string>

#include "base.h"
#include "system_support.h"

namespace {

using system_test::exists;
using system_test::read_sys;

// Compares the sysfs files of the CPU subsystem with the values expected on a machine whose one
// CPU is number 0. The tests read what start-up left behind and register nothing, so they share no
// changing state and need no order among themselves. Most paths are built by appending a file name
// to this prefix, which therefore has to end in a slash.
const std::string cpu_dir = "/sys/devices/system/cpu/";

// Referenced so that the cache information (and its device-level init
// function) is linked into the test.
[[gnu::used]] int (*const linked_cacheinfo_init)() = orvek::cacheinfo_sysfs_init;

TEST(DriverInit, MakesTheTopOfSys)
{
    for (const char* dir : {"/sys/devices", "/sys/dev", "/sys/bus", "/sys/class", "/sys/firmware",
                            "/sys/devices/system", "/sys/bus/auxiliary", "/sys/bus/cpu", "/sys/bus/container",
                            "/sys/devices/system/cpu", "/sys/devices/system/container"})
        EXPECT_TRUE(exists(dir)) << dir;
}

TEST(CpuSubsystem, RootFiles)
{
    // CPU sets are printed as lists, so a set holding CPU 0 reads "0" and an empty set is a bare
    // newline. Feature numbers in the modalias are four hexadecimal digits: 59 is 3 * 16 + 11,
    // printed as 003B.
    struct {
        const char* file;
        const char* text;
    } const rows[] = {
        {"online", "0\n"},
        {"possible", "0\n"},
        {"present", "0\n"},
        {"kernel_max", "0\n"},
        {"offline", "\n"},
        {"isolated", "\n"},
        // The simulated e500v2's user features 15, 21-23, 26, 31 and 59.
        {"modalias", "cpu:type:ppc8548:feature:,000F,0015,0016,0017,001A,001F,003B\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(read_sys(cpu_dir + r.file), r.text) << r.file;
        // The mask drops the file type bits, leaving the permissions: readable by all, writable by
        // none.
        EXPECT_EQ(orvek::sysfs_path_mode((cpu_dir + r.file).c_str()) & 0777, 0444) << r.file;
    }
}

TEST(CpuSubsystem, VulnerabilitiesOtherThanSpectreAreNotAffected)
{
    for (const char* f : {"meltdown", "spec_store_bypass", "l1tf", "mds", "tsx_async_abort", "itlb_multihit",
                          "srbds", "mmio_stale_data", "retbleed", "spec_rstack_overflow", "gather_data_sampling",
                          "reg_file_data_sampling", "indirect_target_selection", "tsa", "vmscape"})
        EXPECT_EQ(read_sys(cpu_dir + "vulnerabilities/" + f), "Not affected\n") << f;
    // The platform's own reports.
    EXPECT_TRUE(exists(cpu_dir + "vulnerabilities/spectre_v1"));
    // The spectre files are checked for existence alone, since their text depends on the platform.
    EXPECT_TRUE(exists(cpu_dir + "vulnerabilities/spectre_v2"));
}

TEST(CpuSubsystem, CpuZeroIsRegistered)
{
    orvek::device* cpu0 = orvek::get_cpu_device(0);
    // Fatal on failure because the pointer is passed to dev_name below.
    ASSERT_NE(cpu0, nullptr);
    EXPECT_EQ(orvek::get_cpu_device(1), nullptr);
    EXPECT_STREQ(orvek::dev_name(cpu0), "cpu0");
    EXPECT_FALSE(orvek::cpu_is_hotpluggable(0));
    EXPECT_TRUE(exists("/sys/bus/cpu/devices/cpu0"));
    EXPECT_FALSE(exists(cpu_dir + "cpu0/online")) << "the cpu bus has no online operations";
    // The search stops after the first feature. The full string is compared in the RootFiles test.
    EXPECT_NE(read_sys(cpu_dir + "cpu0/uevent").find("MODALIAS=cpu:type:ppc8548:feature:,000F,"), std::string::npos);
    EXPECT_FALSE(exists(cpu_dir + "cpu0/cache")) << "the platform describes no caches";
}

TEST(CpuTopology, Files)
{
    // The same set appears in two forms: a mask, where CPU 0 is bit 0 and reads "1", and a list,
    // where it reads "0". A package id of -1 means that none is known.
    struct {
        const char* file;
        const char* text;
    } const rows[] = {
        {"core_id", "0\n"},
        {"physical_package_id", "-1\n"},
        {"thread_siblings", "1\n"},
        {"thread_siblings_list", "0\n"},
        {"core_cpus", "1\n"},
        {"core_cpus_list", "0\n"},
        {"core_siblings", "1\n"},
        {"core_siblings_list", "0\n"},
        {"package_cpus", "1\n"},
        {"package_cpus_list", "0\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(read_sys(cpu_dir + "cpu0/topology/" + r.file), r.text) << r.file;
    EXPECT_FALSE(exists(cpu_dir + "cpu0/topology/ppin"));
}

TEST(CpuTopology, MaskFilesReadByteWise)
{
    orvek::device* cpu0 = orvek::get_cpu_device(0);
    ASSERT_NE(cpu0, nullptr);
    // The attribute array ends with a null pointer, so files added to the group are covered
    // without changing this loop.
    for (orvek::bin_attribute** b = orvek::topology_attr_group.bin_attrs; *b; ++b) {
        std::string whole = read_sys(cpu_dir + "cpu0/topology/" + (*b)->attr.name);
        std::string pieces;
        char c;
        for (orvek::loff_t off = 0;; ++off) {
            // Calls the attribute's read function directly, one byte at a time. It must honour the
            // offset and return 0 at the end of the text, or the pieces would not add up to the
            // whole file.
            ssize_t n = (*b)->read(nullptr, &cpu0->kobj, *b, &c, off, 1);
            // A negative result has to end the test here; otherwise the loop would keep appending
            // and not reach its exit.
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            pieces += c;
        }
        EXPECT_EQ(pieces, whole) << (*b)->attr.name;
        char far[8];
        // Offset 100 is far beyond the two-character texts expected in the Files test, so the read
        // must report end of file, not an error.
        EXPECT_EQ((*b)->read(nullptr, &cpu0->kobj, *b, far, 100, sizeof far), 0) << (*b)->attr.name;
        EXPECT_EQ((*b)->size, 4096u);
    }
}

}  // namespace
