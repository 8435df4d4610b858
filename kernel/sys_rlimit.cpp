// Resource limits (getrlimit, setrlimit, prlimit64), the accounting views
// getrusage, times and sysinfo, and the small calls umask and getcpu.
#include <orvek/arch/atomic.h>
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs_struct.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/ktime.h>
#include <orvek/mm_types.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/rcupdate.h>
#include <orvek/resource.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/vmstat.h>

namespace orvek {

// Reads and changes resource limits and reports CPU time, memory and load to user space. The limit
// calls all end in do_prlimit, which works on the table in the shared signal record of a process;
// the callers only convert layouts and copy to and from user memory. The usage calls gather their
// numbers into a zeroed or fully set local structure, narrow them to the 32-bit fields of the user
// layout and copy that out. prlimit64 is the one call here that can reach another process, so it
// alone checks permission and pins its target.
unsigned int sysctl_nr_open = 1024 * 1024;

namespace {

// Clock ticks for sys_times are 10,000,000 ns long, so 1.234 s of CPU time counts as 123 ticks.
constexpr u64 NSEC_PER_CLOCK_TICK = NSEC_PER_SEC / 100;
constexpr u64 RLIM64_INFINITY = ~u64(0);

old_timeval32 ns_to_timeval32(u64 ns)
{
    // Fractions of a microsecond are dropped: 1,500,000,999 ns gives 1 s and 500000 us.
    u64 us = ns / NSEC_PER_USEC;
    return {s32(us / USEC_PER_SEC), s32(us % USEC_PER_SEC)};
}

// The caller may act on the limits of tsk: the same ids all through, or
// CAP_SYS_RESOURCE in tsk's user namespace.
bool check_prlimit_permission(task_struct* task)
{
    const cred* c = current_cred();
    if (current == task)
        return true;
    rcu_read_lock();
    const cred* tcred = rcu_dereference(task->objective_cred);
    // The caller's real ids must equal the real, effective and saved ids of the target. A target
    // with uid 1000 but euid 0 therefore fails for a caller with uid 1000, unless the capability
    // helps.
    bool same = c->uid == tcred->euid && c->uid == tcred->suid && c->uid == tcred->uid &&
                c->gid == tcred->egid && c->gid == tcred->sgid && c->gid == tcred->gid;
    user_namespace* ns = tcred->user_ns;
    rcu_read_unlock();
    return same || ns_capable(ns, CAP_SYS_RESOURCE);
}

u64 rlim_to_rlim64(u32 v) { return v == RLIM_INFINITY_VALUE ? RLIM64_INFINITY : u64(v); }
// A limit that does not fit in 32 bits becomes infinity instead of being cut: 0x100000000 would
// otherwise turn into 0.
u32 rlim64_to_rlim(u64 v) { return (v >> 32) ? RLIM_INFINITY_VALUE : u32(v); }

}  // namespace

// Reads and sets in one step. The checks all come before the first store, so a refused call
// changes no limit and leaves old_rlim unfilled; old values are taken before the new ones
// overwrite them.
int do_prlimit(task_struct* tsk, unsigned int resource, const rlimit* new_rlim, rlimit* old_rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    resource = resource < RLIM_NLIMITS ? resource : 0;  // no speculative use past the table
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        // The hard limit on open files stops at sysctl_nr_open, 1048576 by default, and
        // CAP_SYS_RESOURCE does not lift this.
        if (resource == RLIMIT_NOFILE_INDEX && new_rlim->rlim_max > sysctl_nr_open)
            return -EPERM;
    }
    u32* rlim = tsk->signal->rlimits[resource];
    // Slot 0 is the soft limit and slot 1 the hard one. Anyone may lower the hard limit, but
    // without the capability it cannot be raised again.
    if (new_rlim && new_rlim->rlim_max > rlim[1] && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (old_rlim)
        *old_rlim = {rlim[0], rlim[1]};
    if (new_rlim) {
        rlim[0] = new_rlim->rlim_cur;
        rlim[1] = new_rlim->rlim_max;
        // A finite CPU limit must also be handed to update_rlimit_cpu; an infinite one is only
        // stored.
        if (resource == RLIMIT_CPU_INDEX && new_rlim->rlim_cur != RLIM_INFINITY_VALUE)
            update_rlimit_cpu(tsk->group_leader, new_rlim->rlim_cur);
    }
    return 0;
}

long sys_getrlimit(pt_regs* regs)
{
    unsigned int resource = unsigned(syscall_arg(regs, 0));
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit value{};
    // With a checked index and no new limit do_prlimit cannot fail, so its result is not looked
    // at.
    do_prlimit(current, resource, nullptr, &value);
    return copy_to_user(user_ptr<rlimit>(syscall_arg(regs, 1)), &value, sizeof(value)) ? -EFAULT : 0;
}

long sys_old_getrlimit(pt_regs* regs)
{
    unsigned int resource = unsigned(syscall_arg(regs, 0));
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    rlimit value{};
    do_prlimit(current, resource, nullptr, &value);
    // This older call reports limits in a signed 32-bit range, so larger ones, infinity included
    // if it lies above, read as 0x7fffffff.
    value.rlim_cur = value.rlim_cur > 0x7fffffff ? 0x7fffffff : value.rlim_cur;
    value.rlim_max = value.rlim_max > 0x7fffffff ? 0x7fffffff : value.rlim_max;
    return copy_to_user(user_ptr<rlimit>(syscall_arg(regs, 1)), &value, sizeof(value)) ? -EFAULT : 0;
}

long sys_setrlimit(pt_regs* regs)
{
    rlimit value;
    if (copy_from_user(&value, user_ptr<const rlimit>(syscall_arg(regs, 1)), sizeof(value)))
        return -EFAULT;
    // The index is checked inside do_prlimit, after the copy, so a bad pointer gives -EFAULT even
    // when the index is bad too.
    return do_prlimit(current, unsigned(syscall_arg(regs, 0)), &value, nullptr);
}

long sys_prlimit64(pt_regs* regs)
{
    int pid = int(syscall_arg(regs, 0));
    unsigned int resource = unsigned(syscall_arg(regs, 1));
    auto* new_user = user_ptr<const rlimit64>(syscall_arg(regs, 2));
    auto* old_user = user_ptr<rlimit64>(syscall_arg(regs, 3));
    rlimit new_rlim{}, old_rlim{};
    // User memory is read before the RCU section and before interrupts go off, since such a copy
    // may fault and sleep.
    if (new_user) {
        rlimit64 v64;
        if (copy_from_user(&v64, new_user, sizeof(v64)))
            return -EFAULT;
        new_rlim = {rlim64_to_rlim(v64.rlim_cur), rlim64_to_rlim(v64.rlim_max)};
    }

    task_struct* tsk;
    {
        rcu_read_guard rcu;
        tsk = pid ? find_task_by_vpid(pid) : current;
        if (!tsk)
            return -ESRCH;
        if (!check_prlimit_permission(tsk))
            return -EPERM;
        // The reference must be taken inside the RCU section; it keeps tsk valid after the guard
        // ends, until put_task_struct below.
        get_task_struct(tsk);
    }

    long ret;
    if (tsk->signal != current->signal) {
        // The task-list lock keeps the other process's record while it is
        // read and changed.
        irq_save_guard irq;
        // The process may have been released since the lookup. A null thread_pid shows that, and
        // the limits are then left alone.
        ret = tsk->thread_pid ? do_prlimit(tsk, resource, new_user ? &new_rlim : nullptr,
                                           old_user ? &old_rlim : nullptr)
                              : -ESRCH;
    } else {
        ret = do_prlimit(tsk, resource, new_user ? &new_rlim : nullptr, old_user ? &old_rlim : nullptr);
    }
    if (!ret && old_user) {
        rlimit64 v64 = {rlim_to_rlim64(old_rlim.rlim_cur), rlim_to_rlim64(old_rlim.rlim_max)};
        // A failed copy gives -EFAULT, but new limits set above stay in force.
        if (copy_to_user(old_user, &v64, sizeof(v64)))
            ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

void getrusage(task_struct* p, int who, rusage* r)
{
    // RUSAGE_BOTH, the sum of the process and its waited-for children, is meant for callers in the
    // kernel; sys_getrusage refuses it.
    BUG_ON(who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD && who != RUSAGE_BOTH);
    memset(r, 0, sizeof(*r));
    u64 utime = 0, stime = 0;
    unsigned long maxrss = 0;
    if (who == RUSAGE_THREAD) {
        // CPU time comes from current while the counters come from p, so for RUSAGE_THREAD the two
        // must be the same task.
        task_cputime_adjusted(current, &utime, &stime);
        r->ru_nvcsw = s32(p->nvcsw);
        r->ru_nivcsw = s32(p->nivcsw);
        r->ru_minflt = s32(p->min_flt);
        r->ru_majflt = s32(p->maj_flt);
        maxrss = p->signal->maxrss;
    } else {
        irq_save_guard irq;
        signal_struct* sig = p->signal;
        // A process already stripped of its signal state yields a structure of zeros.
        if (!sig || !p->sighand)
            return;
        unsigned long nvcsw = 0, nivcsw = 0, minflt = 0, majflt = 0, inblock = 0, oublock = 0;
        if (who != RUSAGE_SELF) {
            utime = sig->cutime;
            stime = sig->cstime;
            nvcsw = sig->cnvcsw;
            nivcsw = sig->cnivcsw;
            minflt = sig->cmin_flt;
            majflt = sig->cmaj_flt;
            inblock = sig->cinblock;
            oublock = sig->coublock;
            maxrss = sig->cmaxrss;
        }
        if (who != RUSAGE_CHILDREN) {
            u64 tgutime, tgstime;
            thread_group_cputime_adjusted(p, &tgutime, &tgstime);
            utime += tgutime;
            stime += tgstime;
            // The signal record holds the counts of threads that have exited; the loop below adds
            // those of the living ones.
            nvcsw += sig->nvcsw;
            nivcsw += sig->nivcsw;
            minflt += sig->min_flt;
            majflt += sig->maj_flt;
            inblock += sig->inblock;
            oublock += sig->oublock;
            task_struct* t;
            for_each_thread(p, t) {
                nvcsw += t->nvcsw;
                nivcsw += t->nivcsw;
                minflt += t->min_flt;
                majflt += t->maj_flt;
            }
            // Peak memory is a maximum, not a sum: children at 300 pages and the process at 200
            // give 300.
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
        }
        r->ru_nvcsw = s32(nvcsw);
        r->ru_nivcsw = s32(nivcsw);
        r->ru_minflt = s32(minflt);
        r->ru_majflt = s32(majflt);
        r->ru_inblock = s32(inblock);
        r->ru_oublock = s32(oublock);
    }
    r->ru_utime = ns_to_timeval32(utime);
    r->ru_stime = ns_to_timeval32(stime);
    // The process may be above its recorded peak right now, so the larger of peak_rss and current
    // use counts. Tasks without an mm skip this.
    if (who != RUSAGE_CHILDREN && p->mm) {
        mm_struct* mm = p->mm;
        unsigned long rss = get_mm_rss(mm);
        unsigned long high = mm->peak_rss > rss ? mm->peak_rss : rss;
        if (maxrss < high)
            maxrss = high;
    }
    // Converts pages to kilobytes at 4 per page: 2560 pages read as 10240.
    r->ru_maxrss = s32(maxrss * 4);
}

long sys_getrusage(pt_regs* regs)
{
    int who = int(syscall_arg(regs, 0));
    // Unknown values must be turned away here, because getrusage answers them with BUG_ON.
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    rusage r;
    getrusage(current, who, &r);
    return copy_to_user(user_ptr<rusage>(syscall_arg(regs, 1)), &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_times(pt_regs* regs)
{
    auto* tbuf = user_ptr<tms>(syscall_arg(regs, 0));
    // A null buffer is allowed; the caller then just gets the tick count.
    if (tbuf) {
        u64 utime, stime;
        thread_group_cputime_adjusted(current, &utime, &stime);
        signal_struct* sig = current->signal;
        tms t = {s32(utime / NSEC_PER_CLOCK_TICK), s32(stime / NSEC_PER_CLOCK_TICK),
                 s32(sig->cutime / NSEC_PER_CLOCK_TICK), s32(sig->cstime / NSEC_PER_CLOCK_TICK)};
        if (copy_to_user(tbuf, &t, sizeof(t)))
            return -EFAULT;
    }
    // The tick count may look like an error number; the exit path is told
    // it never is one.
    fetch_or(&current->ti.flags, TIF_NOERROR);
    return long(u32(get_jiffies_64()));
}

long sys_sysinfo(pt_regs* regs)
{
    sysinfo info;
    memset(&info, 0, sizeof(info));
    u64 boot = ktime_get_boottime_ns();
    // A started second counts in full, so 12.3 s of uptime reads as 13.
    info.uptime = s32(boot / NSEC_PER_SEC + (boot % NSEC_PER_SEC ? 1 : 0));
    unsigned long loads[3];
    get_avenrun(loads, 0, 5);  // 11 fraction bits to 16
    for (int i = 0; i < 3; ++i)
        info.loads[i] = u32(loads[i]);
    info.procs = u16(nr_threads);
    sysinfo_mem mem{};
    si_meminfo(&mem);
    info.totalram = u32(mem.totalram);
    info.freeram = u32(mem.freeram);
    info.sharedram = u32(mem.sharedram);
    info.bufferram = u32(mem.bufferram);
    info.totalhigh = u32(mem.totalhigh);
    info.freehigh = u32(mem.freehigh);
    info.mem_unit = mem.mem_unit;

    // Report bytes (mem_unit 1) when every count still fits in 32 bits.
    u32 mem_total = info.totalram + info.totalswap;
    // An unsigned sum that wrapped is smaller than either operand, which is what this tests.
    bool overflow = mem_total < info.totalram;
    int bitcount = 0;
    u32 unit = info.mem_unit;
    // Doubles the total once per halving of the unit, so that each lost top bit is noticed. With a
    // unit of 4096 that is 12 steps: 65536 pages become 268435456 bytes, while 1048576 pages wrap
    // to 0 on the last step and keep the unit of 4096.
    while (!overflow && unit > 1) {
        unit >>= 1;
        u32 prev = mem_total;
        mem_total <<= 1;
        if (mem_total < prev)
            overflow = true;
        ++bitcount;
    }
    if (!overflow) {
        info.mem_unit = 1;
        info.totalram <<= bitcount;
        info.freeram <<= bitcount;
        info.sharedram <<= bitcount;
        info.bufferram <<= bitcount;
        info.totalswap <<= bitcount;
        info.freeswap <<= bitcount;
        info.totalhigh <<= bitcount;
        info.freehigh <<= bitcount;
    }
    return copy_to_user(user_ptr<sysinfo>(syscall_arg(regs, 0)), &info, sizeof(info)) ? -EFAULT : 0;
}

long sys_umask(pt_regs* regs)
{
    // Only the nine permission bits are kept, so 01022 is stored as 0022. The exchange returns the
    // previous mask in the same step.
    int mask = int(syscall_arg(regs, 0)) & 0777;
    return xchg(&current->fs->umask, mask);
}

long sys_getcpu(pt_regs* regs)
{
    long err = 0;
    // The two pointers, for CPU and node, both receive 0. Null ones are skipped, and a failure on
    // the first does not stop the second from being written.
    for (unsigned n = 0; n < 2; ++n) {
        unsigned long at = syscall_arg(regs, n);
        if (!at)
            continue;
        if (at > LAST_USER_WORD || put_user(u32(0), user_ptr<u32>(at)))
            err = -EFAULT;
    }
    return err;
}

}  // namespace orvek
