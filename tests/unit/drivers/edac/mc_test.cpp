// The memory-controller core: the layer layout of a controller with its
// labels and legacy rows, registration and its refusals, reports against
// the DIMMs they name (counters, labels, locations, messages), panic on an
// uncorrected error, polling with its period parameter, and the sysfs files.
#include <csetjmp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/edac.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/slab.h>

#include "edac_support.h"
#include "lib/sysfs_text.h"
#include "support/console_capture.h"

namespace edac_mc_tests {
namespace {

using namespace orvek;
using edac_test::parent_dev;

// Owner name given to controllers by default. The core accepts a further controller only under the
// name already registered, so a test that wants a refusal passes another one.
const char* const mod_name = "fsl_ddr_edac";

// A controller laid out as the Freescale DDR driver lays it out: four chip
// selects as virtual rows, one channel, rows `populated` with pages.
struct fsl_mc {
    // Stays null when allocation fails; the constructor then returns early and the destructor does
    // nothing.
    mem_ctl_info* mci = nullptr;
    // Result of the registration. It stays -1 until one is tried, and only 0 makes the destructor
    // unregister, so a test that registers by hand must store its result here.
    int added = -1;
    // Members are destroyed after the destructor body runs, so the parent device is still there
    // when the controller is unregistered by it.
    parent_dev parent;
    // With `add` false the controller is filled in but not registered, which leaves room to set
    // hooks that must be in place when the core takes it.
    explicit fsl_mc(const char* pname, std::vector<unsigned> populated = {0, 1, 2, 3}, unsigned idx = 0,
                    const char* module = mod_name, bool add = true)
        : parent(pname)
    {
        edac_mc_layer layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
        mci = edac_mc_alloc(idx, 2, layers, 16);
        if (!mci)
            return;
        mci->pdev = parent.dev;
        mci->mod_name = module;
        mci->ctl_name = "fsl_mc_err";
        mci->dev_name = "fsl_mc_err";
        for (unsigned r : populated) {
            csrow_info* row = mci->csrows[r];
            // Rows lie end to end and last_page is inclusive: row 2 runs from 0x20000 to 0x2ffff.
            row->first_page = r * 0x10000ul;
            row->last_page = row->first_page + 0xffff;
            // The DIMM is filled through its row here, while the tests mostly read it through
            // mci->dimms; both lead to the same object.
            dimm_info* dimm = row->channels[0]->dimm;
            // With 4 KiB pages, 0x10000 pages make 256 MB, the size the sysfs test reads for each
            // populated row. Rows that are left out keep no pages and count as unpopulated.
            dimm->nr_pages = 0x10000;
            dimm->grain = 8;
            dimm->mtype = MEM_DDR3;
            dimm->dtype = DEV_X32;
            dimm->edac_mode = EDAC_SECDED;
        }
        if (add)
            added = edac_mc_add_mc_with_groups(mci, nullptr);
    }
    // Unregistering comes before freeing, since the core still refers to a registered controller.
    // A refused one was never taken, so it is only freed.
    ~fsl_mc()
    {
        if (!mci)
            return;
        if (added == 0) {
            EXPECT_EQ(edac_mc_del_mc(parent.dev), mci);
        }
        edac_mc_free(mci);
    }
    // An empty `file` gives the controller's own directory, without a trailing slash.
    std::string path(const std::string& file = "") const
    {
        return "/sys/devices/system/edac/mc/mc" + std::to_string(mci->mc_idx) + (file.empty() ? "" : "/" + file);
    }
};

// The fixture's 4 by 1 layout must give 4 DIMMs, with DIMM i in row i and channel 0. The lookups
// at the end check that the core finds the controller by index and by parent device.
TEST(EdacMc, FreescaleLayoutGivesFourRowsOfOneChannel)
{
    fsl_mc mc("edac-layout");
    ASSERT_NE(mc.mci, nullptr);
    ASSERT_EQ(mc.added, 0);
    EXPECT_EQ(mc.mci->nr_csrows, 4u);
    EXPECT_EQ(mc.mci->num_cschannel, 1u);
    EXPECT_EQ(mc.mci->tot_dimms, 4u);
    EXPECT_TRUE(mc.mci->csbased);
    for (unsigned i = 0; i < 4; i++) {
        dimm_info* d = mc.mci->dimms[i];
        EXPECT_EQ(std::string(d->label), "mc#0csrow#" + std::to_string(i) + "channel#0");
        EXPECT_EQ(d->csrow, i);
        EXPECT_EQ(d->cschannel, 0u);
        EXPECT_EQ(mc.mci->csrows[i]->channels[0]->dimm, d);
    }
    // No edac_check hook is set, so the controller counts as interrupt driven; the polling test
    // below shows the other state.
    EXPECT_EQ(mc.mci->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_EQ(std::string(edac_get_owner()), mod_name);
    EXPECT_EQ(edac_mc_find(0), mc.mci);
    EXPECT_EQ(find_mci_by_dev(mc.parent.dev), mc.mci);
    EXPECT_TRUE(edac_has_mcs());
}

// Virtual row layers multiply into the row count and the other layers into the channel count.
// DIMMs are numbered with the last layer moving fastest, so DIMM 1 is row 0, channel 1 when
// channels are the inner layer, but row 1, channel 0 when rows are.
TEST(EdacMc, LayoutsAdvanceRowsAndChannelsLikeAnOdometer)
{
    // Entry i of `labels` and of `places` describes DIMM i, so both lists need rows times channels
    // entries.
    struct layout_case {
        std::vector<edac_mc_layer> layers;
        unsigned rows, channels;
        std::vector<std::string> labels;
        std::vector<std::pair<unsigned, unsigned>> places;  // (row, channel) of each DIMM
    };
    const layout_case cases[] = {
        // Rows first: a virtual row layer outside, channels inside.
        {{{EDAC_MC_LAYER_CHIP_SELECT, 2, true}, {EDAC_MC_LAYER_CHANNEL, 2, false}},
         2, 2,
         {"mc#0csrow#0channel#0", "mc#0csrow#0channel#1", "mc#0csrow#1channel#0", "mc#0csrow#1channel#1"},
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        // Channels outside: the row advances first and wraps into the next channel.
        {{{EDAC_MC_LAYER_CHANNEL, 2, false}, {EDAC_MC_LAYER_SLOT, 2, true}},
         2, 2,
         {"mc#0channel#0slot#0", "mc#0channel#0slot#1", "mc#0channel#1slot#0", "mc#0channel#1slot#1"},
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        // Three layers, cut to 31 characters.
        {{{EDAC_MC_LAYER_BRANCH, 1, false}, {EDAC_MC_LAYER_CHANNEL, 1, false}, {EDAC_MC_LAYER_SLOT, 2, true}},
         2, 1,
         {"mc#0branch#0channel#0slot#0", "mc#0branch#0channel#0slot#1"},
         {{0, 0}, {1, 0}}},
    };
    for (const auto& c : cases) {
        mem_ctl_info* mci = edac_mc_alloc(0, unsigned(c.layers.size()), c.layers.data(), 0);
        ASSERT_NE(mci, nullptr);
        EXPECT_EQ(mci->nr_csrows, c.rows);
        EXPECT_EQ(mci->num_cschannel, c.channels);
        ASSERT_EQ(mci->tot_dimms, c.labels.size());
        for (unsigned i = 0; i < mci->tot_dimms; i++) {
            // The longest label in the table has 27 characters, so the cut leaves these unchanged;
            // the deep layout after the loop reaches the limit.
            EXPECT_EQ(std::string(mci->dimms[i]->label), c.labels[i].substr(0, 31));
            EXPECT_EQ(mci->dimms[i]->csrow, c.places[i].first) << c.labels[i];
            EXPECT_EQ(mci->dimms[i]->cschannel, c.places[i].second) << c.labels[i];
        }
        edac_mc_free(mci);
    }
    // Long layer names are cut to the label's 31 characters.
    edac_mc_layer deep[3] = {{EDAC_MC_LAYER_BRANCH, 12, false}, {EDAC_MC_LAYER_CHANNEL, 12, false},
                             {EDAC_MC_LAYER_CHIP_SELECT, 12, true}};
    mem_ctl_info* mci = edac_mc_alloc(10, 3, deep, 0);
    ASSERT_NE(mci, nullptr);
    // Index 1727 is the last of 12 * 12 * 12 DIMMs, at position 11 in each layer. Its full label
    // has 32 characters, so the final digit is lost and it ends in "csrow#1".
    EXPECT_EQ(std::string(mci->dimms[12 * 12 * 12 - 1]->label), std::string("mc#10branch#11channel#11csrow#11").substr(0, 31));
    edac_mc_free(mci);
    edac_mc_layer none[1] = {{EDAC_MC_LAYER_CHANNEL, 1, false}};
    // The layer entry itself is valid, so the count of zero is the reason for the refusal.
    EXPECT_EQ(edac_mc_alloc(0, 0, none, 0), nullptr);
    // `deep` holds three entries, so a count of four has to be refused before a fourth is read.
    EXPECT_EQ(edac_mc_alloc(0, 4, deep, 0), nullptr);
}

// Each refused controller differs from an acceptable one in a single respect, so each error code
// can be tied to one rule: module name, index or parent device.
TEST(EdacMc, RegistrationRefusesOtherOwnersAndClashes)
{
    // The capture starts before the first registration because the last check looks for the line
    // which that registration printed.
    test_support::console_capture cap;
    fsl_mc first("edac-first");
    ASSERT_EQ(first.added, 0);
    // Index 1 and the parent are both unused, which leaves the module name as the only clash.
    fsl_mc other("edac-other", {0}, 1, "another_driver");
    EXPECT_EQ(other.added, -EPERM);
    fsl_mc same_idx("edac-same", {0}, 0);
    EXPECT_EQ(same_idx.added, -EINVAL);
    EXPECT_TRUE(cap.has("EDAC MC: bug in low-level driver: attempt to assign\n    duplicate mc_idx 0 in add_mc_to_global_list()"));
    // A second controller on the same parent device.
    edac_mc_layer layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
    // Index 5 is free and the module name matches, so the shared parent device is what gets this
    // one refused.
    mem_ctl_info* twin = edac_mc_alloc(5, 2, layers, 0);
    twin->pdev = first.parent.dev;
    twin->mod_name = mod_name;
    twin->ctl_name = "twin";
    EXPECT_EQ(edac_mc_add_mc_with_groups(twin, nullptr), -EINVAL);
    EXPECT_TRUE(cap.has("EDAC MC: edac-first (mc5) fsl_ddr_edac fsl_mc_err already assigned 0"));
    // It is freed without edac_mc_del_mc, which looks up by parent device and would find `first`
    // instead.
    edac_mc_free(twin);
    EXPECT_TRUE(cap.has("EDAC MC0: Giving out device to module fsl_ddr_edac controller fsl_mc_err: DEV fsl_mc_err (INTERRUPT)"));
}

TEST(EdacMc, OwnerIsClearedWhenTheLastControllerGoes)
{
    {
        // The inner scope ends the controller's life before the owner is queried. The registration
        // under another module name afterwards shows that ownership really can change hands.
        fsl_mc a("edac-owner-a");
        ASSERT_EQ(a.added, 0);
    }
    EXPECT_EQ(edac_get_owner(), nullptr);
    EXPECT_FALSE(edac_has_mcs());
    fsl_mc b("edac-owner-b", {0}, 3, "another_driver");
    EXPECT_EQ(b.added, 0);
}

// One report and everything it should leave behind: the error descriptor's text, the counters at
// each level and a console line.
struct report_case {
    const char* name;
    hw_event_mc_err_type type;
    // Positions in the chip select and channel layers; -1 means the position is not known. The
    // third position is passed as -1 in every case because the controller has two layers.
    int top, mid;
    std::vector<unsigned> populated;
    std::string label, location;
    // Expected counters after the report.
    u32 ce_mc, ue_mc, ce_noinfo, ue_noinfo;
    // Kept apart from `dimm` because the two can differ: the unpopulated row case raises DIMM 3's
    // counter but no row's.
    int row;        // the row whose counter rises, or -1
    int dimm;       // the DIMM whose counter rises, or -1
    const char* message;  // a line the console must show
};

// Holds no state; each case builds its own controller in the test body, so counters start from
// zero.
class EdacReport : public ::testing::TestWithParam<report_case> {};

TEST_P(EdacReport, CountsLabelsAndLogs)
{
    const report_case& c = GetParam();
    fsl_mc mc("edac-report", c.populated);
    ASSERT_EQ(mc.added, 0);
    // Started after registration, so only messages caused by the report are searched.
    test_support::console_capture cap;
    // One error at page 0x1234, offset 0x560, with syndrome 0x3b; these values come back in the
    // expected console lines.
    edac_mc_handle_error(c.type, mc.mci, 1, 0x1234, 0x560, 0x3b, c.top, c.mid, -1, "fsl_mc_err", nullptr);
    EXPECT_EQ(std::string(mc.mci->error_desc.label), c.label);
    EXPECT_EQ(std::string(mc.mci->error_desc.location), c.location);
    EXPECT_EQ(mc.mci->ce_mc, c.ce_mc);
    EXPECT_EQ(mc.mci->ue_mc, c.ue_mc);
    EXPECT_EQ(mc.mci->ce_noinfo_count, c.ce_noinfo);
    EXPECT_EQ(mc.mci->ue_noinfo_count, c.ue_noinfo);
    bool corrected = c.type == HW_EVENT_ERR_CORRECTED;
    for (unsigned r = 0; r < 4; r++) {
        // A row of -1 matches no index, so every row is then expected to stay at zero.
        u32 want = int(r) == c.row ? 1 : 0;
        csrow_info* row = mc.mci->csrows[r];
        EXPECT_EQ(corrected ? row->ce_count : row->ue_count, want) << "row " << r;
        // The channel counter tracks corrected errors only, so an uncorrected report must leave it
        // at zero.
        EXPECT_EQ(row->channels[0]->ce_count, corrected ? want : 0) << "row " << r;
        dimm_info* d = mc.mci->dimms[r];
        EXPECT_EQ(corrected ? d->ce_count : d->ue_count, int(r) == c.dimm ? 1u : 0u) << "dimm " << r;
    }
    EXPECT_TRUE(cap.has(c.message)) << test_support::console_text;
}

// Row 7 of 4 is treated as unknown: the location keeps just the channel and the no-information
// counter rises. A row of -1 names each populated row, so row 1 is missing from that label. An
// unpopulated row keeps its location but gets no label, and its grain shows as 1. Uncorrected
// lines carry no syndrome.
INSTANTIATE_TEST_SUITE_P(
    Reports, EdacReport,
    ::testing::Values(
        report_case{"corrected", HW_EVENT_ERR_CORRECTED, 1, 0, {0, 1, 2, 3}, "mc#0csrow#1channel#0",
                    "csrow:1 channel:0", 1, 0, 0, 0, 1, 1,
                    "EDAC MC0: 1 CE fsl_mc_err on mc#0csrow#1channel#0 (csrow:1 channel:0 page:0x1234 offset:0x560 "
                    "grain:8 syndrome:0x3b)\n"},
        report_case{"uncorrected", HW_EVENT_ERR_UNCORRECTED, 2, 0, {0, 1, 2, 3}, "mc#0csrow#2channel#0",
                    "csrow:2 channel:0", 0, 1, 0, 0, 2, 2,
                    "EDAC MC0: 1 UE fsl_mc_err on mc#0csrow#2channel#0 (csrow:2 channel:0 page:0x1234 offset:0x560 "
                    "grain:8)\n"},
        report_case{"top out of range", HW_EVENT_ERR_CORRECTED, 7, 0, {0, 1, 2, 3}, "unknown memory", "channel:0",
                    1, 0, 1, 0, -1, -1, "EDAC MC0: INTERNAL ERROR: csrow value is out of range (7 >= 4)\n"},
        report_case{"any row of channel 0", HW_EVENT_ERR_CORRECTED, -1, 0, {0, 2, 3},
                    "mc#0csrow#0channel#0 or mc#0csrow#2channel#0 or mc#0csrow#3channel#0", "channel:0", 1, 0, 1, 0,
                    -1, -1, "on mc#0csrow#0channel#0 or mc#0csrow#2channel#0 or mc#0csrow#3channel#0 (channel:0 "},
        report_case{"any memory", HW_EVENT_ERR_UNCORRECTED, -1, -1, {0, 1}, "any memory", "", 0, 1, 0, 1, -1, -1,
                    "EDAC MC0: 1 UE fsl_mc_err on any memory ( page:0x1234"},
        report_case{"unpopulated row", HW_EVENT_ERR_CORRECTED, 3, 0, {0}, "unknown memory", "csrow:3 channel:0", 1,
                    0, 0, 0, -1, 3, "on unknown memory (csrow:3 channel:0 page:0x1234 offset:0x560 grain:1 "}),
    [](const ::testing::TestParamInfo<report_case>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "top out of
        // range" becomes "top_out_of_range". The names must stay distinct after the replacement.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(EdacMc, MoreThanEightDimmsLeaveTheLabelEmptyAndRowsSplitTrackAsMixed)
{
    // 16 rows of one channel: a report on channel 0 of any row names 16 DIMMs.
    edac_mc_layer layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 16, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
    parent_dev parent("edac-many");
    mem_ctl_info* mci = edac_mc_alloc(0, 2, layers, 0);
    ASSERT_NE(mci, nullptr);
    mci->pdev = parent.dev;
    mci->mod_name = mod_name;
    mci->ctl_name = "many";
    // Every row is populated, so all 16 DIMMs match a report that leaves the row open.
    for (unsigned i = 0; i < 16; i++) {
        mci->dimms[i]->nr_pages = 256;
        mci->dimms[i]->grain = 32;
    }
    ASSERT_EQ(edac_mc_add_mc_with_groups(mci, nullptr), 0);
    // The count is 2, so the no-information counter is expected to rise by 2 and not by one per
    // report.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mci, 2, 1, 2, 3, -1, 0, -1, "", "detail");
    EXPECT_EQ(std::string(mci->error_desc.label), "unknown memory");
    // The grain is still taken from the matching DIMMs although their labels are given up.
    EXPECT_EQ(mci->error_desc.grain, 32);
    EXPECT_EQ(mci->ce_noinfo_count, 2u);
    for (unsigned r = 0; r < 16; r++)
        EXPECT_EQ(mci->csrows[r]->ce_count, 0u);
    EXPECT_EQ(edac_mc_del_mc(parent.dev), mci);
    edac_mc_free(mci);
}

TEST(EdacMc, LoggingSwitchesSilenceReportsButCountersRun)
{
    fsl_mc mc("edac-quiet");
    ASSERT_EQ(mc.added, 0);
    const std::string base = "/sys/module/edac_core/parameters/";
    // These parameters belong to the core and not to the controller, so they are set back to 1
    // further down for the tests that expect the lines.
    ASSERT_GT(sysfs_text::write(base + "edac_mc_log_ce", "0"), 0);
    ASSERT_GT(sysfs_text::write(base + "edac_mc_log_ue", "0"), 0);
    {
        // The block ends this capture before the second one starts.
        test_support::console_capture cap;
        edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mc.mci, 1, 0, 0, 0, 0, 0, -1, "x", "");
        edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mc.mci, 1, 0, 0, 0, 0, 0, -1, "x", "");
        EXPECT_FALSE(cap.has(" CE ")) << test_support::console_text;
        EXPECT_FALSE(cap.has(" UE ")) << test_support::console_text;
    }
    EXPECT_EQ(mc.mci->ce_mc, 1u);
    EXPECT_EQ(mc.mci->ue_mc, 1u);
    EXPECT_GT(sysfs_text::write(base + "edac_mc_log_ce", "1"), 0);
    EXPECT_GT(sysfs_text::write(base + "edac_mc_log_ue", "1"), 0);
    test_support::console_capture cap;
    // An empty message is left out of the line, and the driver's detail follows the grain after a
    // dash.
    edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mc.mci, 1, 0, 0, 0, 0, 0, -1, "", "extra");
    EXPECT_TRUE(cap.has("EDAC MC0: 1 UE on mc#0csrow#0channel#0 (csrow:0 channel:0 page:0x0 offset:0x0 grain:8 - extra)"))
        << test_support::console_text;
}

// The wrapped panic copies its text and jumps back to the setjmp below, so the test goes on after
// a call that would not return. The log line and the counter are checked afterwards to show that
// both were done before the panic.
TEST(EdacMc, PanicOnUncorrectedLogsFirstThenPanics)
{
    fsl_mc mc("edac-panic");
    ASSERT_EQ(mc.added, 0);
    const std::string param = "/sys/module/edac_core/parameters/edac_mc_panic_on_ue";
    ASSERT_GT(sysfs_text::write(param, "1"), 0);
    EXPECT_EQ(edac_mc_get_panic_on_ue(), 1);
    test_support::console_capture cap;
    std::jmp_buf jump;
    bool panicked = false;
    // The text is shared between tests; clearing it keeps an earlier panic from meeting the check.
    edac_test::panic_text.clear();
    // setjmp returns 0 on the direct call and 1 when the panic jumps back. `panicked` is changed
    // only after that jump, because a plain local changed between the two would have no reliable
    // value.
    if (setjmp(jump) == 0) {
        edac_test::panic_jump = &jump;
        edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mc.mci, 1, 0x10, 0x8, 0, 1, 0, -1, "fsl_mc_err", nullptr);
    } else {
        panicked = true;
    }
    // The wrapper clears the pointer when it jumps; this covers the run where no panic came, so
    // that the pointer does not outlive `jump`.
    edac_test::panic_jump = nullptr;
    // The switch is global, so it goes back to 0 before any check could be affected by a later
    // report.
    EXPECT_GT(sysfs_text::write(param, "0"), 0);
    EXPECT_TRUE(panicked);
    EXPECT_EQ(edac_test::panic_text,
              "UE fsl_mc_err on mc#0csrow#1channel#0 (csrow:1 channel:0 page:0x10 offset:0x8 grain:8)\n");
    EXPECT_TRUE(cap.has("EDAC MC0: 1 UE fsl_mc_err on mc#0csrow#1channel#0"));
    EXPECT_EQ(mc.mci->ue_mc, 1u);
    // A corrected error never panics.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mc.mci, 1, 0x10, 0x8, 0, 1, 0, -1, "fsl_mc_err", nullptr);
    EXPECT_EQ(mc.mci->ce_mc, 1u);
}

TEST(EdacMc, SoftwareScrubRewritesTheGrainInPlace)
{
    // A page of the board's memory: the words of the grain keep their
    // values through the re-write, and so do their neighbours.
    auto* words = static_cast<u32*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    ASSERT_NE(words, nullptr);
    // Every word gets a different value, so a word that is lost or written to the wrong place
    // shows up.
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        words[i] = 0x5a5a0000u + i;
    fsl_mc mc("edac-scrub");
    ASSERT_EQ(mc.added, 0);
    // The mode is set after registration, which is enough because it matters when a corrected
    // error is reported.
    mc.mci->scrub_mode = SCRUB_SW_SRC;
    unsigned long pa = __pa(words);
    // The physical address is split into page and offset: 0x123000 gives page 0x123 and offset 0
    // with 4 KiB pages. Adding 8 selects the second grain of 8 bytes, which is words[2] and
    // words[3].
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mc.mci, 1, pa >> PAGE_SHIFT, (pa & (PAGE_SIZE - 1)) + 8, 0, 0, 0, -1,
                         "", nullptr);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        ASSERT_EQ(words[i], 0x5a5a0000u + i);
    // A page outside memory is left alone.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mc.mci, 1, ~0ul >> PAGE_SHIFT, 0, 0, 0, 0, -1, "", nullptr);
    // Both reports count, including the one whose page could not be scrubbed.
    EXPECT_EQ(mc.mci->ce_mc, 2u);
    kfree(words);
}

TEST(EdacMc, FindsTheRowOfAPage)
{
    fsl_mc mc("edac-find", {0, 2});
    ASSERT_EQ(mc.added, 0);
    test_support::console_capture cap;
    EXPECT_EQ(edac_mc_find_csrow_by_page(mc.mci, 0x00010), 0);
    // 0x2ffff is the last page of row 2, which checks that the upper bound is inclusive.
    EXPECT_EQ(edac_mc_find_csrow_by_page(mc.mci, 0x2ffff), 2);
    // Row 1 has no pages even though its bounds would match.
    mc.mci->csrows[1]->first_page = 0x10000;
    mc.mci->csrows[1]->last_page = 0x1ffff;
    EXPECT_EQ(edac_mc_find_csrow_by_page(mc.mci, 0x10000), -1);
    EXPECT_TRUE(cap.has("EDAC MC0: could not look up page error address 10000\n"));
}

// ---- polling ----

int polls;
// Runs from the poller and not from the test, so `polls` rises while the test sleeps.
void count_poll(mem_ctl_info*) { polls++; }

// The sleeps end half a second away from a due poll, so small delays do not change the counts.
// With a period of 1000 ms, 2500 ms holds the polls at 1 s and 2 s.
TEST(EdacMc, PolledControllersRunTheirCheckEachPeriodInPollState)
{
    const std::string param = "/sys/module/edac_core/parameters/edac_mc_poll_msec";
    // One below the lowest accepted period; the refused write leaves the old value in place.
    EXPECT_EQ(sysfs_text::write(param, "999"), -EINVAL);
    EXPECT_EQ(sysfs_text::read(param), "1000\n");
    // The operating state is shared by all controllers, so it is saved here and put back at the
    // end.
    int saved_state = edac_op_state;
    edac_op_state = EDAC_OPSTATE_POLL;
    // Registration is held back until the hook is set, since the hook is part of what makes the
    // controller a polled one.
    fsl_mc mc("edac-poll", {0}, 0, mod_name, false);
    mc.mci->edac_check = count_poll;
    polls = 0;
    mc.added = edac_mc_add_mc_with_groups(mc.mci, nullptr);
    ASSERT_EQ(mc.added, 0);
    EXPECT_EQ(mc.mci->op_state, OP_RUNNING_POLL);
    EXPECT_EQ(sysfs_text::read("/sys/devices/system/edac/mc/mc0/mc_name"), "fsl_mc_err\n");
    msleep(2500);
    EXPECT_EQ(polls, 2);
    // A longer period re-times the controller at once.
    ASSERT_GT(sysfs_text::write(param, "0x1388"), 0);
    EXPECT_EQ(edac_mc_get_poll_msec(), 5000u);
    msleep(4000);
    EXPECT_EQ(polls, 2);
    msleep(1500);
    EXPECT_EQ(polls, 3);
    // Outside the poll state the work runs without calling the hook.
    edac_op_state = EDAC_OPSTATE_INT;
    // Longer than the 5 s period, so the work falls due at least once in this time.
    msleep(6000);
    EXPECT_EQ(polls, 3);
    // The period is a core-wide setting too and would slow the polling of later controllers.
    ASSERT_GT(sysfs_text::write(param, "1000"), 0);
    edac_op_state = saved_state;
}

// ---- sysfs ----

TEST(EdacMcSysfs, ControllerDimmAndRowFiles)
{
    fsl_mc mc("edac-sysfs", {0, 2});
    ASSERT_EQ(mc.added, 0);
    EXPECT_EQ(sysfs_text::read(mc.path("mc_name")), "fsl_mc_err\n");
    // Two populated rows of 256 MB each.
    EXPECT_EQ(sysfs_text::read(mc.path("size_mb")), "512\n");
    // The highest position in the layout, whether populated or not: row 3 has no memory here.
    EXPECT_EQ(sysfs_text::read(mc.path("max_location")), "csrow 3 channel 0 \n");
    EXPECT_EQ(sysfs_text::read(mc.path("seconds_since_reset")), "0\n");
    // The file appears only for controllers with scrub rate hooks; a later test sets them.
    EXPECT_FALSE(sysfs_text::exists(mc.path("sdram_scrub_rate")));
    // Only populated DIMMs and rows get devices.
    EXPECT_TRUE(sysfs_text::exists(mc.path("rank0")));
    EXPECT_FALSE(sysfs_text::exists(mc.path("rank1")));
    EXPECT_TRUE(sysfs_text::exists(mc.path("rank2")));
    EXPECT_TRUE(sysfs_text::exists(mc.path("csrow2")));
    EXPECT_FALSE(sysfs_text::exists(mc.path("csrow1")));

    // Paths are relative to the controller's directory. The label appears under both the rank and
    // the row because both views show the same DIMM.
    const struct {
        const char* file;
        const char* text;
    } files[] = {
        {"rank2/dimm_label", "mc#0csrow#2channel#0\n"}, {"rank2/dimm_location", "csrow 2 channel 0 \n"},
        {"rank2/size", "256\n"},                         {"rank2/dimm_mem_type", "Unbuffered-DDR3\n"},
        {"rank2/dimm_dev_type", "x32\n"},                {"rank2/dimm_edac_mode", "SECDED\n"},
        {"rank2/dimm_ce_count", "0\n"},                  {"csrow2/dev_type", "x32\n"},
        {"csrow2/mem_type", "Unbuffered-DDR3\n"},        {"csrow2/edac_mode", "SECDED\n"},
        {"csrow2/size_mb", "256\n"},                     {"csrow2/ch0_dimm_label", "mc#0csrow#2channel#0\n"},
        {"csrow2/ch0_ce_count", "0\n"},
    };
    for (const auto& f : files)
        EXPECT_EQ(sysfs_text::read(mc.path(f.file)), f.text) << f.file;
    EXPECT_FALSE(sysfs_text::exists(mc.path("csrow2/ch1_dimm_label")));

    // Labels: 1 to 31 characters, one final newline not counted.
    EXPECT_EQ(sysfs_text::write(mc.path("rank2/dimm_label"), "U7\n"), 3);
    EXPECT_EQ(sysfs_text::read(mc.path("csrow2/ch0_dimm_label")), "U7\n");
    EXPECT_EQ(sysfs_text::write(mc.path("rank2/dimm_label"), std::string(31, 'a')), 31);
    EXPECT_EQ(sysfs_text::write(mc.path("rank2/dimm_label"), std::string(32, 'a')), -EINVAL);
    EXPECT_EQ(sysfs_text::write(mc.path("csrow2/ch0_dimm_label"), "\n"), -EINVAL);
    // The two refused writes, one too long and one empty, left the last good label alone.
    EXPECT_EQ(sysfs_text::read(mc.path("rank2/dimm_label")), std::string(31, 'a') + "\n");

    // Counters show in every view, and reset_counters zeroes them all.
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mc.mci, 3, 0, 0, 0, 2, 0, -1, "", nullptr);
    edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mc.mci, 1, 0, 0, 0, 2, 0, -1, "", nullptr);
    edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mc.mci, 1, 0, 0, 0, -1, -1, -1, "", nullptr);
    EXPECT_EQ(sysfs_text::read(mc.path("ce_count")), "4\n");
    EXPECT_EQ(sysfs_text::read(mc.path("ue_count")), "1\n");
    EXPECT_EQ(sysfs_text::read(mc.path("ce_noinfo_count")), "1\n");
    EXPECT_EQ(sysfs_text::read(mc.path("rank2/dimm_ce_count")), "3\n");
    EXPECT_EQ(sysfs_text::read(mc.path("rank2/dimm_ue_count")), "1\n");
    EXPECT_EQ(sysfs_text::read(mc.path("csrow2/ce_count")), "3\n");
    EXPECT_EQ(sysfs_text::read(mc.path("csrow2/ue_count")), "1\n");
    EXPECT_EQ(sysfs_text::read(mc.path("csrow2/ch0_ce_count")), "3\n");
    // No sleep came before this one, so the time since registration is these two seconds.
    msleep(2000);
    EXPECT_EQ(sysfs_text::read(mc.path("seconds_since_reset")), "2\n");
    EXPECT_EQ(sysfs_text::write(mc.path("reset_counters"), "1"), 1);
    for (const char* f : {"ce_count", "ue_count", "ce_noinfo_count", "ue_noinfo_count", "rank2/dimm_ce_count",
                          "rank2/dimm_ue_count", "csrow2/ce_count", "csrow2/ue_count", "csrow2/ch0_ce_count",
                          "seconds_since_reset"})
        EXPECT_EQ(sysfs_text::read(mc.path(f)), "0\n") << f;
}

