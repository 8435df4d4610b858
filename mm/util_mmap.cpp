// Commit accounting ("overcommit") with its policy and sysctls, the
// locked-memory helpers, the layout of a process's mapping area with its
// randomisation, and the boot-time set-up of these settings and of the
// shared zero page.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sysctl.h>
#include <orvek/thread_state.h>

#include "vma_internal.h"

namespace orvek {

// Counts committed pages in one signed counter and refuses new commitments according to the
// overcommit policy, checks and charges locked memory, and picks where a process's mappings, stack
// and heap start. The settings below are shared state: sysctl writes, a boot option and initcalls
// change them, and the accounting and layout code reads their current values when called. A charge
// granted by __vm_enough_memory stays in the counter until a caller gives it back through
// vm_unacct_memory. Locked pages are counted separately, in the mm itself.
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
int sysctl_max_map_count = 65530;
int sysctl_legacy_va_layout;
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;
int mmap_rnd_bits = 11;
// Held in bytes: 256 pages of 4 KiB, or 1 MiB. The layout code adds it to the stack limit, and
// vm_start_gap subtracts it from an address.
unsigned long stack_guard_gap = 256ul << 12;
int randomize_va_space = 2;
unsigned long zero_pfn;
page* empty_zero_page;

namespace {

constexpr unsigned long MIN_GAP = 0x8000000;     // 128 MiB
constexpr unsigned long MAX_GAP = 0xa0000000;    // 5/6 of the user range
// Equals the largest shift randomize_stack_top applies with 4 KiB pages, 0x7ff of them. The two
// must change together, or a shifted stack would eat into the gap reserved for it.
constexpr unsigned long STACK_RND_PAD = 0x7ff000;

// Signed count of committed pages; changed with interrupts off.
s64 vm_committed_as;

void vm_acct_memory(long pages)
{
    // The 64-bit add takes several instructions on a 32-bit CPU; an interrupt that charged pages
    // in the middle of it would have its update lost.
    unsigned long flags = local_irq_save();
    vm_committed_as += pages;
    local_irq_restore(flags);
}

int overcommit_min = 0, overcommit_max = 2;
// With 4 KiB pages, 17 bits give offsets up to 0x1ffff000. For a user range of 0xc0000000 and the
// gap at MAX_GAP, the top-down base is then still 0xc0000000 - 0xa0000000 - 0x1ffff000 = 0x1000;
// one more bit could wrap it below zero.
int mmap_rnd_bits_min = 11, mmap_rnd_bits_max = 17;
int zero_int = 0;

ctl_table mmap_sysctl_table[] = {
    {.procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_policy_handler, .extra1 = &overcommit_min, .extra2 = &overcommit_max},
    {.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_ratio_handler},
    {.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = overcommit_kbytes_handler},
    {.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero_int},
    {.procname = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero_int},
    {.procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes,
     .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "mmap_rnd_bits", .data = &mmap_rnd_bits, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &mmap_rnd_bits_min, .extra2 = &mmap_rnd_bits_max},
};

__init int disable_randmaps(char*)
{
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", disable_randmaps);

__init int mmap_sysctl_init()
{
    register_sysctl_init("vm", mmap_sysctl_table, "mmap_sysctl_table");
    // "randomize_va_space" is an entry of the base "kernel" table.
    return 0;
}
subsys_initcall(mmap_sysctl_init);

__init int init_reserve_notifier() { return 0; }
subsys_initcall(init_reserve_notifier);

__init int zero_pfn_initcall() { return init_zero_pfn(); }
early_initcall(zero_pfn_initcall);

__init int user_reserve_initcall() { return init_user_reserve(); }
subsys_initcall(user_reserve_initcall);
__init int admin_reserve_initcall() { return init_admin_reserve(); }
subsys_initcall(admin_reserve_initcall);

unsigned long rlimit_cur(int index) { return current->signal->rlimits[index][0]; }

}  // namespace

// ---- Commit accounting ----

unsigned long vm_commit_limit()
{
    // A non-zero kbytes value takes precedence over the ratio. The shift turns KiB into pages:
    // with 4 KiB pages, 1000 KiB is 250 pages. Otherwise 65536 pages of RAM at a ratio of 50 allow
    // 32768.
    if (sysctl_overcommit_kbytes)
        return sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    // The product is taken in 64 bits: a ratio above 65535 on a 256 MiB
    // board would wrap a 32-bit one.
    u64 allowed = u64(totalram_pages()) * u64(unsigned(sysctl_overcommit_ratio)) / 100;
    return allowed > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(allowed);
}

unsigned long vm_memory_committed() { return static_cast<unsigned long>(vm_committed_as); }

s64 vm_committed_pages() { return vm_committed_as; }

void sync_overcommit_as() {}

void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

// Charges the pages first and tests afterwards, so the counter compared below already includes
// this request. On success the charge stays and the caller owes a vm_unacct_memory; on -ENOMEM it
// has already been taken back, so the caller must not return it again.
int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin)
{
    vm_acct_memory(pages);
    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        // This policy weighs the single request against total RAM and ignores what is already
        // committed, so it stops only requests larger than the machine.
        if (pages <= long(totalram_pages()))
            return 0;
    } else {
        s64 allowed = s64(vm_commit_limit());
        // With 4 KiB pages, a limit of 32768 pages and an admin reserve of 8192 KiB (2048 pages),
        // a caller without the capability is left 30720. An mm of 3200 pages then gives up 3200 /
        // 32 = 100 more, leaving 30620.
        if (!cap_sys_admin)
            allowed -= s64(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            long reserve = long(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            long share = long(mm->total_vm / 32);
            allowed -= share < reserve ? share : reserve;
        }
        if (vm_committed_as < allowed)
            return 0;
    }
    pr_warn_ratelimited("%s: pid: %d, comm: %s, not enough memory for the allocation\n", "__vm_enough_memory",
                        current->pid, current->comm);
    vm_unacct_memory(pages);
    return -ENOMEM;
}

int overcommit_policy_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (!write)
        return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // The value is parsed into a local through a copy of the table entry, so a rejected write
    // leaves the live policy untouched. The copy keeps the 0 to 2 bounds, and -1 lies outside
    // them, so finding it afterwards means that no value was stored.
    int new_policy = -1;
    ctl_table t = *table;
    t.data = &new_policy;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || new_policy == -1)
        return ret;
    if (new_policy == OVERCOMMIT_NEVER)
        sync_overcommit_as();
    sysctl_overcommit_memory = new_policy;
    return 0;
}

