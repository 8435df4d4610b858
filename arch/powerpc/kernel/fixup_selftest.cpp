// The boot option "fixup_selftest" exercises the fault fix-ups of the
// user-memory primitives and the alignment path once start-up has sorted
// the exception table: a read of an unmapped user address, copies, clears
// and checksumming copies that run into an unmapped user page at every
// offset of a small buffer, and unaligned accesses made by kernel code.
// The results are a TAP stream on the console (a plan, then "ok N - ..." or
// "not ok N - ..." per check), which the boot harness reads.
#include <orvek/arch/checksum.h>
#include <orvek/arch/asm_extable.h>
#include <orvek/arch/code_patching.h>
#include <orvek/arch/sstep.h>
#include <orvek/arch/udbg.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/traps.h>
#include <orvek/types.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "selftest.h"

namespace orvek {

namespace {

constexpr unsigned long PAGE = 4096;
// The user page the test maps; the page after it stays unmapped.
constexpr unsigned long user_va = 0x10000000;
constexpr unsigned long user_end = user_va + PAGE;

alignas(PAGE) u32 selftest_pgdir[1024];
alignas(PAGE) u32 selftest_table[1024];
alignas(PAGE) u8 selftest_user_page[PAGE];
u8 pattern[128];
u8 buf[160];

void tlb_invalidate(unsigned long va)
{
    __asm__ __volatile__("tlbivax 0,%0; sync; tlbsync; sync; isync" ::"r"(va) : "memory");
}

void map_user_page(bool on)
{
    arch_thread_state& t = current->thread;
    static unsigned long saved_dir, saved_pid;
    if (on) {
        constexpr u32 pte_user_rw = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x100;
        unsigned long page = reinterpret_cast<unsigned long>(selftest_user_page);
        selftest_table[(user_va >> 12) & 0x3ff] = u32(page - linear_base) | pte_user_rw;
        selftest_pgdir[user_va >> 22] = u32(reinterpret_cast<unsigned long>(selftest_table));
        saved_dir = t.page_dir;
        saved_pid = t.user_pid;
        t.page_dir = reinterpret_cast<unsigned long>(selftest_pgdir);
        t.user_pid = selftest_pid;
        __asm__ __volatile__("sync" ::: "memory");
    } else {
        t.page_dir = saved_dir;
        t.user_pid = saved_pid;
        tlb_invalidate(user_va);
    }
}

constexpr int fixup_selftest_checks = 9;
int checks_reported;

void report(const char* what, int failures)
{
    ++checks_reported;
    if (failures)
        pr_err("not ok %d - fixup_selftest: %s (%d failures)\n", checks_reported, what, failures);
    else
        pr_info("ok %d - fixup_selftest: %s\n", checks_reported, what);
}

// A copy of n bytes of which only the first k lie on the mapped page, for
// every n up to 72 and k up to n: the residue is n - k and the first k bytes
// arrive.
int copy_residues()
{
    int failures = 0;
    for (unsigned n = 1; n <= 72; ++n)
        for (unsigned k = 0; k <= n; ++k) {
            unsigned long src = user_end - k;
            memcpy(selftest_user_page + PAGE - k, pattern, k);
            memset(buf, 0xee, sizeof buf);
            unsigned long left = raw_copy_from_user(buf + (n & 7), user_ptr<void>(src), n);
            failures += left != n - k || memcmp(buf + (n & 7), pattern, k) != 0;

            memset(selftest_user_page + PAGE - 80, 0, 80);
            left = raw_copy_to_user(user_ptr<void>(user_end - k), pattern + (n & 3), n);
            failures += left != n - k || memcmp(selftest_user_page + PAGE - k, pattern + (n & 3), k) != 0;
        }
    return failures;
}

// A clear that faults on its first word (which may be unaligned) clears
// nothing and reports the whole length; any later fault leaves exactly the
// bytes from the page end.
int clear_residues()
{
    int failures = 0;
    for (unsigned n = 1; n <= 72; ++n)
        for (unsigned k = 0; k <= n; ++k) {
            memset(selftest_user_page + PAGE - 80, 0x5a, 80);
            unsigned long left = clear_user(user_ptr<void>(user_end - k), n);
            bool whole = n >= 4 && k < 4;
            failures += left != (whole ? n : n - k);
            for (unsigned i = 0; i < k; ++i)
                failures += selftest_user_page[PAGE - k + i] != (whole ? 0x5a : 0);
            failures += selftest_user_page[PAGE - k - 1] != 0x5a;
        }
    return failures;
}

u16 fold(u32 s)
{
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return u16(s);
}

int checksum_copies()
{
    int failures = 0;
    memcpy(selftest_user_page + PAGE - 100, pattern, 100);
    u32 want = fold(__csum_partial(pattern, 100, 0xffffffff));
    u32 sum = csum_and_copy_from_user(user_ptr<void>(user_end - 100), buf + 1, 100);
    failures += sum == 0 || fold(sum) != want || memcmp(buf + 1, pattern, 100) != 0;
    sum = csum_and_copy_from_user(user_ptr<void>(user_end - 100), buf + 2, 100);
    failures += fold(sum) != want;
    failures += csum_and_copy_from_user(user_ptr<void>(user_end - 70), buf, 100) != 0;
    failures += csum_and_copy_to_user(pattern, user_ptr<void>(user_end - 30), 31) != 0;
    failures += csum_and_copy_from_user(user_ptr<void>(0xbffffff0), buf, 32) != 0;
    return failures;
}

// An unaligned reservation that the core refuses: the alignment handler
// cannot perform it and reports it through the exception table.
int unaligned_reservation()
{
    int err = 0;
    unsigned long v = 0;
    unsigned long ea = reinterpret_cast<unsigned long>(buf) + 2;
    __asm__ __volatile__("1: lwarx %0,0,%2\n"
                         "2:\n"
                         "  .section .text.fixup,\"ax\"\n"
                         "3: li %1,%3\n"
                         "  b 2b\n"
                         "  .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "3b")
                         : "+r"(v), "+r"(err)
                         : "r"(ea), "i"(-EFAULT)
                         : "memory");
    return err;
}

// A port read and a text patch at a kernel address with nothing mapped (a
// reserved but unpopulated virtual area): the exception table turns the
// faults into 0xff and -1.
int unmapped_port_read_and_patch()
{
    vm_struct* area = get_vm_area(PAGE, 0);
    if (!area)
        return 1;
    int failures = 0;
    if (udbg_port_in_8(static_cast<volatile u8*>(area->addr)) != 0xff)
        ++failures;
    if (raw_patch_instruction(static_cast<u32*>(area->addr), PPC_RAW_NOP) != -1)
        ++failures;
    // Through the alias page: an address with no page behind it stores
    // nothing and fails the same way.
    if (patch_instruction(static_cast<u32*>(area->addr), PPC_RAW_NOP) != -1)
        ++failures;
    free_vm_area(area);
    return failures;
}

// Patches through the alias page land in the patched word: one of the linear
// map (kernel data) and one of a vmalloc page; the words beside stay.
alignas(16) u32 patch_words[4];

int alias_patches()
{
    int failures = 0;
    patch_words[1] = 0;
    if (patch_instruction(&patch_words[1], PPC_RAW_NOP) != 0 || patch_words[1] != PPC_RAW_NOP || patch_words[0] ||
        patch_words[2])
        ++failures;
    auto* v = static_cast<u32*>(vmalloc(PAGE));
    if (!v)
        return failures + 1;
    memset(v, 0, PAGE);
    if (patch_instruction(&v[1023], PPC_RAW_ISYNC) != 0 || v[1023] != PPC_RAW_ISYNC || v[1022])
        ++failures;
    vfree(v);
    return failures;
}

// The alignment fix-up performing a misaligned word load of kernel code.
int emulated_load()
{
    static const u32 insn = 0x80a30002;  // lwz r5,2(r3)
    for (unsigned i = 0; i < 8; ++i)
        buf[i] = u8(0x10 + i);
    pt_regs regs{};
    regs.msr = 0x00029002;
    regs.nip = reinterpret_cast<unsigned long>(&insn);
    regs.gpr[3] = reinterpret_cast<unsigned long>(buf) + 1;
    int r = fix_alignment(&regs);
    return r != 1 || regs.gpr[5] != 0x13141516;
}

// Drops the core's reservation the way every interrupt return does: a
// store-conditional to a word of its own.
void drop_reservation()
{
    static u32 scratch;
    __asm__ __volatile__("stwcx. %0,0,%1" : : "r"(0u), "r"(&scratch) : "memory", "cr0");
}

// The emulator's reservation pair and cache-block operations on the real
// core: lwarx/stwcx. on a kernel word, dcbz of a kernel line, dcbst.
int emulated_reservation_and_cache_ops()
{
    alignas(32) static u32 line[16];
    for (u32& w : line)
        w = 0xa5a5a5a5;
    pt_regs regs{};
    regs.msr = 0x00029002;
    regs.gpr[3] = reinterpret_cast<unsigned long>(&line[1]);
    regs.gpr[4] = reinterpret_cast<unsigned long>(&line[8]) + 5;
    regs.gpr[6] = 0x600dcafe;
    int failures = 0;
    {
        // Each instruction is emulated on its own, so an interrupt between
        // the two would drop the reservation and make the store fail, as
        // it may on the real core: the pair runs with interrupts off.
        irq_save_guard irqs;
        failures += emulate_step(&regs, 0x7ca01828) != 1 || regs.gpr[5] != 0xa5a5a5a5;  // lwarx r5,0,r3
        failures += emulate_step(&regs, 0x7cc0192d) != 1 || !(regs.ccr & 0x20000000);   // stwcx. r6,0,r3
        failures += line[1] != 0x600dcafe;

        // A reservation lost between the pair: the store reports failure
        // in CR0[EQ] and leaves the word alone.
        regs.gpr[6] = 0x0badf00d;
        failures += emulate_step(&regs, 0x7ca01828) != 1 || regs.gpr[5] != 0x600dcafe;  // lwarx r5,0,r3
        drop_reservation();
        failures += emulate_step(&regs, 0x7cc0192d) != 1 || (regs.ccr & 0x20000000);    // stwcx. r6,0,r3
        failures += line[1] != 0x600dcafe;
    }
    failures += emulate_step(&regs, 0x7c0027ec) != 1;  // dcbz 0,r4
    for (int i = 8; i < 16; ++i)
        failures += line[i] != 0;
    failures += line[7] != 0xa5a5a5a5;
    failures += emulate_step(&regs, 0x7c00186c) != 1;  // dcbst 0,r3
    return failures;
}

}  // namespace

void fixup_selftest()
{
    // The boot task has no context of its own: read with the test's context
    // number so the window is open and the fault is a plain unmapped one.
    pr_info("1..%d\n", fixup_selftest_checks);
    int value = 1;
    arch_thread_state& t = current->thread;
    unsigned long saved_pid = t.user_pid;
    t.user_pid = selftest_pid;
    int r = get_user(value, static_cast<const int __user*>(user_ptr<void>(0x20000000)));
    t.user_pid = saved_pid;
    pr_info("# fixup_selftest: unmapped user read returned %d, value %d\n", r, value);
    report("unmapped user read fails with -EFAULT and a zero value", r != -EFAULT || value != 0);

    for (unsigned i = 0; i < sizeof pattern; ++i)
        pattern[i] = u8(i * 7 + 1);
    map_user_page(true);
    report("user copy residues", copy_residues());
    report("user clear residues", clear_residues());
    report("checksumming user copies", checksum_copies());
    map_user_page(false);

    r = unaligned_reservation();
    pr_info("# fixup_selftest: unaligned reservation reported (%d)\n", r);
    report("unaligned reservation reported with -EFAULT", r != -EFAULT);
    report("unaligned kernel load emulated", emulated_load());
    report("unmapped port read and text patch fixed up", unmapped_port_read_and_patch());
    report("emulated reservation and cache operations", emulated_reservation_and_cache_ops());
    report("text patches through the alias page", alias_patches());
}

}  // namespace orvek
