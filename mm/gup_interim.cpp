// TODO(interim): user-page lookups, fault-in and no-fault copies for the
// library, until the memory-mapping layer exists. Lookups walk the running
// task's page tables directly; faulting in goes through the user-copy
// primitives, whose fault path maps what it can.
#include <orvek/arch/pgtable.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The page behind a user address, when its entry allows the access.
page* user_page(unsigned long addr, bool write)
{
    unsigned long dir = current->thread.page_dir;
    if (!dir || addr >= USER_ADDR_LIMIT)
        return nullptr;
    pgd_t pde = reinterpret_cast<const pgd_t*>(dir)[pgd_index(addr)];
    if (!pde)
        return nullptr;
    pte_t pte = reinterpret_cast<const pte_t*>(uintptr_t(pde))[pte_index(addr)];
    pte_t need = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | (write ? _PAGE_RW | _PAGE_DIRTY : 0);
    if ((pte & need) != need || !pfn_valid(pte_pfn(pte)))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

bool fault_in_page(unsigned long addr, bool write)
{
    char c;
    if (raw_copy_from_user(&c, reinterpret_cast<const void __user*>(addr), 1))
        return false;
    return !write || !raw_copy_to_user(reinterpret_cast<void __user*>(addr), &c, 1);
}

template <typename Fault>
size_t fault_in_range(const char __user* uaddr, size_t size, Fault fault)
{
    if (!size)
        return 0;
    unsigned long start = uintptr_t(uaddr);
    if (!access_ok(uaddr, size))
        return size;
    unsigned long end = start + size;
    for (unsigned long a = start; a < end; a = (a & PAGE_MASK) + PAGE_SIZE) {
        if (!fault(a))
            return end - a;
    }
    return 0;
}

}  // namespace

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages)
{
    bool write = gup_flags & FOLL_WRITE;
    if (nr_pages <= 0)
        return 0;
    if (!access_ok(reinterpret_cast<const void __user*>(start), static_cast<unsigned long>(nr_pages) * PAGE_SIZE))
        return -EFAULT;
    int n = 0;
    for (; n < nr_pages; ++n) {
        unsigned long addr = start + static_cast<unsigned long>(n) * PAGE_SIZE;
        page* p = user_page(addr, write);
        if (!p && !(gup_flags & FOLL_NOFAULT) && fault_in_page(addr, write))
            p = user_page(addr, write);
        if (!p)
            break;
        get_page(p);
        pages[n] = p;
    }
    return n ? n : -EFAULT;
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages)
{
    return get_user_pages_fast(start, nr_pages, gup_flags & ~FOLL_PCI_P2PDMA, pages);
}

void unpin_user_page(page* p) { put_page(p); }

size_t fault_in_readable(const char __user* uaddr, size_t size)
{
    return fault_in_range(uaddr, size, [](unsigned long a) { return fault_in_page(a, false); });
}

size_t fault_in_safe_writeable(const char __user* uaddr, size_t size)
{
    return fault_in_range(uaddr, size, [](unsigned long a) { return fault_in_page(a, true); });
}

long copy_to_user_nofault(void __user* dst, const void* src, size_t size)
{
    if (!access_ok(dst, size))
        return -EFAULT;
    pagefault_disable();
    unsigned long left = raw_copy_to_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

}  // namespace orvek
