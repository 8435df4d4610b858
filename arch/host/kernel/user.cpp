// User memory of the simulated board. A user address is translated by
// walking the current task's own page tables, in the board's format, through
// a small software TLB that only the flush calls invalidate. A miss loads
// the permissions the board's TLB-miss handler would load (tlb_miss_perms),
// and an access is refused, and the fault path entered, where the board's
// TLB would refuse it: a load needs present and accessed (0x21), a store
// also writable (0x25) and, for write permission, dirty (0x08). As on the
// board the user bit is not required: kernel code reaches user pages with
// supervisor rights.
#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/arch/user_access.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/arch.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "host_internal.h"

namespace orvek {

namespace {

struct tlb_entry {
    unsigned long page_dir;
    unsigned long vpn;
    pte_t pte;
    u32 perms;  // the permissions a miss loaded (tlb_miss_perms)
    bool valid;
};
constexpr unsigned TLB_ENTRIES = 64;
tlb_entry tlb[TLB_ENTRIES];

pte_t* walk(unsigned long page_dir, unsigned long addr)
{
    auto* pgdir = reinterpret_cast<pgd_t*>(page_dir);
    pgd_t pde = pgdir[pgd_index(addr)];
    if (!pde || (pde & ~PAGE_MASK))
        return nullptr;
    return reinterpret_cast<pte_t*>(pde) + pte_index(addr);
}

// The host address of addr's byte, or null when the access is not allowed by
// the cached or walked translation.
unsigned char* translate(unsigned long page_dir, unsigned long addr, bool write)
{
    unsigned long vpn = addr >> PAGE_SHIFT;
    tlb_entry& e = tlb[vpn % TLB_ENTRIES];
    if (!(e.valid && e.page_dir == page_dir && e.vpn == vpn)) {
        pte_t* ptep = walk(page_dir, addr);
        pte_t pte = ptep ? *ptep : 0;
        u32 perms = tlb_miss_perms(pte, write ? tlb_access::store : tlb_access::load);
        if (perms & TLB_MISS_FAIL)
            return nullptr;
        e = {page_dir, vpn, pte, perms, true};
    }
    if (!(e.perms & (write ? TLB_PERM_SW : TLB_PERM_SR)))
        return nullptr;
    phys_addr_t pa = phys_addr_t(pte_pfn(e.pte) << PAGE_SHIFT);
    return static_cast<unsigned char*>(__va(pa)) + (addr & ~PAGE_MASK);
}

// The fault entry: a refused access to the running task's own address
// space goes to the memory-mapping layer. A directory that no address space
// owns (built by hand with host_user_map) has nothing to resolve its faults.
// Unresolved, the copy stops there, as the board's exception-table fix-up
// makes it stop.
bool fault_in(unsigned long page_dir, unsigned long addr, bool write)
{
    mm_struct* mm = current->mm;
    if (!page_dir || !mm || reinterpret_cast<unsigned long>(mm->pgd) != page_dir)
        return false;
    return host_user_fault(mm, addr, write);
}

// The bytes of [addr, addr + n) reachable from addr within its page, with
// their host address in *out; 0 when addr itself cannot be reached.
unsigned long user_chunk(unsigned long addr, unsigned long n, bool write, unsigned char** out)
{
    unsigned long page_dir = current->thread.page_dir;
    unsigned char* p = page_dir ? translate(page_dir, addr, write) : nullptr;
    // One fault-in per page; a fault reported resolved without making
    // the access possible ends the copy there.
    if (!p && fault_in(page_dir, addr, write))
        p = translate(page_dir, addr, write);
    if (!p)
        return 0;
    *out = p;
    unsigned long in_page = PAGE_SIZE - (addr & ~PAGE_MASK);
    return n < in_page ? n : in_page;
}

template <typename Op>
unsigned long for_each_user_chunk(unsigned long addr, unsigned long n, bool write, Op op)
{
    unsigned long done = 0;
    while (done < n) {
        unsigned char* p;
        unsigned long len = user_chunk(addr + done, n - done, write, &p);
        if (!len)
            break;
        op(p, done, len);
        done += len;
    }
    return n - done;
}

// A copy primitive's own window: opened for its duration unless the
// operation around it opened one.
class primitive_window {
public:
    primitive_window() : own_(!host_user_window.open)
    {
        if (own_)
            host_user_window_open();
    }
    ~primitive_window()
    {
        if (own_)
            host_user_window_close();
    }
    primitive_window(const primitive_window&) = delete;
    primitive_window& operator=(const primitive_window&) = delete;

private:
    bool own_;
};

}  // namespace

host_user_window_state host_user_window;

void host_user_window_open()
{
    host_user_window.open = true;
    ++host_user_window.opens;
}

void host_user_window_close() { host_user_window.open = false; }

unsigned long raw_copy_from_user(void* to, const void __user* from, unsigned long n)
{
    primitive_window window;
    auto* dst = static_cast<unsigned char*>(to);
    return for_each_user_chunk(uintptr_t(from), n, false,
                               [&](unsigned char* p, unsigned long off, unsigned long len) { memcpy(dst + off, p, len); });
}

unsigned long raw_copy_to_user(void __user* to, const void* from, unsigned long n)
{
    primitive_window window;
    auto* src = static_cast<const unsigned char*>(from);
    return for_each_user_chunk(uintptr_t(to), n, true,
                               [&](unsigned char* p, unsigned long off, unsigned long len) { memcpy(p, src + off, len); });
}

unsigned long __arch_clear_user(void __user* addr, unsigned long n)
{
    primitive_window window;
    return for_each_user_chunk(uintptr_t(addr), n, true,
                               [](unsigned char* p, unsigned long, unsigned long len) { memset(p, 0, len); });
}

void local_flush_tlb_all()
{
    for (tlb_entry& e : tlb)
        e.valid = false;
}

void host_flush_tlb_pgdir(unsigned long page_dir)
{
    for (tlb_entry& e : tlb)
        if (e.page_dir == page_dir)
            e.valid = false;
}

void host_flush_tlb_page(unsigned long page_dir, unsigned long addr)
{
    tlb_entry& e = tlb[(addr >> PAGE_SHIFT) % TLB_ENTRIES];
    if (e.page_dir == page_dir && e.vpn == addr >> PAGE_SHIFT)
        e.valid = false;
}

// Page tables built by hand for tests (<orvek/host/platform.h>).
unsigned long host_pgdir_alloc() { return reinterpret_cast<unsigned long>(host_alloc_page()); }

pte_t* host_user_pte(unsigned long page_dir, unsigned long addr) { return walk(page_dir, addr); }

namespace {

// A page the helpers took, back to the allocator: one taken before the
// allocator owned RAM lies in the reserved range and stays there.
void free_helper_page(void* page)
{
    if (!PageReserved(virt_to_page(page)))
        free_page(reinterpret_cast<unsigned long>(page));
}

}  // namespace

void host_pgdir_free(unsigned long page_dir)
{
    if (!page_dir)
        return;
    host_flush_tlb_pgdir(page_dir);
    auto* pgdir = reinterpret_cast<pgd_t*>(page_dir);
    for (unsigned long i = 0; i < PTRS_PER_PGD; ++i) {
        if (!pgdir[i] || (pgdir[i] & ~PAGE_MASK))
            continue;
        auto* table = reinterpret_cast<pte_t*>(pgdir[i]);
        for (unsigned long j = 0; j < PTRS_PER_PTE; ++j)
            if (table[j] & _PAGE_PRESENT)
                free_helper_page(__va(phys_addr_t(pte_pfn(table[j])) << PAGE_SHIFT));
        free_helper_page(table);
    }
    free_helper_page(pgdir);
}

int host_user_map(unsigned long page_dir, unsigned long addr, unsigned long size, pte_t prot)
{
    if (addr & ~PAGE_MASK || !access_ok(reinterpret_cast<const void*>(addr), size))
        return -EINVAL;
    auto* pgdir = reinterpret_cast<pgd_t*>(page_dir);
    for (unsigned long a = addr; a - addr < size; a += PAGE_SIZE) {
        pgd_t& pde = pgdir[pgd_index(a)];
        if (!pde)
            pde = pgd_t(reinterpret_cast<unsigned long>(host_alloc_page()));
        pte_t* ptep = reinterpret_cast<pte_t*>(pde) + pte_index(a);
        phys_addr_t frame = __pa(host_alloc_page());
        *ptep = pfn_pte(frame >> PAGE_SHIFT, (prot & ~PAGE_MASK) | _PAGE_PRESENT);
        host_flush_tlb_page(page_dir, a);
    }
    return 0;
}

// The simulated board has no MMU contexts: user accesses walk the page
// directory the task records, so loading an address space is recording its
// directory. As on the board, the address space is marked as run on the
// one processor. Weak, so that host tests of the board's own context code
// link theirs instead.
[[gnu::weak]] void switch_mm_irqs_off(mm_struct*, mm_struct* next, task_struct* tsk)
{
    next->cpu_mask |= 1;
    if (next->pgd)
        tsk->thread.page_dir = reinterpret_cast<unsigned long>(next->pgd);
}

}  // namespace orvek
