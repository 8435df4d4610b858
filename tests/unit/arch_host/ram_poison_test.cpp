// The simulated board's RAM and allocator poisoning.
#include <gtest/gtest.h>

#include <orvek/arch/page.h>
#include <orvek/host/platform.h>
#include <orvek/memory_poison.h>
#include <orvek/sched.h>
#include <orvek/slab.h>

namespace {

TEST(Ram, MappedAtTheKernelBaseWithTheImageAtItsStart)
{
    // The expected size is the default 128 MB, so this program must not set a smaller RAM of its
    // own.
    const orvek::host_memory_map* map = orvek::host_get_memory_map();
    ASSERT_EQ(map->nr_memory, 1u);
    EXPECT_EQ(map->memory[0].base, 0u);
    EXPECT_EQ(map->memory[0].size, 128u << 20);
    // The executable is linked where the board's image is: its static data
    // has a physical address inside RAM, inside the reserved image range.
    orvek::phys_addr_t pa = orvek::__pa(&orvek::init_task);
    // RAM starts at physical 0 and the image lies at its start, so the size of the first reserved
    // range is also the first address past the image.
    EXPECT_LT(pa, map->reserved[0].size);
    EXPECT_EQ(orvek::__va(pa), static_cast<void*>(&orvek::init_task));
    // RAM past the image is usable memory.
    auto* p = static_cast<volatile unsigned char*>(orvek::__va(map->reserved[0].size));
    // The first and last byte of a 4096-byte page are written, and 0x5a + 0xa5 gives 0xff if both
    // hold.
    p[0] = 0x5a;
    p[4095] = 0xa5;
    EXPECT_EQ(p[0] + p[4095], 0xff);
}

TEST(Ram, HelperPagesAreZeroedAndReserved)
{
    void* page = orvek::host_alloc_page();
    EXPECT_EQ(reinterpret_cast<unsigned long>(page) & ~orvek::PAGE_MASK, 0u);
    const orvek::host_memory_map* map = orvek::host_get_memory_map();
    orvek::phys_addr_t pa = orvek::__pa(page);
    // Helper pages come from the second reserved range, which ends exactly at the top of RAM.
    EXPECT_GE(pa, map->reserved[1].base);
    EXPECT_EQ(map->reserved[1].base + map->reserved[1].size, map->memory[0].size);
    for (unsigned i = 0; i < orvek::PAGE_SIZE; ++i)
        ASSERT_EQ(static_cast<unsigned char*>(page)[i], 0);
}

TEST(PoisonDeathTest, FreedSlabObjectIsPoisoned)
{
    // The volatile pointer keeps the otherwise unused read in place. Either wording of the
    // sanitizer's report is accepted.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(orvek::kmalloc(48, orvek::GFP_KERNEL));
            orvek::kfree(const_cast<char*>(p));
            (void)p[10];
        },
        "AddressSanitizer: (use-after-poison|heap-use-after-free)");
}

TEST(PoisonDeathTest, PoisonedPageIsReported)
{
    auto* page = static_cast<volatile char*>(orvek::host_alloc_page());
    orvek::arch_poison_memory(page, orvek::PAGE_SIZE);
    EXPECT_DEATH((void)page[100], "AddressSanitizer: use-after-poison");
    // The poison was set in this process, not in the dying child, so it must be lifted before the
    // page is written again.
    orvek::arch_unpoison_memory(page, orvek::PAGE_SIZE);
    page[100] = 1;
}

}  // namespace
