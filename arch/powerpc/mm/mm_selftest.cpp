// The boot option "mm_selftest" checks the memory set-up on the running
// board once the initcalls run: every 16 MB of low memory and its last word
// are reachable through the linear map, the DUART's registers are reachable
// through ioremap, and a kernel read of an unmapped user address inside the
// user-access window ends in its exception-table fix-up with -EFAULT.
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/sched.h>

namespace orvek {

namespace {

bool mm_selftest_requested;

constexpr phys_addr_t DUART_PHYS = 0xe0004500;
constexpr unsigned UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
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

__init int mm_selftest()
{
    if (!mm_selftest_requested)
        return 0;
    check_low_memory();
    check_duart();
    check_user_fixup();
    return 0;
}
late_initcall(mm_selftest);

}  // namespace

}  // namespace orvek
