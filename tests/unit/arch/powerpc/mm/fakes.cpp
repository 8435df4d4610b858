/*
 * Stands in for the MMU register accessors, TLB primitives and allocator calls, so tests can
 * compare what the code under test asked for and in what order. Hardware calls append text to
 * `hw.calls`; the mapping and page calls log into `alloc` and `pages`. The `__wrap_` functions
 * follow the linker's wrap convention, so each name must match the mangled signature exactly. The
 * three page functions go on to their `__real_` counterparts unless `pages.active` is set.
 */
#include "fakes.h"

#include <orvek/arch/cputable.h>
#include <orvek/arch/tlb_e500.h>

#include <cstdio>

namespace mm_fakes {
hw_state hw;
// Clears the hardware log and registers but neither `alloc` nor `pages`, which the fixtures reset
// themselves.
void reset() { hw = hw_state{}; }
}  // namespace mm_fakes

using mm_fakes::hw;

namespace orvek {

cpu_spec* cur_cpu_spec;

u32 mmu_read_tlb1cfg() { return hw.tlb1cfg; }
u32 mmu_read_mmucfg() { return hw.mmucfg; }
u32 mmu_read_tlb1ps() { return 0; }
void mmu_clear_feature(u32 f)
{
    // Fixtures may leave the spec null between tests.
    if (cur_cpu_spec)
        cur_cpu_spec->mmu_features &= ~f;
}
void mmu_write_pid(unsigned int pid) { hw.calls.push_back("pid " + std::to_string(pid)); }
void loadcam_entry(int) {}
void loadcam_multi(int first, int count, int tmp)
{
    hw.calls.push_back("loadcam " + std::to_string(first) + " " + std::to_string(count) + " " + std::to_string(tmp));
}
int switch_to_as1() { return 15; }
void restore_to_as0(int, int, void*, int) {}
void mmu_flash_invalidate_icache() {}
void _tlbil_all() { hw.calls.push_back("tlbil_all"); }
void _tlbil_pid(unsigned int pid) { hw.calls.push_back("tlbil_pid " + std::to_string(pid)); }
void __tlbil_va(unsigned long a, unsigned int pid)
{
    char buf[64];
    // The address is printed in hex without a prefix: 0x10002000 with PID 5 gives "tlbil_va
    // 10002000 5".
    snprintf(buf, sizeof buf, "tlbil_va %lx %u", a, pid);
    hw.calls.push_back(buf);
}

}  // namespace orvek

namespace orvek {
phys_addr_t memstart_addr;
phys_addr_t lowmem_size;
}  // namespace orvek

#include <orvek/arch/cacheflush.h>
#include <orvek/arch/machdep.h>
#include <orvek/mmzone.h>

namespace mm_fakes {
alloc_state alloc;
}

namespace orvek {
machine_desc ppc_md;
void* high_memory = reinterpret_cast<void*>(0xc8000000);
void flush_dcache_icache_folio(folio* f) { mm_fakes::alloc.icache_flushed.push_back(page_to_pfn(&f->pg)); }
}  // namespace orvek

extern "C" {
bool __wrap__ZN5orvek17slab_is_availableEv() { return mm_fakes::alloc.slab_up; }
bool __wrap__ZN5orvek18memblock_is_memoryEj(orvek::phys_addr_t p) { return p < mm_fakes::alloc.ram_end; }
void* __wrap__ZN5orvek20generic_ioremap_protEjjj(orvek::phys_addr_t phys, size_t size, orvek::u32 prot)
{
    mm_fakes::alloc.remaps.push_back({phys, size, prot});
    // A fixed page-aligned result lets a test see the caller add the offset: 0xe0004500 comes back
    // as 0xd1000500.
    return reinterpret_cast<void*>(0xd1000000);
}
void __wrap__ZN5orvek15generic_iounmapEPVv(volatile void* addr)
{
    mm_fakes::alloc.unmaps.push_back(reinterpret_cast<unsigned long>(addr));
}
}

namespace mm_fakes {
page_state pages;
}

extern "C" {
void __real__ZN5orvek12__free_pagesEPNS_4pageEj(orvek::page* p, unsigned order);
orvek::page* __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(orvek::gfp_t gfp, unsigned order, int nid, void* mask);
void __real__ZN5orvek25adjust_managed_page_countEPNS_4pageEl(orvek::page* p, long count);

void __wrap__ZN5orvek12__free_pagesEPNS_4pageEj(orvek::page* p, unsigned order)
{
    if (!mm_fakes::pages.active)
        return __real__ZN5orvek12__free_pagesEPNS_4pageEj(p, order);
    mm_fakes::pages.freed.push_back(p);
}
orvek::page* __wrap__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(orvek::gfp_t gfp, unsigned order, int nid, void* mask)
{
    if (!mm_fakes::pages.active)
        return __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp, order, nid, mask);
    mm_fakes::pages.last_gfp = gfp_bits(gfp);
    // Pages leave in pool order whatever the order asked for, and freed ones are not handed out
    // again.
    return &mm_fakes::pages.pool[mm_fakes::pages.next++];
}
void __wrap__ZN5orvek25adjust_managed_page_countEPNS_4pageEl(orvek::page* p, long count)
{
    if (!mm_fakes::pages.active)
        return __real__ZN5orvek25adjust_managed_page_countEPNS_4pageEl(p, count);
    mm_fakes::pages.managed_delta += count;
}
}
