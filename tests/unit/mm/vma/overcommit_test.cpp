// Commit accounting under the three policies, the sysctls that keep only
// one of ratio and kbytes in force, and the layout of the mapping area.
#include <cstring>

#include <orvek/sched.h>
#include <orvek/sysctl.h>
#include <orvek/thread_state.h>

#include "support/memory_up.h"
#include "vma_support.h"

namespace {

// Checks commit accounting and address-space layout by changing global sysctls or the current
// task's flags and reading back what the kernel code computes. Each Overcommit test first creates
// a saved_settings, whose member initialisers copy the five sysctls and whose destructor restores
// them even when an ASSERT leaves the test early. The Layout fixture does the same for the task's
// flags and personality through TearDown. Page charges are not covered by either: whatever
// __vm_enough_memory grants has to be handed back with vm_unacct_memory.
struct saved_settings {
    int policy = orvek::sysctl_overcommit_memory;
    int ratio = orvek::sysctl_overcommit_ratio;
    unsigned long kbytes = orvek::sysctl_overcommit_kbytes;
    unsigned long admin = orvek::sysctl_admin_reserve_kbytes;
    unsigned long user = orvek::sysctl_user_reserve_kbytes;
    // The limits are taken from the RAM the page allocator manages.
    saved_settings() { test_support::bring_memory_up(); }
    ~saved_settings()
    {
        orvek::sysctl_overcommit_memory = policy;
        orvek::sysctl_overcommit_ratio = ratio;
        orvek::sysctl_overcommit_kbytes = kbytes;
        orvek::sysctl_admin_reserve_kbytes = admin;
        orvek::sysctl_user_reserve_kbytes = user;
    }
};

// Calls the table's handler directly as a write (the second argument is 1), from offset zero and
// with a length that leaves out the terminator. The text is copied because the handler takes a
// writable buffer, and it must fit in 31 characters.
int write_sysctl(orvek::ctl_table* t, const char* text)
{
    char buf[32];
    std::strcpy(buf, text);
    size_t len = std::strlen(buf);
    orvek::loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

TEST(Overcommit, PoliciesChargeAndRefuse)
{
    saved_settings saved;
    long total = long(orvek::totalram_pages());
    // Other charges may already be outstanding, so every later expectation is relative to this
    // value.
    orvek::s64 base = orvek::vm_committed_pages();
    // Always: anything goes, and stays charged.
    orvek::sysctl_overcommit_memory = orvek::OVERCOMMIT_ALWAYS;
    EXPECT_EQ(orvek::__vm_enough_memory(nullptr, 4 * total, 0), 0);
    EXPECT_EQ(orvek::vm_committed_pages(), base + 4 * total);
    orvek::vm_unacct_memory(4 * total);
    // Guess: one request above all RAM is refused, and nothing stays charged.
    orvek::sysctl_overcommit_memory = orvek::OVERCOMMIT_GUESS;
    EXPECT_EQ(orvek::__vm_enough_memory(nullptr, total + 1, 0), -ENOMEM);
    EXPECT_EQ(orvek::vm_committed_pages(), base);
    // A request for exactly all of RAM is the largest that passes under this policy.
    EXPECT_EQ(orvek::__vm_enough_memory(nullptr, total, 0), 0);
    orvek::vm_unacct_memory(total);
    // Never: the limit, less the admin reserve for a non-admin caller.
    orvek::sysctl_overcommit_memory = orvek::OVERCOMMIT_NEVER;
    // A value other than zero puts the kbytes limit in force instead of the ratio. The reserve on
    // the next line comes to 100 pages.
    orvek::sysctl_overcommit_kbytes = 4 * 1000;  // 1000 pages
    orvek::sysctl_admin_reserve_kbytes = 4 * 100;
    ASSERT_EQ(orvek::vm_commit_limit(), 1000u);
    // The pages still free under the limit. Taking base out makes the totals below exact: a
    // request of room - 100 would bring the committed count to 900.
    long room = 1000 - long(base);
    // A non-admin caller may use 1000 - 100 = 900 pages, and the total has to stay strictly below
    // that. Reaching 900 is refused, while 899 passes.
    EXPECT_EQ(orvek::__vm_enough_memory(nullptr, room - 100, 0), -ENOMEM);
    EXPECT_EQ(orvek::__vm_enough_memory(nullptr, room - 101, 0), 0);
    orvek::vm_unacct_memory(room - 101);
    // With the last argument set, the admin reserve is not held back, so a total of 999 under the
    // limit of 1000 passes.
    EXPECT_EQ(orvek::__vm_enough_memory(nullptr, room - 1, 1), 0);
    orvek::vm_unacct_memory(room - 1);
    EXPECT_EQ(orvek::vm_committed_pages(), base);
}

TEST(Overcommit, TheLimitTakesRatiosBeyondSixteenBits)
{
    saved_settings saved;
    // The ratio counts only while kbytes is zero.
    orvek::sysctl_overcommit_kbytes = 0;
    orvek::sysctl_overcommit_ratio = 1000000;
    unsigned long long want = orvek::u64(orvek::totalram_pages()) * 1000000 / 100;
    // Makes sure the machine has enough RAM for the product to exceed 32 bits. From 4295 pages on
    // it does: 4295 * 1000000 is above 4294967295. With less RAM the test would not exercise the
    // wide multiplication.
    ASSERT_GT(orvek::u64(orvek::totalram_pages()) * 1000000, 0xffffffffull);
    EXPECT_EQ(orvek::vm_commit_limit(), want);
    orvek::sysctl_overcommit_ratio = 50;
    EXPECT_EQ(orvek::vm_commit_limit(), orvek::totalram_pages() / 2);
}

// The tables are local, but their data pointers lead to the real sysctls, so a write through a
// handler changes the global values. maxlen follows the type of each variable, int for the ratio
// and unsigned long for kbytes.
TEST(Overcommit, RatioAndKbytesResetEachOther)
{
    saved_settings saved;
    orvek::ctl_table ratio = {.procname = "overcommit_ratio", .data = &orvek::sysctl_overcommit_ratio,
        .maxlen = sizeof(int), .mode = 0644, .proc_handler = orvek::overcommit_ratio_handler,
        .extra1 = nullptr, .extra2 = nullptr};
    orvek::ctl_table kbytes = {.procname = "overcommit_kbytes", .data = &orvek::sysctl_overcommit_kbytes,
        .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = orvek::overcommit_kbytes_handler,
        .extra1 = nullptr, .extra2 = nullptr};
    // A known ratio other than zero, so that its reset by the kbytes write can be seen.
    orvek::sysctl_overcommit_ratio = 50;
    EXPECT_EQ(write_sysctl(&kbytes, "1"), 0);
    EXPECT_EQ(orvek::sysctl_overcommit_kbytes, 1u);
    EXPECT_EQ(orvek::sysctl_overcommit_ratio, 0);
    EXPECT_EQ(write_sysctl(&ratio, "60"), 0);
    EXPECT_EQ(orvek::sysctl_overcommit_ratio, 60);
    EXPECT_EQ(orvek::sysctl_overcommit_kbytes, 0u);
}

TEST(Overcommit, ThePolicyTakesZeroToTwo)
{
    saved_settings saved;
    // The handler reads its bounds through extra1 and extra2, both inclusive. A refused write must
    // leave the earlier value of 2 in place.
    int lo = 0, hi = 2;
    orvek::ctl_table policy = {.procname = "overcommit_memory", .data = &orvek::sysctl_overcommit_memory,
        .maxlen = sizeof(int), .mode = 0644, .proc_handler = orvek::overcommit_policy_handler, .extra1 = &lo,
        .extra2 = &hi};
    EXPECT_EQ(write_sysctl(&policy, "2"), 0);
    EXPECT_EQ(orvek::sysctl_overcommit_memory, 2);
    EXPECT_EQ(write_sysctl(&policy, "3"), -EINVAL);
    EXPECT_EQ(orvek::sysctl_overcommit_memory, 2);
}

struct Layout : ::testing::Test {
    // Captured when the fixture is built, before the test body changes any bit. The personality
    // matters too, since one test turns on the compatibility layout.
    unsigned int saved_flags = orvek::current->flags;
    unsigned int saved_personality = orvek::current->personality;
    void TearDown() override
    {
        orvek::current->flags = saved_flags;
        orvek::current->personality = saved_personality;
    }
};

TEST_F(Layout, AnUnlimitedStackLaysTheAreaOutBottomUp)
{
    orvek::mm_struct mm{};
    // Without randomisation the base is one exact address.
    orvek::current->flags &= ~orvek::PF_RANDOMIZE;
    orvek::arch_pick_mmap_layout(&mm, 0xffffffff);
    EXPECT_EQ(mm.map_base, 0x48000000u);
    EXPECT_EQ(mm.get_area, &orvek::arch_get_unmapped_area);
    orvek::current->flags |= orvek::PF_RANDOMIZE;
    orvek::arch_pick_mmap_layout(&mm, 0xffffffff);
    EXPECT_GE(mm.map_base, 0x48000000u);
    // The random offset is a whole number of pages below 2048, which is less than 8 MiB, so the
    // base stays under 0x48800000.
    EXPECT_LT(mm.map_base, 0x48000000u + (1u << 11) * 4096);
    EXPECT_EQ(mm.map_base & 0xfff, 0u);
}

TEST_F(Layout, ALimitedStackKeepsItsGapBelowTheTop)
{
    orvek::mm_struct mm{};
    // 8 MiB with the guard gap and the stack's own randomisation stays
    // below the 128 MiB minimum gap.
    orvek::current->flags |= orvek::PF_RANDOMIZE;
    orvek::arch_pick_mmap_layout(&mm, 8u << 20);
    EXPECT_EQ(mm.get_area, &orvek::arch_get_unmapped_area_topdown);
    // The minimum gap puts the base at 0xb8000000, and randomisation can only lower it, by less
    // than 8 MiB.
    EXPECT_LE(mm.map_base, 0xc0000000u - 0x8000000u);
    EXPECT_GT(mm.map_base, 0xc0000000u - 0x8000000u - (1u << 11) * 4096);
    // 200 MiB: the limit, the 1 MiB guard gap and 0x7ff000 of stack
    // randomisation.
    orvek::current->flags &= ~orvek::PF_RANDOMIZE;
    orvek::arch_pick_mmap_layout(&mm, 200u << 20);
    // A gap of 201 MiB is above the minimum, so it is used as it is: 0xc0000000 - 0xc900000 =
    // 0xb3700000.
    EXPECT_EQ(mm.map_base, 0xc0000000u - (200u << 20) - (1u << 20));
    orvek::current->flags |= orvek::PF_RANDOMIZE;
    orvek::arch_pick_mmap_layout(&mm, 200u << 20);
    // With randomisation on, the gap grows to 0xd0ff000, so the base is at most 0xb2f01000 before
    // its own random offset is taken off.
    unsigned long gap = (200u << 20) + (1u << 20) + 0x7ff000;
    EXPECT_LE(mm.map_base, 0xc0000000u - gap);
    EXPECT_GT(mm.map_base, 0xc0000000u - gap - (1u << 11) * 4096);
    // A compatibility personality is bottom-up whatever the limit.
    orvek::current->personality |= orvek::ADDR_COMPAT_LAYOUT;
    orvek::current->flags &= ~orvek::PF_RANDOMIZE;
    // The same 8 MiB limit gave a top-down layout above, so the personality bit alone makes the
    // difference.
    orvek::arch_pick_mmap_layout(&mm, 8u << 20);
    EXPECT_EQ(mm.map_base, 0x48000000u);
}

TEST(HeapLayout, TheStartMovesWithinThirtyTwoMiB)
{
    orvek::mm_struct mm{};
    // Deliberately not page-aligned: rounding up gives 0x10001000, the lowest result allowed. With
    // 32 MiB of range every result lies below 0x12001000.
    mm.brk = 0x10000800;
    // One random draw would say little about the bounds, so they are checked over fifty.
    for (int i = 0; i < 50; ++i) {
        unsigned long b = orvek::arch_randomize_brk(&mm);
        EXPECT_GE(b, 0x10001000u);
        EXPECT_LT(b, 0x10001000u + (32u << 20));
        EXPECT_EQ(b & 0xfff, 0u);
    }
}

}  // namespace
