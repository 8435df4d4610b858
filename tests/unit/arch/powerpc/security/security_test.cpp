// The speculation reports over the security feature word and the mitigation
// flags, the barrier switch, the performance-monitor reservation and the
// DMA-mask forward.
#include <gtest/gtest.h>

#include <orvek/arch/machdep.h>
#include <orvek/arch/pmc.h>
#include <orvek/arch/setup.h>
#include <orvek/cpu_device.h>
#include <orvek/debugfs.h>

#include "lib/debugfs_files.h"
#include <orvek/err.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>

#include "lib/test_support.h"

#include <string>

// The board's default handler touches PMGC0 and the barrier patching
// rewrites kernel text; here both only record their calls.
namespace {
// One character per call of the barrier patching, in call order: '1' for enable, '0' for disable.
// A test that checks it clears it first.
std::string fixups;
}
namespace orvek {
// Does nothing; the tests compare its address with perf_irq to see that the default handler is
// installed.
void dummy_perf(pt_regs*) {}
void do_barrier_nospec_fixups(bool enable) { fixups += enable ? '1' : '0'; }
}  // namespace orvek

namespace {

// Calls a sysfs show function the way a read would, but with a null device and attribute, so it
// suits only functions that ignore both. The string is cut to the returned length, so text left in
// the static page by an earlier call cannot leak into the result.
std::string show(ssize_t (*fn)(orvek::device*, orvek::device_attribute*, char*))
{
    static char page[4096];
    ssize_t n = fn(nullptr, nullptr, page);
    EXPECT_GE(n, 0);
    return std::string(page, size_t(n));
}

// Gives each test both flags off and puts the feature word back afterwards, because the word and
// the flags are globals that the tests overwrite.
class Speculation : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = orvek::powerpc_security_features;
        orvek::barrier_nospec_enabled = false;
        orvek::btb_flush_enabled = false;
    }
    void TearDown() override { orvek::powerpc_security_features = saved; }
    orvek::u64 saved = 0;
};

TEST_F(Speculation, BuildFeatureWordReports)
{
    // The table below holds for this word only: bit 0x100 is set, so the v1 text follows the
    // barrier flag, and 0x8 and 0x20 are clear, so the v2 text follows the flush flag.
    ASSERT_EQ(orvek::powerpc_security_features, 0x1c3c0u);
    struct {
        bool barrier, flush;
        const char* v1;
        const char* v2;
    } cases[] = {
        {true, true, "Mitigation: __user pointer sanitization\n", "Mitigation: Branch predictor state flush\n"},
        {false, false, "Vulnerable\n", "Vulnerable\n"},
        {true, false, "Mitigation: __user pointer sanitization\n", "Vulnerable\n"},
    };
    for (const auto& c : cases) {
        orvek::barrier_nospec_enabled = c.barrier;
        orvek::btb_flush_enabled = c.flush;
        EXPECT_EQ(show(orvek::cpu_show_spectre_v1), c.v1);
        EXPECT_EQ(show(orvek::cpu_show_spectre_v2), c.v2);
    }
}

TEST_F(Speculation, FeatureBitsChooseTheText)
{
    // Bit 0x100 decides whether v1 is reported at all, and 0x4 adds the ori31 text to it. Bits 0x8
    // and 0x20 each bring their own v2 text, which replaces the flush text; 0x28 has both, joined
    // by a comma, and lacks 0x100, so v1 reads "Not affected".
    struct {
        orvek::u64 word;
        const char* v1;
        const char* v2;
    } cases[] = {
        {0x0, "Not affected\n", "Mitigation: Branch predictor state flush\n"},
        {0x104, "Mitigation: __user pointer sanitization, ori31 speculation barrier enabled\n",
         "Mitigation: Branch predictor state flush\n"},
        {0x108, "Mitigation: __user pointer sanitization\n",
         "Mitigation: Indirect branch serialisation (kernel only)\n"},
        {0x120, "Mitigation: __user pointer sanitization\n", "Mitigation: Indirect branch cache disabled\n"},
        {0x28, "Not affected\n",
         "Mitigation: Indirect branch serialisation (kernel only), Indirect branch cache disabled\n"},
    };
    // Both flags stay on, so a change of text can come only from the word.
    orvek::barrier_nospec_enabled = true;
    orvek::btb_flush_enabled = true;
    for (const auto& c : cases) {
        orvek::powerpc_security_features = c.word;
        EXPECT_EQ(show(orvek::cpu_show_spectre_v1), c.v1) << std::hex << c.word;
        EXPECT_EQ(show(orvek::cpu_show_spectre_v2), c.v2) << std::hex << c.word;
    }
}

