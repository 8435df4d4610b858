// The processor information file on each board: the processor block from
// the CPU description, the version register and the frequencies, then the
// board summary from the board record and the tree's model.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/cputable.h>
#include <orvek/arch/machdep.h>
#include <orvek/delay.h>
#include <orvek/of_fdt.h>
#include <orvek/seq_file.h>

#include "lib/seq_read_support.h"

namespace orvek {
// What the CPU identification, the time code and the memory set-up leave for
// the file on the reference board.
unsigned long ppc_tb_freq;
unsigned long ppc_proc_freq;
cpu_spec* cur_cpu_spec;
phys_addr_t memory_size;
// Defined below to return test_pvr, so a test sets the version register by assigning a variable
// instead of reading the hardware.
u32 cpuinfo_read_pvr();
extern const seq_operations cpuinfo_seq_ops;
}  // namespace orvek

namespace {

orvek::u32 test_pvr;
// The mask keeps the upper half of the version register: 0x80210022 & 0xffff0000 gives 0x80210000,
// this entry's match value.
orvek::cpu_spec e500v2 = {.pvr_match_mask = 0xffff0000, .pvr_match_value = 0x80210000, .cpu_name = "e500v2"};

}  // namespace

orvek::u32 orvek::cpuinfo_read_pvr() { return test_pvr; }

namespace {

class CpuInfo : public ::testing::Test {
protected:
    // Runs before each test, so the null CPU description and zero frequency that one test sets do
    // not reach the next.
    void SetUp() override
    {
        test_pvr = 0x80210022;
        orvek::cur_cpu_spec = &e500v2;
        orvek::ppc_tb_freq = 400000000;
        orvek::ppc_proc_freq = 800000000;
        // The bogomips line follows from this: 4000000 loops per tick at 100 ticks a second,
        // divided by 500000, gives 800.00.
        orvek::loops_per_jiffy = 4000000;  // 400 MHz / 100
        orvek::memory_size = 128u << 20;
    }

    // Chooses the board record for a tree as start-up does.
    void boot_tree(const char* tree_name)
    {
        std::ifstream f(std::string(ORVEK_TEST_DTB_DIR) + "/boards_" + tree_name + ".dtb", std::ios::binary);
        // The blob is held by the fixture rather than a local, so its bytes are still there when
        // read_text runs after this function has returned.
        tree.assign(std::istreambuf_iterator<char>(f), {});
        ASSERT_FALSE(tree.empty()) << tree_name;
        ASSERT_TRUE(orvek::early_init_dt_verify(tree.data(), 0));
        orvek::unflatten_device_tree();
        static const orvek::machine_desc records[] = {orvek::mach_br200_wp, orvek::mach_wsap3715i,
                                                      orvek::mach_firebox_t10, orvek::mach_red_15w_rev1,
                                                      orvek::mach_tl_wdr4900_v1};
        // One test boots several boards in the same process, so the hooks copied for the previous
        // board are wiped first; the probe reports slots that are already filled.
        std::memset(&orvek::ppc_md, 0, sizeof orvek::ppc_md);
        ASSERT_NE(orvek::probe_machine_in(records, records + 5), nullptr) << tree_name;
    }

    std::string read_text()
    {
        char buf[1024];
        long n = seq_read_support::read_all(&orvek::cpuinfo_seq_ops, nullptr, buf, sizeof buf);
        EXPECT_GE(n, 0);
        // A failed read yields an empty string, which then also fails the caller's comparison. The
        // length comes from n, not from a terminator in buf.
        return n >= 0 ? std::string(buf, size_t(n)) : std::string();
    }

    // Whether the walk has a record at pos.
    static bool has_record(orvek::loff_t pos)
    {
        // stop is called even when start returned null, as the seq_file protocol has it. pos is a
        // by-value copy, so start may change it without touching the caller.
        orvek::seq_file m{};
        void* v = orvek::cpuinfo_seq_ops.start(&m, &pos);
        orvek::cpuinfo_seq_ops.stop(&m, v);
        return v != nullptr;
    }

    std::vector<char> tree;
};

TEST_F(CpuInfo, TextOfEachBoard)
{
    struct {
        const char* tree;
        const char* platform;
        const char* model;
    } boards[] = {
        {"tl-wdr4900-v1", "Freescale P1014", "TP-Link TL-WDR4900 v1"},
        {"br200-wp", "P1020 RDB", "Aerohive BR200-WP"},
        {"ws-ap3715i", "P1010 RDB", "Enterasys WS-AP3715i"},
        {"firebox-t10", "P1010 RDB", "Watchguard Firebox T10"},
        {"red-15w-rev1", "P1010 RDB", "Sophos RED 15w Rev.1"},
    };
    for (const auto& b : boards) {
        boot_tree(b.tree);
        // Only platform and model vary by board; the rest follows from SetUp. Revision 2.2 is the
        // two low hex digits of 0x80210022, and 128u << 20 bytes print as 128 MB.
        const std::string expected = std::string("processor\t: 0\n"
                                                 "cpu\t\t: e500v2\n"
                                                 "clock\t\t: 800.000000MHz\n"
                                                 "revision\t: 2.2 (pvr 8021 0022)\n"
                                                 "bogomips\t: 800.00\n"
                                                 "\n"
                                                 "timebase\t: 400000000\n"
                                                 "platform\t: ") +
                                     b.platform + "\nmodel\t\t: " + b.model + "\nMemory\t\t: 128 MB\n";
        EXPECT_EQ(read_text(), expected) << b.tree;
    }
}

TEST_F(CpuInfo, RevisionClockAndUnknownCpu)
{
    boot_tree("tl-wdr4900-v1");
    // The low digits 5 and 1 give revision 5.1; the 1 in the fourth digit from the right shows
    // only in the raw pvr value.
    test_pvr = 0x80211051;
    orvek::ppc_proc_freq = 0;
    // Without a CPU description the cpu line falls back to "unknown" and the register value in
    // hex.
    orvek::cur_cpu_spec = nullptr;
    const std::string text = read_text();
    EXPECT_NE(text.find("cpu\t\t: unknown (80211051)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("revision\t: 5.1 (pvr 8021 1051)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("clock"), std::string::npos) << "no clock line without a frequency";
}

TEST_F(CpuInfo, ReadingFromPositionOneGivesNothing)
{
    boot_tree("br200-wp");
    EXPECT_FALSE(has_record(1));
    // 0x100000000 has a low word of zero, so it counts as position 0, where the single processor's
    // record is.
    EXPECT_TRUE(has_record(0x100000000ll)) << "only the low word of the position counts";
}

}  // namespace
