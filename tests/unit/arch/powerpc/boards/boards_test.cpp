// Board selection: each board tree chooses its record, two matching
// compatible strings choose the earlier record, and no match chooses none.
// Each probe runs in a child process over its own unflattened tree.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/machdep.h>
#include <orvek/of_fdt.h>

#include "lib/test_support.h"

// Checks which board record the machine probe picks for a device tree and what it leaves in
// ppc_md. The probing tests pass a tree name to probe_and_report, which loads and unflattens the
// blob, probes a local record list, calls the chosen set-up hook and writes the outcome to stderr,
// where EXPECT_EXIT matches it against a pattern. As this happens in a child, neither this string,
// which gathers progress messages, nor ppc_md carries over to the next case. The last test reads
// the records directly, without probing.
std::string progress_texts;

namespace orvek {
// The early console's progress hook, named by every record.
void udbg_progress(const char* s, unsigned short) { progress_texts += s; }
}  // namespace orvek

namespace {

// Exits with 0 once the probe has run, whether or not a board matched, and with 2 if the blob is
// missing, empty or refused, so a tree that failed to load cannot pass for one without a match.
[[noreturn]] void probe_and_report(const char* tree_name, bool dirty = false)
{
    static std::vector<char> tree;
    std::ifstream f(std::string(ORVEK_TEST_DTB_DIR) + "/boards_" + tree_name + ".dtb", std::ios::binary);
    tree.assign(std::istreambuf_iterator<char>(f), {});
    if (tree.empty() || !orvek::early_init_dt_verify(tree.data(), 0))
        std::exit(2);
    orvek::unflatten_device_tree();
    // The records in their section order.
    static const orvek::machine_desc records[] = {orvek::mach_br200_wp, orvek::mach_wsap3715i,
                                                  orvek::mach_firebox_t10, orvek::mach_red_15w_rev1,
                                                  orvek::mach_tl_wdr4900_v1};
    // The value 1 is only a non-null marker, never called here; it makes the halt slot look filled
    // before the probe.
    if (dirty)
        orvek::ppc_md.halt = reinterpret_cast<void (*)()>(1);
    libtest::log_capture log;
    const orvek::machine_desc* m = orvek::probe_machine_in(records, records + 5);
    if (!m) {
        std::fprintf(stderr, "%schosen=none\n", log.text().c_str());
        std::exit(0);
    }
    // The board's own set-up: its progress text and its message.
    orvek::ppc_md.setup_arch();
    std::fprintf(stderr, "%s progress=[%s]\n", log.text().c_str(), progress_texts.c_str());
    // The position counts from one: a match at records[1] prints chosen=2. copied=1 needs
    // machine_id to point into this very array and the three compared hooks in ppc_md to equal the
    // expected ones.
    std::fprintf(stderr, "chosen=%d name=[%s] compatible=[%s] copied=%d\n",
                 int(m - records) + 1, orvek::ppc_md.name, orvek::ppc_md.compatible,
                 orvek::machine_id == m && orvek::ppc_md.setup_arch == m->setup_arch &&
                     orvek::ppc_md.init_IRQ == m->init_IRQ && orvek::ppc_md.progress == orvek::udbg_progress);
    std::exit(0);
}

using ::testing::ExitedWithCode;

TEST(BoardProbeDeathTest, EachBoardTreeChoosesItsRecord)
{
    // The expected texts are regular expressions, hence the escaped brackets and parentheses.
    // Three boards share the name P1010 RDB, so the position and the compatible string tell them
    // apart.
    struct {
        const char* tree;
        const char* expected;
    } cases[] = {
        {"br200-wp", "br200-wp board from Aerohive\n progress=\\[br200_wp_setup_arch\\(\\)\\]\n"
                     "chosen=1 name=\\[P1020 RDB\\] compatible=\\[aerohive,br200-wp\\] copied=1"},
        {"ws-ap3715i", "WS-AP3715i from Enterasys\n progress=\\[wsap3715i_setup_arch\\(\\)\\]\n"
                       "chosen=2 name=\\[P1010 RDB\\] compatible=\\[enterasys,ws-ap3715i\\] copied=1"},
        {"firebox-t10", "Firebox T10 from Watchguard\n progress=\\[firebox_t10_setup_arch\\(\\)\\]\n"
                        "chosen=3 name=\\[P1010 RDB\\] compatible=\\[watchguard,firebox-t10\\] copied=1"},
        {"red-15w-rev1", "RED 15w Rev.1 from Sophos\n progress=\\[red_15w_rev1_setup_arch\\(\\)\\]\n"
                         "chosen=4 name=\\[P1010 RDB\\] compatible=\\[sophos,red-15w-rev1\\] copied=1"},
        {"tl-wdr4900-v1", "TL-WDR4900 v1 board from TP-Link\n progress=\\[tl_wdr4900_v1_setup_arch\\(\\)\\]\n"
                          "chosen=5 name=\\[Freescale P1014\\] compatible=\\[tplink,tl-wdr4900-v1\\] copied=1"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(probe_and_report(c.tree), ExitedWithCode(0), c.expected) << c.tree;
}

TEST(BoardProbeDeathTest, TwoMatchingStringsChooseTheEarlierRecord)
{
    EXPECT_EXIT(probe_and_report("two-boards"), ExitedWithCode(0), "chosen=1 name=\\[P1020 RDB\\]");
}

TEST(BoardProbeDeathTest, NoMatchingBoardChoosesNone)
{
    EXPECT_EXIT(probe_and_report("no-board"), ExitedWithCode(0), "chosen=none");
}

TEST(BoardProbeDeathTest, FilledMachineRecordIsReported)
{
    // The pattern wants the complaint first and chosen=5 later, so a filled slot is reported but
    // does not stop the selection.
    EXPECT_EXIT(probe_and_report("tl-wdr4900-v1", true), ExitedWithCode(0),
                "Entry 15 in ppc_md non empty before machine probe !(.|\n)*chosen=5");
}

TEST(BoardRecords, HooksOfEachRecord)
{
    const orvek::machine_desc* records[] = {&orvek::mach_br200_wp, &orvek::mach_wsap3715i,
                                            &orvek::mach_firebox_t10, &orvek::mach_red_15w_rev1,
                                            &orvek::mach_tl_wdr4900_v1};
    for (const auto* r : records) {
        // The failure message carries the compatible string because one loop checks all the
        // records.
        EXPECT_EQ(r->probe, nullptr) << r->compatible;
        EXPECT_NE(r->setup_arch, nullptr) << r->compatible;
        EXPECT_NE(r->init_IRQ, nullptr) << r->compatible;
        EXPECT_EQ(r->progress, orvek::udbg_progress) << r->compatible;
        EXPECT_EQ(r->restart, nullptr) << r->compatible;
    }
    // Without the PCI host code the fix-up hooks stay empty; the TL-WDR4900
    // never has the host-bridge one.
    EXPECT_EQ(orvek::mach_tl_wdr4900_v1.pcibios_fixup_phb, nullptr);
}

}  // namespace
