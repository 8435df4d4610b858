// Page-cache pages in locked mappings: a fault in a locked area locks the
// page it maps at once, whatever the fault path that maps it, and a page
// that another address space maps without the lock goes back to the
// evictable lists when the locked mapping goes away. Unevictable and
// Mlocked of /proc/meminfo are the two counters read here.
#include <functional>

#include <gtest/gtest.h>

#include <orvek/host/platform.h>
#include <orvek/mmzone.h>
#include <orvek/vmstat.h>

#include "mapped_file.h"

namespace {

using namespace orvek;
using mapped::PG;

constexpr unsigned long NR_MUNMAP = 91;
constexpr unsigned long NR_MLOCK = 150;
constexpr unsigned long NR_MLOCK2 = 378;

class LockedFile : public mapped::MappedFile {
protected:
    // What /proc/meminfo shows as Unevictable and Mlocked, in pages.
    static unsigned long unevictable_pages() { return global_node_page_state(NR_UNEVICTABLE); }
    static unsigned long mlocked_pages() { return global_zone_page_state(orvek::NR_MLOCK); }

    static bool mlocked(folio* f) { return folio_test_flag(f, PG_mlocked); }
    static bool on_unevictable_list(folio* f)
    {
        return folio_test_flag(f, PG_lru) && folio_test_flag(f, PG_unevictable);
    }
    static bool on_evictable_list(folio* f) { return folio_test_flag(f, PG_lru) && !folio_test_flag(f, PG_unevictable); }

    // A second address space, as another process has.
    mm_struct* new_mm()
    {
        mm_struct* other = mm_alloc();
        EXPECT_NE(other, nullptr);
        other->map_base = 0x50000000;
        other->get_area = arch_get_unmapped_area;
        return other;
    }
    // Runs body with the running task in other's address space.
    void in_mm(mm_struct* other, const std::function<void()>& body)
    {
        switch_to_mm(other);
        body();
        switch_to_mm(mm);
    }
    static void switch_to_mm(mm_struct* to)
    {
        current->mm = to;
        current->active_mm = to;
        current->thread.page_dir = reinterpret_cast<unsigned long>(to->pgd);
        local_flush_tlb_all();
    }

    // The folio a PTE of this address space maps, or null.
    folio* mapped_at(unsigned long addr)
    {
        pte_t v = pte(addr);
        return pte_present(v) ? page_folio(pfn_to_page(pte_pfn(v))) : nullptr;
    }
};

TEST_F(LockedFile, ASharedPageReturnsToTheEvictableListsWhenItsLockedMappingGoes)
{
    set_size(4 * PG);
    // This address space maps page 0 and never locks it.
    long plain = map(1);
    ASSERT_GT(plain, 0);
    ASSERT_EQ(read_byte(plain), mapped::pattern(0));
    folio* f = cached(0);
    ASSERT_NE(f, nullptr);

    // The locked mapping goes by munmap, or with its whole address space.
    for (bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "exit" : "munmap");
        lru_add_drain();
        unsigned long unevictable = unevictable_pages(), locked = mlocked_pages();
        mm_struct* locker = new_mm();
        long a = 0;
        in_mm(locker, [&] {
            a = map(1);
            ASSERT_GT(a, 0);
            ASSERT_EQ(read_byte(a), mapped::pattern(0));
            EXPECT_EQ(host_syscall(NR_MLOCK, a, PG), 0);
        });
        lru_add_drain();
        EXPECT_TRUE(mlocked(f));
        EXPECT_TRUE(on_unevictable_list(f));
        EXPECT_EQ(mlocked_pages(), locked + 1);
        EXPECT_EQ(unevictable_pages(), unevictable + 1);

        if (exit)
            mmput(locker);
        else
            in_mm(locker, [&] { EXPECT_EQ(host_syscall(NR_MUNMAP, a, PG), 0); });
        lru_add_drain();
        EXPECT_FALSE(mlocked(f));
        EXPECT_TRUE(on_evictable_list(f));
        EXPECT_EQ(mlocked_pages(), locked);
        EXPECT_EQ(unevictable_pages(), unevictable);
        EXPECT_EQ(mapped_at(plain), f) << "the other mapping keeps the page";
        if (!exit)
            mmput(locker);
    }
    folio_put(f);
}

TEST_F(LockedFile, APageFaultedIntoALockedAreaIsLockedAtOnce)
{
    enum how { ONFAULT_READ, MLOCK, MAP_LOCKED_FLAG };
    struct {
        const char* name;
        unsigned long prot, flags;
        how lock;
        unsigned mapped;  // pages the area maps
    } cases[] = {
        // The read fault maps its fault-around neighbours too.
        {"a read fault in a lock-on-fault area", PROT_READ, MAP_SHARED, ONFAULT_READ, 4},
        {"the same in a private mapping", PROT_READ, MAP_PRIVATE, ONFAULT_READ, 4},
        {"mlock populating a shared mapping", PROT_READ, MAP_SHARED, MLOCK, 4},
        {"a shared mapping with MAP_LOCKED", PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, MAP_LOCKED_FLAG, 4},
        // Population writes: the copies are locked, never the cached pages.
        {"mlock of a private writable mapping", PROT_READ | PROT_WRITE, MAP_PRIVATE, MLOCK, 4},
    };
    set_size(4 * PG);
    populate(0, 4);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        lru_add_drain();
        unsigned long unevictable = unevictable_pages(), locked = mlocked_pages();
        long a = map(4, c.prot, c.flags);
        ASSERT_GT(a, 0);
        if (c.lock == ONFAULT_READ) {
            ASSERT_EQ(host_syscall(NR_MLOCK2, a, 4 * PG, MLOCK_ONFAULT), 0);
            EXPECT_EQ(mlocked_pages(), locked) << "nothing is mapped yet";
            ASSERT_EQ(read_byte(a), mapped::pattern(0));
        } else if (c.lock == MLOCK) {
            ASSERT_EQ(host_syscall(NR_MLOCK, a, 4 * PG), 0);
        }
        // Counted as locked before any batch is drained.
        unsigned present = 0;
        for (unsigned long i = 0; i < 4; ++i) {
            folio* m = mapped_at(a + i * PG);
            folio* cache = cached(i);
            ASSERT_NE(cache, nullptr);
            if (m) {
                ++present;
                EXPECT_TRUE(mlocked(m)) << i;
            }
            if (m != cache) {
                EXPECT_FALSE(mlocked(cache)) << i;
            }
            folio_put(cache);
        }
        EXPECT_EQ(present, c.mapped);
        EXPECT_EQ(mlocked_pages(), locked + present);
        lru_add_drain();
        for (unsigned long i = 0; i < 4; ++i) {
            if (folio* m = mapped_at(a + i * PG)) {
                EXPECT_TRUE(on_unevictable_list(m)) << i;
            }
        }
        EXPECT_EQ(unevictable_pages(), unevictable + present);

        EXPECT_EQ(host_syscall(NR_MUNMAP, static_cast<unsigned long>(a), 4 * PG), 0);
        lru_add_drain();
        EXPECT_EQ(mlocked_pages(), locked);
        EXPECT_EQ(unevictable_pages(), unevictable);
        for (unsigned long i = 0; i < 4; ++i) {
            folio* cache = cached(i);
            EXPECT_FALSE(mlocked(cache)) << i;
            EXPECT_TRUE(on_evictable_list(cache)) << i;
            folio_put(cache);
        }
    }
}

}  // namespace