int overcommit_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // Ratio and kbytes are alternatives, and a successful write to one clears the other. Without
    // this, an earlier kbytes value would go on overriding the new ratio in vm_commit_limit.
    if (ret == 0 && write)
        sysctl_overcommit_kbytes = 0;
    return ret;
}

int overcommit_kbytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        sysctl_overcommit_ratio = 0;
    return ret;
}

// ---- Locked memory ----

bool mlock_future_ok(mm_struct* mm, unsigned long flags, unsigned long bytes)
{
    if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
        return true;
    // Only tests, and charges nothing. With 4 KiB pages and a 64 KiB limit (16 pages), 10 locked
    // pages leave room for 24 KiB more but not for 28 KiB.
    unsigned long locked = mm->locked_vm + (bytes >> PAGE_SHIFT);
    return locked <= rlimit_cur(RLIMIT_MEMLOCK_INDEX) >> PAGE_SHIFT;
}

// The caller holds the mmap lock for writing, since locked_vm is read and stored in separate
// steps. The limit is that of the given task, which need not be current; a decrease is not checked
// against it.
int __account_locked_vm(mm_struct* mm, unsigned long pages, bool inc, task_struct* task, bool bypass_limit)
{
    unsigned long locked_vm = mm->locked_vm;
    if (inc) {
        if (!bypass_limit) {
            unsigned long limit = task->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0] >> PAGE_SHIFT;
            if (locked_vm + pages > limit)
                return -ENOMEM;
        }
        mm->locked_vm = locked_vm + pages;
    } else {
        WARN_ON_ONCE(pages > locked_vm);
        mm->locked_vm = locked_vm - pages;
    }
    return 0;
}

int account_locked_vm(mm_struct* mm, unsigned long pages, bool inc)
{
    if (pages == 0 || !mm)
        return 0;
    mmap_write_lock(mm);
    int ret = __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
    mmap_write_unlock(mm);
    return ret;
}

