// Feature fix-ups applied to a buffer of code, and the run-time patch-site
// tables.
#include <string>

#include <gtest/gtest.h>

#include "lib/test_support.h"

#include <orvek/arch/code_patching.h>
#include <orvek/arch/cputable.h>

namespace {

using orvek::fixup_entry;
using orvek::s32;
using orvek::u32;

constexpr u32 NOP = orvek::PPC_RAW_NOP;

s32 off(const void* from, const void* to)
{
    return s32(reinterpret_cast<long>(to) - reinterpret_cast<long>(from));
}

// A text buffer: words 0-3 before, a default section at 4-7, words 8-11
// after it, and an alternative at 16-19 (of which `alt_len` words are used).
struct text_fixture {
    u32 text[32];
    fixup_entry rec;

    text_fixture(u32 mask, u32 value, int alt_len, int def_len = 4)
    {
        for (u32 i = 0; i < 32; i++)
            text[i] = 0x38600000 | i;  // li r3, i
        rec.mask = mask;
        rec.value = value;
        rec.start_off = off(&rec, &text[4]);
        rec.end_off = off(&rec, &text[4 + def_len]);
        rec.alt_start_off = off(&rec, &text[16]);
        rec.alt_end_off = off(&rec, &text[16 + alt_len]);
    }
    void apply(u32 features) { orvek::do_feature_fixups(features, &rec, &rec + 1); }
};

TEST(FeatureFixups, MatchingSectionStaysAsBuilt)
{
    text_fixture f(0x0f, 0x05, 2);
    u32 before[32];
    std::memcpy(before, f.text, sizeof before);
    f.apply(0xf5);  // (0xf5 & 0x0f) == 0x05
    EXPECT_EQ(0, std::memcmp(before, f.text, sizeof before));
}

TEST(FeatureFixups, OtherFeaturesGetTheAlternativePaddedWithNops)
{
    text_fixture f(0x0f, 0x05, 2);
    f.apply(0x04);
    EXPECT_EQ(f.text[3], 0x38600003u);
    EXPECT_EQ(f.text[4], 0x38600010u);
    EXPECT_EQ(f.text[5], 0x38600011u);
    EXPECT_EQ(f.text[6], NOP);
    EXPECT_EQ(f.text[7], NOP);
    EXPECT_EQ(f.text[8], 0x38600008u);
}

TEST(FeatureFixups, MaskLimitsTheBitsCompared)
{
    text_fixture f(0x300, 0x200, 1);
    orvek::do_feature_fixups_mask(0x100, 0x100, &f.rec, &f.rec + 1);  // bit 0x100 differs
    EXPECT_EQ(f.text[4], 0x38600010u);
    text_fixture g(0x300, 0x200, 1);
    orvek::do_feature_fixups_mask(0x000, 0x100, &g.rec, &g.rec + 1);  // bit 0x100 agrees
    EXPECT_EQ(g.text[4], 0x38600004u);
}

TEST(FeatureFixups, AlternativeLongerThanTheSectionIsRefused)
{
    libtest::log_capture log;
    text_fixture f(1, 1, 3, 2);
    f.apply(0);
    EXPECT_EQ(f.text[4], 0x38600004u);
    EXPECT_EQ(f.text[5], 0x38600005u);
    EXPECT_NE(log.text().find("Unable to patch feature section at"), std::string::npos);
}

TEST(FeatureFixups, BranchesLeavingTheAlternativeAreRetargeted)
{
    text_fixture f(1, 1, 3);
    u32 insn;
    // A branch back to word 1 (before the default section), one to the
    // alternative's own end and one inside the alternative.
    ASSERT_EQ(0, orvek::create_branch(&insn, &f.text[16], reinterpret_cast<unsigned long>(&f.text[1]), 0));
    f.text[16] = insn;
    ASSERT_EQ(0, orvek::create_branch(&insn, &f.text[17], reinterpret_cast<unsigned long>(&f.text[19]), 0));
    f.text[17] = insn;
    ASSERT_EQ(0, orvek::create_branch(&insn, &f.text[18], reinterpret_cast<unsigned long>(&f.text[16]), 0));
    f.text[18] = insn;
    f.apply(0);
    EXPECT_EQ(orvek::branch_target(&f.text[4]), reinterpret_cast<unsigned long>(&f.text[1]));
    // Lands just after the copied code.
    EXPECT_EQ(orvek::branch_target(&f.text[5]), reinterpret_cast<unsigned long>(&f.text[7]));
    // Copied as is: relative to the copy.
    EXPECT_EQ(orvek::branch_target(&f.text[6]), reinterpret_cast<unsigned long>(&f.text[4]));
    EXPECT_EQ(f.text[7], NOP);
}

TEST(FeatureFixups, UntranslatableBranchStopsTheRecordWithAWarning)
{
    libtest::log_capture log;
    text_fixture f(1, 1, 1);
    // bne 0x7fe0 bytes on: out of reach once moved 48 bytes back.
    f.text[16] = 0x40827fe0;
    f.apply(0);
    EXPECT_EQ(f.text[4], 0x38600004u);
    EXPECT_NE(log.text().find("Unable to patch feature section at"), std::string::npos);
}

TEST(FeatureFixups, UntranslatableBranchLeavesEarlierWordsAsBuilt)
{
    libtest::log_capture log;
    text_fixture f(1, 1, 2);
    // A plain word, then a branch out of reach once moved: no word of the
    // section may change, or it would run half default, half alternative.
    f.text[17] = 0x40827fe0;
    f.apply(0);
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(f.text[i], 0x38600000u | u32(i)) << "word " << i;
    EXPECT_NE(log.text().find("Unable to patch feature section at"), std::string::npos);
}

TEST(PatchSites, LwsyncOnlyWithTheFeature)
{
    u32 text[4] = {NOP, NOP, NOP, NOP};
    s32 sites[1];
    sites[0] = off(&sites[0], &text[2]);
    orvek::do_lwsync_fixups(0, sites, sites + 1);
    EXPECT_EQ(text[2], NOP);
    orvek::do_lwsync_fixups(orvek::CPU_FTR_LWSYNC, sites, sites + 1);
    EXPECT_EQ(text[2], orvek::PPC_RAW_LWSYNC);
}

TEST(PatchSites, SpeculationBarrierAndFlushSites)
{
    libtest::log_capture log;
    u32 text[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    s32 sites[1];
    sites[0] = off(&sites[0], &text[1]);
    orvek::do_barrier_nospec_fixups_range(true, sites, sites + 1);
    EXPECT_EQ(text[1], orvek::PPC_RAW_ISYNC);
    EXPECT_EQ(text[2], orvek::PPC_RAW_SYNC);
    EXPECT_NE(log.text().find("barrier-nospec: using isync; sync as speculation barrier"), std::string::npos);
    orvek::do_barrier_nospec_fixups_range(false, sites, sites + 1);
    EXPECT_EQ(text[1], NOP);
    EXPECT_EQ(text[2], NOP);

    s32 flush[2];
    flush[0] = off(&flush[0], &text[4]);
    flush[1] = off(&flush[1], &text[7]);
    orvek::do_btb_flush_fixups_range(flush, flush + 2);
    EXPECT_EQ(text[3], 4u);
    EXPECT_EQ(text[4], NOP);
    EXPECT_EQ(text[6], NOP);
    EXPECT_EQ(text[7], 8u);

    // The image's tables are empty: enabling prints the message only.
    log.clear();
    orvek::do_barrier_nospec_fixups(true);
    EXPECT_NE(log.text().find("barrier-nospec: using isync; sync as speculation barrier"), std::string::npos);
}

}  // namespace

// A feature bit changed at boot and re-applied (user-access protection
// switched off by "nosmap") is what the late check then expects.
TEST(FeatureFixups, ReappliedMmuBitsAreTheSavedOnes)
{
    orvek::cpu_spec cpu{};
    cpu.mmu_features = 0x00020210;
    orvek::cpu_spec* saved_cpu = orvek::cur_cpu_spec;
    orvek::cur_cpu_spec = &cpu;
    orvek::saved_mmu_features = 0x00020210;
    cpu.mmu_features &= ~orvek::MMU_FTR_KUAP;
    orvek::update_mmu_feature_fixups(orvek::MMU_FTR_KUAP);
    EXPECT_EQ(orvek::saved_mmu_features, 0x00020010u);
    // Bits outside the mask keep the value saved at patching time.
    cpu.mmu_features |= 0x1;
    orvek::update_mmu_feature_fixups(orvek::MMU_FTR_KUAP);
    EXPECT_EQ(orvek::saved_mmu_features, 0x00020010u);
    orvek::cur_cpu_spec = saved_cpu;
}