// Stands in for the hardware setting behind the two hooks, so a test can see whether a write
// reached it.
int scrub_rate = 1200;
int get_rate(mem_ctl_info*) { return scrub_rate; }
int set_rate(mem_ctl_info*, u32 bw)
{
    // The rate is left unchanged on refusal. The sysfs writer sees -EINVAL and not this code, as
    // the test below checks.
    if (bw > 5000)
        return -ERANGE;
    scrub_rate = int(bw);
    return 0;
}

TEST(EdacMcSysfs, ScrubRateFollowsTheHooks)
{
    // The variable outlives a test, so it is set again for repeated runs.
    scrub_rate = 1200;
    // Not registered yet: the hooks must be set first for the sysfs file to be created.
    fsl_mc mc("edac-scrub-rate", {0}, 0, mod_name, false);
    mc.mci->get_sdram_scrub_rate = get_rate;
    mc.mci->set_sdram_scrub_rate = set_rate;
    mc.added = edac_mc_add_mc_with_groups(mc.mci, nullptr);
    ASSERT_EQ(mc.added, 0);
    EXPECT_EQ(sysfs_text::read(mc.path("sdram_scrub_rate")), "1200\n");
    // The result is the number of bytes taken, not the rate.
    EXPECT_EQ(sysfs_text::write(mc.path("sdram_scrub_rate"), "800"), 3);
    EXPECT_EQ(sysfs_text::read(mc.path("sdram_scrub_rate")), "800\n");
    test_support::console_capture cap;
    EXPECT_EQ(sysfs_text::write(mc.path("sdram_scrub_rate"), "9000"), -EINVAL);
    EXPECT_TRUE(cap.has("EDAC MC: Error setting scrub rate to: 9000\n"));
    EXPECT_EQ(sysfs_text::write(mc.path("sdram_scrub_rate"), "fast"), -EINVAL);
    // Neither the rate over the limit nor the text that is not a number reached the stored value.
    EXPECT_EQ(scrub_rate, 800);
}

TEST(EdacMcSysfs, RemovalTakesTheTreeAway)
{
    {
        // The inner scope unregisters and frees the controller before the checks that follow. The
        // "mc" directory must stay, as it belongs to the core and not to one controller.
        fsl_mc mc("edac-gone", {1});
        ASSERT_EQ(mc.added, 0);
        EXPECT_TRUE(sysfs_text::exists("/sys/devices/system/edac/mc/mc0/rank1"));
    }
    EXPECT_FALSE(sysfs_text::exists("/sys/devices/system/edac/mc/mc0"));
    EXPECT_TRUE(sysfs_text::exists("/sys/devices/system/edac/mc"));
}

}  // namespace
}  // namespace edac_mc_tests