// ---- Layout ----

unsigned long arch_mmap_rnd()
{
    unsigned long rnd = get_random_u32() & ((1ul << mmap_rnd_bits) - 1);
    return rnd << PAGE_SHIFT;
}

void arch_pick_mmap_layout(mm_struct* mm, unsigned long stack_limit)
{
    bool randomize = current->flags & PF_RANDOMIZE;
    unsigned long rnd = randomize ? arch_mmap_rnd() : 0;
    // An unlimited stack leaves no finite gap to reserve below the top, so it takes the bottom-up
    // layout too. There the random offset raises the base, while in the top-down layout it lowers
    // it.
    if ((current->personality & ADDR_COMPAT_LAYOUT) || stack_limit == RLIM_INFINITY_VALUE || sysctl_legacy_va_layout) {
        mm->map_base = LEGACY_MAP_BASE + rnd;
        mm->get_area = arch_get_unmapped_area;
        return;
    }
    // The stack's limit plus its guard gap (and the room its own
    // randomisation takes) is kept free below the top.
    unsigned long gap = stack_limit;
    unsigned long pad = stack_guard_gap + (randomize ? STACK_RND_PAD : 0);
    // A huge stack limit could wrap when the pad is added; the pad is then left out and the clamp
    // below brings the gap down to MAX_GAP.
    if (gap + pad > gap)
        gap += pad;
    if (gap < MIN_GAP)
        gap = MIN_GAP;
    else if (gap > MAX_GAP)
        gap = MAX_GAP;
    // An 8 MiB stack limit plus its pad stays under MIN_GAP, so the gap becomes 128 MiB. With a
    // user range of 0xc0000000 and no random offset, the base is 0xb8000000.
    mm->map_base = PAGE_ALIGN(TASK_SIZE - gap - rnd);
    mm->get_area = arch_get_unmapped_area_topdown;
}

unsigned long randomize_stack_top(unsigned long stack_top)
{
    stack_top = PAGE_ALIGN(stack_top);
    if (current->flags & PF_RANDOMIZE)
        stack_top -= (get_random_u32() & 0x7ff) << PAGE_SHIFT;
    return stack_top;
}

unsigned long arch_randomize_brk(mm_struct* mm)
{
    unsigned long start = mm->brk;
    unsigned long range = 0x2000000;  // 32 MiB
    // Rounding the start up is paid for out of the range, so the window's end does not move. With
    // 4 KiB pages, a break of 0x10001234 starts at 0x10002000 with 0x1fff whole pages to choose
    // from, so the highest result is 0x12000000.
    if (start & ~PAGE_MASK) {
        range -= PAGE_ALIGN(start) - start;
        start = PAGE_ALIGN(start);
    }
    if (start > 0xffffffff - range)
        range = 0xffffffff - start;
    range >>= PAGE_SHIFT;
    // Less than a page of room is left, and the modulo below would divide by zero.
    if (!range)
        return start;
    return start + (get_random_u32() % range << PAGE_SHIFT);
}

// ---- Boot ----

void mmap_init() { vm_committed_as = 0; }

int init_user_reserve()
{
    unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    // One thirty-second of free memory, capped at 128 MiB: 256 MiB free gives 8 MiB, and the cap
    // takes over from 4 GiB. The admin reserve uses the same fraction with a cap of 8 MiB, reached
    // at 256 MiB free.
    sysctl_user_reserve_kbytes = free_kbytes / 32 < (1ul << 17) ? free_kbytes / 32 : 1ul << 17;
    return 0;
}

int init_admin_reserve()
{
    unsigned long free_kbytes = global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    sysctl_admin_reserve_kbytes = free_kbytes / 32 < (1ul << 13) ? free_kbytes / 32 : 1ul << 13;
    return 0;
}

int init_zero_pfn()
{
    // A repeated call keeps the existing page. If the allocation fails, zero_pfn is left as it was
    // and 0 is still returned, so a later call can try again.
    if (!empty_zero_page)
        empty_zero_page = alloc_page(GFP_ATOMIC | __GFP_ZERO | __GFP_NOWARN);
    if (empty_zero_page)
        zero_pfn = page_to_pfn(empty_zero_page);
    return 0;
}

}  // namespace orvek
