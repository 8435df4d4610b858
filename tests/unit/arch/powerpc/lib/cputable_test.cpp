// CPU identification by the processor version register.
#include <gtest/gtest.h>

#include <orvek/arch/cputable.h>

extern int e500_ivor_setups;

namespace {

TEST(IdentifyCpu, PvrsOfTheE500Family)
{
    // The upper half of the register picks the entry: 0x8021 is e500v2 at each revision listed and
    // 0x8020 is e500. The last two values match neither and fall through to the generic entry.
    struct {
        orvek::u32 pvr;
        const char* name;
        orvek::u32 mmu;
        orvek::u32 user;
    } cases[] = {
        // The e500v2 revisions the emulator offers (1.0, 2.0, 2.1, 2.2 -
        // its default - and 3.0), and a later one.
        {0x80210010, "e500v2", 0x00020210, 0x84e08000},
        {0x80210020, "e500v2", 0x00020210, 0x84e08000},
        {0x80210021, "e500v2", 0x00020210, 0x84e08000},
        {0x80210022, "e500v2", 0x00020210, 0x84e08000},
        {0x80210030, "e500v2", 0x00020210, 0x84e08000},
        {0x80210051, "e500v2", 0x00020210, 0x84e08000},
        {0x80200010, "e500", 0x00000210, 0x84c08000},
        {0x80200020, "e500", 0x00000210, 0x84c08000},
        {0x80240010, "(generic E500 PPC)", 0x00000210, 0x84c08000},
        {0x00000000, "(generic E500 PPC)", 0x00000210, 0x84c08000},
    };
    for (const auto& c : cases) {
        orvek::cpu_spec* s = orvek::identify_cpu(0, c.pvr);
        // The result is the global current entry itself, so a later identification changes what an
        // earlier pointer shows.
        ASSERT_EQ(s, orvek::cur_cpu_spec);
        EXPECT_STREQ(s->cpu_name, c.name) << std::hex << c.pvr;
        EXPECT_EQ(s->mmu_features, c.mmu) << std::hex << c.pvr;
        EXPECT_EQ(s->cpu_user_features, c.user) << std::hex << c.pvr;
        // Feature bits and cache block size are the same for each processor in the table.
        EXPECT_EQ(s->cpu_features, 0x10010108u);
        EXPECT_EQ(s->dcache_bsize, 32u);
    }
}

TEST(IdentifyCpu, SetupHookAndKeptPerformanceCounters)
{
    orvek::cpu_spec* s = orvek::identify_cpu(0, 0x80210022);
    EXPECT_EQ(s->perf_counter_count, 4u);
    EXPECT_STREQ(s->platform_name, "ppc8548");
    // Compared as a difference, because other identifications in this program also run the hook
    // and raise the count.
    int setups = e500_ivor_setups;
    // A later identification with a generic entry keeps the real counters
    // and runs no set-up hook.
    s = orvek::identify_cpu(0, 0x0f000001);
    EXPECT_STREQ(s->cpu_name, "(generic E500 PPC)");
    // The generic entry must come second: the 4 counters are carried over from the e500v2 entry
    // identified before it.
    EXPECT_EQ(s->perf_counter_count, 4u);
    EXPECT_EQ(e500_ivor_setups, setups);
    orvek::identify_cpu(0, 0x80200010);
    EXPECT_EQ(e500_ivor_setups, setups + 1);
}

// Written by the two hooks below, which differ only in their text, so a test can see which one ran
// and with what offset.
unsigned long hook_offset;
const char* hook_ran;
void hook_as_linked(unsigned long offset, orvek::cpu_spec*)
{
    hook_offset = offset;
    hook_ran = "as linked";
}
void hook_where_loaded(unsigned long offset, orvek::cpu_spec*)
{
    hook_offset = offset;
    hook_ran = "where loaded";
}

TEST(CallSetupCpu, RunsTheHookAtItsAddressPlusTheRelocationOffset)
{
    orvek::cpu_spec spec{};
    hook_ran = nullptr;
    orvek::call_setup_cpu(0x1000, &spec);  // no hook: nothing runs
    EXPECT_EQ(hook_ran, nullptr);
    spec.cpu_setup_hook = hook_as_linked;
    // Stands for the distance between link and load address: adding it to hook_as_linked gives
    // hook_where_loaded. Unsigned arithmetic wraps, so this works whichever function lies lower in
    // memory.
    const unsigned long offset =
        reinterpret_cast<unsigned long>(&hook_where_loaded) - reinterpret_cast<unsigned long>(&hook_as_linked);
    orvek::call_setup_cpu(offset, &spec);
    EXPECT_STREQ(hook_ran, "where loaded");
    EXPECT_EQ(hook_offset, offset);
    // With offset 0 the hook's stored address is used unchanged.
    orvek::call_setup_cpu(0, &spec);
    EXPECT_STREQ(hook_ran, "as linked");
}

}  // namespace