TEST_F(Speculation, BarrierSwitch)
{
    orvek::barrier_nospec_enabled = true;
    fixups.clear();
    // Neither 0 nor 1, so a getter that stored nothing would show.
    orvek::u64 v = 9;
    EXPECT_EQ(orvek::barrier_nospec_get(nullptr, &v), 0);
    EXPECT_EQ(v, 1u);

    // Only 0 and 1 are accepted; a refused value leaves the switch as it was and patches nothing.
    EXPECT_EQ(orvek::barrier_nospec_set(nullptr, 2), -EINVAL);
    EXPECT_TRUE(orvek::barrier_nospec_enabled);

    EXPECT_EQ(orvek::barrier_nospec_set(nullptr, 0), 0);
    EXPECT_FALSE(orvek::barrier_nospec_enabled);
    EXPECT_EQ(orvek::barrier_nospec_get(nullptr, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(show(orvek::cpu_show_spectre_v1), "Vulnerable\n");

    // Writing the value already held succeeds but adds no character to the record checked at the
    // end.
    EXPECT_EQ(orvek::barrier_nospec_set(nullptr, 0), 0);
    EXPECT_FALSE(orvek::barrier_nospec_enabled);
    EXPECT_EQ(orvek::barrier_nospec_set(nullptr, 1), 0);
    EXPECT_TRUE(orvek::barrier_nospec_enabled);
    // Only the two changes re-patched the barrier sites.
    EXPECT_EQ(fixups, "01");
}

// The debugfs file as start-up makes it: reads the switch with its format,
// writes go through the same checks.
TEST_F(Speculation, BarrierFileReadsAndWritesTheSwitch)
{
    debugfs_files::ready();
    // Static because the file stays registered after the test body ends.
    static orvek::dentry* file =
        orvek::debugfs_create_file_unsafe("barrier_nospec", 0600, nullptr, nullptr, &orvek::fops_barrier_nospec);
    ASSERT_FALSE(orvek::IS_ERR(file));
    orvek::barrier_nospec_enabled = true;
    fixups.clear();
    char buf[32] = {};
    // Two bytes are the digit and the newline. The buffer starts zeroed and its last byte is kept
    // out of the read, so it is a terminated string for the comparison.
    EXPECT_EQ(debugfs_files::read_file("barrier_nospec", buf, sizeof buf - 1), 2);
    EXPECT_STREQ(buf, "1\n");
    // A write returns the bytes taken, or the setter's error when the value is refused.
    EXPECT_EQ(debugfs_files::write_file("barrier_nospec", "2\n", 2), -EINVAL);
    EXPECT_TRUE(orvek::barrier_nospec_enabled);
    EXPECT_EQ(debugfs_files::write_file("barrier_nospec", "0\n", 2), 2);
    EXPECT_FALSE(orvek::barrier_nospec_enabled);
    EXPECT_EQ(debugfs_files::read_file("barrier_nospec", buf, sizeof buf - 1), 2);
    EXPECT_STREQ(buf, "0\n");
    EXPECT_EQ(show(orvek::cpu_show_spectre_v1), "Vulnerable\n");
    EXPECT_EQ(fixups, "0");
}

int handler_calls;
// This and other_handler differ in address, which is how the test tells whose reservation holds
// perf_irq.
void handler(orvek::pt_regs*) { ++handler_calls; }
void other_handler(orvek::pt_regs*) {}

TEST(PmcReservation, BusyUntilReleased)
{
    libtest::log_capture log;
    EXPECT_EQ(orvek::perf_irq, orvek::dummy_perf);
    ASSERT_EQ(orvek::reserve_pmc_hardware(handler), 0);
    EXPECT_EQ(orvek::perf_irq, handler);

    // A refused caller must not replace the owner's handler, and the log names who holds the
    // hardware.
    EXPECT_EQ(orvek::reserve_pmc_hardware(other_handler), -EBUSY);
    EXPECT_EQ(orvek::perf_irq, handler);
    EXPECT_NE(log.text().find("reserve_pmc_hardware: PMC hardware busy (reserved by caller "), std::string::npos)
        << log.text();

    orvek::release_pmc_hardware();
    EXPECT_EQ(orvek::perf_irq, orvek::dummy_perf);
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();

    // A null handler reserves with the default one.
    ASSERT_EQ(orvek::reserve_pmc_hardware(nullptr), 0);
    EXPECT_EQ(orvek::perf_irq, orvek::dummy_perf);
    orvek::release_pmc_hardware();
}

TEST(PmcReservation, ReleaseWithoutOwnerWarnsAndResets)
{
    libtest::log_capture log;
    // Installs a handler without reserving, so the release finds no owner: it warns, yet still
    // puts the default handler back, and the reservation that follows succeeds.
    orvek::perf_irq = handler;
    orvek::release_pmc_hardware();
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::perf_irq, orvek::dummy_perf);
    ASSERT_EQ(orvek::reserve_pmc_hardware(handler), 0);
    orvek::release_pmc_hardware();
}

orvek::device* hook_dev;
orvek::u64 hook_mask;
void record_mask(orvek::device* dev, orvek::u64 mask)
{
    hook_dev = dev;
    hook_mask = mask;
}

TEST(DmaSetMask, ForwardsToTheBoardHookWhenThereIsOne)
{
    hook_dev = nullptr;
    // Any distinct non-null address will do; the hook stores the pointer and does not look behind
    // it.
    auto* dev = reinterpret_cast<orvek::device*>(&hook_mask);
    orvek::ppc_md.dma_set_mask = nullptr;
    orvek::arch_dma_set_mask(dev, 0xffffffffull);
    EXPECT_EQ(hook_dev, nullptr);
    orvek::ppc_md.dma_set_mask = record_mask;
    // A 36-bit mask, so a cut to 32 bits on the way to the hook would show.
    orvek::arch_dma_set_mask(dev, 0xfffffffffull);
    EXPECT_EQ(hook_dev, dev);
    EXPECT_EQ(hook_mask, 0xfffffffffull);
    // The hook table is global; a hook left here would be called by later users.
    orvek::ppc_md.dma_set_mask = nullptr;
}

}  // namespace
