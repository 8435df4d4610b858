// The boot option "mm_selftest" checks the memory set-up on the running
// board once the initcalls run: every 16 MB of low memory and its last word
// are reachable through the linear map, the DUART's registers are reachable
// through ioremap, and a kernel read of an unmapped user address inside the
// user-access window ends in its exception-table fix-up with -EFAULT. A
// kernel thread then builds a user address space by hand, works in it,
// duplicates it as fork does and reads the child's pages through the
// TLB-miss path, with both sides' entries write-protected and the child's
// not yet accessed (the fault path marks them). Last, a thread borrows a
// fresh address space and reads and writes its untouched anonymous memory:
// the TLB-miss and storage exceptions fault it in through the
// memory-mapping layer, the zero page first, then a private page.
#include <orvek/arch/mmu.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/completion.h>
#include <orvek/kthread.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/rmap.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/serial_8250.h>

namespace orvek {

namespace {

bool mm_selftest_requested;

constexpr phys_addr_t DUART_PHYS = 0xe0004500;
constexpr unsigned long UNMAPPED_USER_ADDR = 0x10000000;

__init int mm_selftest_setup(char*)
{
    mm_selftest_requested = true;
    return 1;
}
__setup("mm_selftest", mm_selftest_setup);

// Reads the word at a user address; -EFAULT through the fix-up when it
// cannot be read.
long probe_user_word(unsigned long addr, u32* value)
{
    long err = 0;
    u32 v = 0;
    __asm__ __volatile__("1: lwz %1, 0(%2)\n"
                         "2:\n"
                         ".section .fixup, \"ax\"\n"
                         "3: li %0, %3\n"
                         "   b 2b\n"
                         ".previous\n"
                         ".section __ex_table, \"a\"\n"
                         ".balign 4\n"
                         ".long 1b - ., 3b - .\n"
                         ".previous"
                         : "+r"(err), "+r"(v)
                         : "b"(addr), "i"(-EFAULT)
                         : "memory");
    *value = v;
    return err;
}

// Stores a word at a user address; -EFAULT through the fix-up when it
// cannot be written.
long poke_user_word(unsigned long addr, u32 value)
{
    long err = 0;
    __asm__ __volatile__("1: stw %1, 0(%2)\n"
                         "2:\n"
                         ".section .fixup, \"ax\"\n"
                         "3: li %0, %3\n"
                         "   b 2b\n"
                         ".previous\n"
                         ".section __ex_table, \"a\"\n"
                         ".balign 4\n"
                         ".long 1b - ., 3b - .\n"
                         ".previous"
                         : "+r"(err)
                         : "r"(value), "b"(addr), "i"(-EFAULT)
                         : "memory");
    return err;
}

void check_low_memory()
{
    unsigned long end = reinterpret_cast<unsigned long>(high_memory);
    bool ok = true;
    for (unsigned long a = PAGE_OFFSET; a < end; a += 0x1000000) {
        auto* p = reinterpret_cast<volatile u32*>(a + 0xff0000);
        u32 old = *p;
        *p = 0x5eed0000 | u32(a >> 24);
        ok = ok && *p == (0x5eed0000 | u32(a >> 24));
        *p = old;
    }
    auto* last = reinterpret_cast<volatile u32*>(end - 4);
    u32 old = *last;
    *last = 0x600dcafe;
    ok = ok && *last == 0x600dcafe;
    *last = old;
    if (ok)
        pr_info("mm_selftest: low memory reachable up to %08lx\n", end);
    else
        pr_err("mm_selftest: low memory does not hold its words\n");
}

void check_duart()
{
    auto* regs = static_cast<volatile u8*>(ioremap(DUART_PHYS, 0x100));
    if (!regs) {
        pr_err("mm_selftest: ioremap of the DUART failed\n");
        return;
    }
    u8 lsr = in_8(regs + UART_LSR);
    if (lsr & UART_LSR_THRE)
        pr_info("mm_selftest: DUART reachable through ioremap\n");
    else
        pr_err("mm_selftest: DUART line status %02x through ioremap\n", lsr);
    iounmap(regs);
}

void check_user_fixup()
{
    // Open the user-access window with a context number of our own; the
    // boot task has no address space, so the access cannot be resolved.
    task_struct* tsk = current;
    unsigned long saved = tsk->thread.user_pid;
    tsk->thread.user_pid = 1;
    mmu_write_pid(1);
    u32 value;
    long err = probe_user_word(UNMAPPED_USER_ADDR, &value);
    mmu_write_pid(0);
    tsk->thread.user_pid = saved;
    if (err == -EFAULT)
        pr_info("mm_selftest: user read at %08lx fixed up with %ld\n", UNMAPPED_USER_ADDR, err);
    else
        pr_err("mm_selftest: user read at %08lx returned %ld\n", UNMAPPED_USER_ADDR, err);
}

constexpr unsigned long SPACE_START = 0x10000000;
constexpr unsigned SPACE_PAGES = 2;

pte_t* user_pte(mm_struct* mm, unsigned long addr)
{
    pgd_t e = mm->pgd[pgd_index(addr)];
    return e ? reinterpret_cast<pte_t*>(e & PTE_RPN_MASK) + pte_index(addr) : nullptr;
}

// A private writable anonymous area with two written pages, each holding
// its number in its first word.
mm_struct* build_space()
{
    mm_struct* mm = mm_alloc();
    if (!mm)
        return nullptr;
    vm_area_struct* vma = vm_area_alloc(mm);
    if (!vma) {
        mmput(mm);
        return nullptr;
    }
    vma->vm_start = SPACE_START;
    vma->vm_end = SPACE_START + SPACE_PAGES * PAGE_SIZE;
    vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    vma->vm_ops = nullptr;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    if (insert_vm_struct(mm, vma) || __anon_vma_prepare(vma) || __pte_alloc(mm, &mm->pgd[pgd_index(SPACE_START)])) {
        mmput(mm);
        return nullptr;
    }
    vm_stat_account(mm, vma->vm_flags, SPACE_PAGES);
    for (unsigned i = 0; i < SPACE_PAGES; ++i) {
        unsigned long addr = SPACE_START + i * PAGE_SIZE;
        page* pg = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO);
        if (!pg)
            break;
        *static_cast<u32*>(page_address(pg)) = 0x5eed0000 | i;
        folio_add_new_anon_rmap(page_folio(pg), vma, addr);
        inc_mm_counter(mm, MM_ANONPAGES);
        *user_pte(mm, addr) = pfn_pte(page_to_pfn(pg), vma->vm_page_prot | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED);
    }
    return mm;
}

// Reads the child's words with the thread's context loaded; 0 when all
// match.
int read_space(u32* first)
{
    task_struct* tsk = current;
    mmu_write_pid(tsk->thread.user_pid);
    int bad = 0;
    for (unsigned i = 0; i < SPACE_PAGES; ++i) {
        u32 v;
        long err = probe_user_word(SPACE_START + i * PAGE_SIZE, &v);
        if (i == 0)
            *first = v;
        if (err || v != (0x5eed0000 | i))
            ++bad;
    }
    mmu_write_pid(0);
    return bad;
}

struct space_check {
    completion done;
    bool ok;
};

int address_space_check(void* data)
{
    auto* check = static_cast<space_check*>(data);
    check->ok = false;
    mm_struct* mm = build_space();
    if (!mm) {
        pr_err("mm_selftest: building an address space failed\n");
        complete(&check->done);
        return 0;
    }
    kthread_use_mm(mm);
    mm_struct* child = dup_mm(current, mm);
    kthread_unuse_mm(mm);
    if (!child) {
        pr_err("mm_selftest: duplicating the address space failed\n");
    } else {
        kthread_use_mm(child);
        u32 first = 0;
        int bad = read_space(&first);
        bool protected_ = true;
        for (unsigned i = 0; i < SPACE_PAGES; ++i) {
            pte_t* p = user_pte(mm, SPACE_START + i * PAGE_SIZE);
            pte_t* c = user_pte(child, SPACE_START + i * PAGE_SIZE);
            if (!p || !c || (*p & _PAGE_RW) || (*c & _PAGE_RW) || pte_pfn(*p) != pte_pfn(*c) ||
                page_mapcount(pfn_to_page(pte_pfn(*c))) != 2)
                protected_ = false;
        }
        kthread_unuse_mm(child);
        if (!bad && protected_) {
            check->ok = true;
            pr_info("mm_selftest: fork child reads %08x through the TLB, PTEs write-protected\n", first);
        } else {
            pr_err("mm_selftest: fork child read %08x with %d bad words, write-protected %d\n", first, bad,
                   int(protected_));
        }
        mmput(child);
    }
    mmput(mm);
    complete(&check->done);
    return 0;
}

// Faults fresh anonymous memory in through the board's exception vectors.
int fault_check(void* data)
{
    auto* check = static_cast<space_check*>(data);
    check->ok = false;
    mm_struct* mm = mm_alloc();
    vm_area_struct* vma = mm ? vm_area_alloc(mm) : nullptr;
    if (!vma) {
        if (mm)
            mmput(mm);
        pr_err("mm_selftest: no address space for the fault check\n");
        complete(&check->done);
        return 0;
    }
    constexpr unsigned long FRESH = 0x20000000;
    vma->vm_start = FRESH;
    vma->vm_end = FRESH + 2 * PAGE_SIZE;
    vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    vma->vm_ops = nullptr;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    if (insert_vm_struct(mm, vma)) {
        vm_area_free(vma);
        mmput(mm);
        pr_err("mm_selftest: no VMA for the fault check\n");
        complete(&check->done);
        return 0;
    }
    vm_stat_account(mm, vma->vm_flags, 2);
    kthread_use_mm(mm);
    task_struct* tsk = current;
    mmu_write_pid(tsk->thread.user_pid);
    u32 before = 1;
    long rerr = probe_user_word(FRESH + 8, &before);
    pte_t* p = user_pte(mm, FRESH);
    bool zero = p && pte_pfn(*p) == zero_pfn && get_mm_counter(mm, MM_ANONPAGES) == 0;
    long werr = poke_user_word(FRESH + PAGE_SIZE + 4, 0x600d0001);
    long werr2 = poke_user_word(FRESH + 8, 0x600d0002);
    u32 a = 0, b = 0;
    long berr = probe_user_word(FRESH + PAGE_SIZE + 4, &a) | probe_user_word(FRESH + 8, &b);
    mmu_write_pid(0);
    unsigned long anon = get_mm_counter(mm, MM_ANONPAGES);
    kthread_unuse_mm(mm);
    mmput(mm);
    if (!rerr && !before && zero && !werr && !werr2 && !berr && a == 0x600d0001 && b == 0x600d0002 && anon == 2) {
        check->ok = true;
        pr_info("mm_selftest: fresh anonymous memory faulted in: zero page read, %lu pages written\n", anon);
    } else {
        pr_err("mm_selftest: fault check read %ld/%08x zero %d, writes %ld %ld, read back %ld %08x %08x, %lu pages\n",
               rerr, before, int(zero), werr, werr2, berr, a, b, anon);
    }
    complete(&check->done);
    return 0;
}

void check_faults()
{
    space_check check;
    init_completion(&check.done);
    task_struct* t = kthread_create(fault_check, &check, "mm_selftest");
    if (IS_ERR(t)) {
        pr_err("mm_selftest: no thread for the fault check\n");
        return;
    }
    wake_up_process(t);
    wait_for_completion(&check.done);
}

void check_address_space()
{
    space_check check;
    init_completion(&check.done);
    task_struct* t = kthread_create(address_space_check, &check, "mm_selftest");
    if (IS_ERR(t)) {
        pr_err("mm_selftest: no thread for the address-space check\n");
        return;
    }
    wake_up_process(t);
    wait_for_completion(&check.done);
}

__init int mm_selftest()
{
    if (!mm_selftest_requested)
        return 0;
    check_low_memory();
    check_duart();
    check_user_fixup();
    check_address_space();
    check_faults();
    return 0;
}
late_initcall(mm_selftest);

}  // namespace

}  // namespace orvek
