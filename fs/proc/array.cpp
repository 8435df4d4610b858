// The report files of the per-process directories: "status", "stat",
// "statm", "limits", "personality", "syscall", "wchan" and "oom_score".
//
// Process tools parse these texts, so field order, separators and widths
// are fixed. Each show builds its text afresh from the task's state; signal
// data is read with interrupts off and the action table present, so the
// sets and counters form one snapshot, and the address space is pinned
// with a user reference while its counters are read.
#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kdev_t.h>
#include <orvek/kallsyms.h>
#include <orvek/kthread.h>
#include <orvek/binfmts.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/oom.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/process_calls.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/task_syscall.h>
#include <orvek/tty.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "internal.h"

// Turns one task's state into text in the caller's seq_file, one public proc_* function per
// report. Status chains the task_* helpers in output order, while both stat variants share
// do_task_stat and differ only in whether they sum the thread group. Reports that depend on
// ptrace_may_access take the task's exec_update_lock for reading before the check and drop it
// after the last value the check guards. Signal data is copied to locals inside a sighand_snapshot
// scope and printed after interrupts are restored. An address space from get_task_mm may be null,
// and is otherwise paired with mmput.
ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

namespace {

// Indexed by task_state_index, so the order follows the report bits: 0 is running, bit 0x1 gives
// entry 1, 0x2 entry 2, up to 0x80 for entry 8. The stat report prints just the first letter, so
// that letter must stay distinct.
constexpr const char* const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

// Tested with a plain AND, so one of these bits in the task flags is enough.
constexpr unsigned long PF_DUMPCORE_OR_EXITING = 0x20c;
constexpr unsigned PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;
constexpr unsigned PTRACE_MODE_READ_NOAUDIT_FSCREDS = PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT;
// Selectors handed to arch_prctl_spec_ctrl_get by task_seccomp.
constexpr unsigned long PR_SPEC_STORE_BYPASS = 0;
constexpr unsigned long PR_SPEC_INDIRECT_BRANCH = 1;

// The report value of the task's state: an idle wait shows as "I", a
// frozen sleeper as "D".
unsigned int task_state_index(const task_struct* tsk)
{
    // Loaded once so that the tests below judge the same value even if the task changes state
    // meanwhile.
    unsigned long state = static_cast<unsigned long>(READ_ONCE(tsk->state));
    unsigned int report;
    // Both bits are required: 0x402 reports 0x80 and ends as "I", while 0x2 alone stays 0x2 and
    // ends as "D".
    if ((state & 0x2) && (state & 0x400))
        report = 0x80;
    else
        report = unsigned((state & 0x7f) | unsigned(tsk->exit_state));
    // Runs last because it overrides the choice above: a state of 0x8001 would report 0x1, "S",
    // but becomes 0x2, "D".
    if (state & (0x1000 | 0x8000))
        report = 0x2;
    // fls returns the position of the highest set bit counted from 1, and 0 for no bit. The
    // highest bit therefore wins: a report of 0x21 gives 6, "Z (zombie)", and the 0x1 is ignored.
    return unsigned(fls(report));
}

// Returns a static string that the caller must not free. An index past the table falls back to the
// first entry, so the result is never null and its first character can be read directly.
const char* get_task_state(const task_struct* tsk)
{
    unsigned int index = task_state_index(tsk);
    return index < sizeof(task_state_array) / sizeof(task_state_array[0]) ? task_state_array[index]
                                                                         : task_state_array[0];
}

// The thread-group id, pid, process-group or session number of the task as
// seen from ns.
int task_nr_ns(task_struct* t, pid_type type, pid_namespace* ns) { return __task_pid_nr_ns(t, type, ns); }

// Reports the parent's thread-group id, so a child of a secondary thread still shows the process
// as its parent. A task that is no longer alive gets 0 and its parent pointer is not followed.
int ppid_of(task_struct* t, pid_namespace* ns)
{
    if (!task_alive(t))
        return 0;
    // Keeps the parent from being freed while its number is looked up. Callers already inside an
    // RCU read section may call this, since such sections nest.
    rcu_read_guard rcu;
    int nr = task_nr_ns(rcu_dereference(t->real_parent), PIDTYPE_TGID, ns);
    return nr;
}

// Ids are mapped for whoever opened the file, not for the process that happens to read it, so a
// descriptor passed on keeps showing the opener's view.
user_namespace* seq_user_ns(seq_file* m) { return m->file->f_cred->user_ns; }

// The signal-handler lock of this single-processor build: interrupts off
// and the action table still there.
struct sighand_snapshot {
    // Must stay declared before locked: members are initialised in declaration order, and
    // interrupts have to be off before the action table is tested.
    unsigned long irq;
    // Check this before touching sighand or the signal data read under it; when false, interrupts
    // are still off but there is no action table.
    bool locked;
    explicit sighand_snapshot(task_struct* t) : irq(local_irq_save()), locked(t->sighand != nullptr) {}
    // Puts back the saved state instead of switching interrupts on, so a snapshot taken with
    // interrupts already off leaves them off.
    ~sighand_snapshot() { local_irq_restore(irq); }
};

// Call only inside a sighand_snapshot whose locked is true, since sighand is dereferenced
// unchecked. Bits are only added, so both sets must start out empty.
void collect_sigign_sigcatch(task_struct* p, sigset_t* sigign, sigset_t* sigcatch)
{
    const k_sigaction* k = p->sighand->actions;
    // Signal numbers start at 1 but the table at 0, so the pointer advances beside the counter:
    // actions[0] belongs to signal 1. A signal with the default action enters neither set.
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        if (k->handler == SIG_IGN)
            sigaddset(sigign, i);
        else if (k->handler != SIG_DFL)
            sigaddset(sigcatch, i);
    }
}

}  // namespace

// Ends its own line, so a header needs a leading newline only when the previous line is still
// open, as with "SigPnd" in task_sig.
void render_sigset_t(seq_file* m, const char* header, const sigset_t* set)
{
    seq_puts(m, header);
    // Sixteen digits, signals 64 down to 1, the lowest of each four in bit 0.
    for (int i = _NSIG - 4; i >= 0; i -= 4) {
        // Builds one hex digit from four signals. With only signal 9 in the set, i = 8 and b = 0
        // give x = 1 in the third digit from the right: 0000000000000100.
        unsigned x = 0;
        for (int b = 0; b < 4; b++)
            if (sigismember(set, i + b + 1))
                x |= 1u << b;
        seq_putc(m, "0123456789abcdef"[x]);
    }
    seq_putc(m, '\n');
}

namespace {

// The worker test comes first, so a task carrying both flags gets its workqueue name and not the
// plain kernel-thread one.
void task_name_into(char* buf, size_t size, task_struct* p)
{
    if (p->flags & PF_WQ_WORKER)
        wq_worker_comm(buf, size, p);
    else if (p->flags & PF_KTHREAD)
        get_kthread_comm(buf, size, p);
    else
        __get_task_comm(buf, size, p);
}

void task_state(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
    user_namespace* user_ns = seq_user_ns(m);
    // One read section covers the parent, tracer and credential pointers. The ids are copied out
    // as numbers, and nothing but the referenced credentials is used after the unlock.
    rcu_read_lock();
    int tgid = task_nr_ns(task, PIDTYPE_TGID, ns);
    int pid_nr = pid_nr_ns(p, ns);
    int ppid = ppid_of(task, ns);
    int tpid = 0;
    // The tracer's id stays 0 unless the task is alive, has trace flags set and has a tracer
    // pointer.
    if (task_alive(task) && task->ptrace_flags)
        if (task_struct* tracer = rcu_dereference(task->tracer))
            tpid = task_nr_ns(tracer, PIDTYPE_PID, ns);
    // The reference keeps the credentials valid through the printing below, which happens outside
    // the read section; put_cred after the group list releases it.
    const cred* c = get_cred(rcu_dereference(task->objective_cred));
    rcu_read_unlock();
    // Stays 0 for a task that has no file table.
    unsigned max_fds = 0;
    if (task->files)
        max_fds = files_fdtable(task->files)->max_fds;

    // From here on the labels carry their own leading newline, which closes the line before.
    // Inserting a line that ends itself would leave a blank one.
    seq_puts(m, "State:\t");
    seq_puts(m, get_task_state(task));
    seq_put_decimal_ull(m, "\nTgid:\t", unsigned(tgid));
    seq_put_decimal_ull(m, "\nNgid:\t", 0);
    seq_put_decimal_ull(m, "\nPid:\t", unsigned(pid_nr));
    seq_put_decimal_ull(m, "\nPPid:\t", unsigned(ppid));
    seq_put_decimal_ull(m, "\nTracerPid:\t", unsigned(tpid));
    // The munged conversion shows an id without a mapping in the opener's namespace as the
    // overflow id, so the column is filled instead of the read failing.
    seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, c->uid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->euid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->suid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->fsuid));
    seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, c->gid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->egid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->sgid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->fsgid));
    seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
    seq_puts(m, "\nGroups:\t");
    // A null or empty list leaves the line with just its label and the trailing space. Otherwise
    // the separator goes before each id but the first, as in "4 24 ".
    if (const group_list* groups = c->groups)
        for (int g = 0; g < groups->count; g++)
            seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, groups->gids[g]));
    put_cred(c);
    // Trailing space for compatibility.
    seq_putc(m, ' ');

    // The numbers from the mount's namespace down to the task's own.
    static constexpr struct {
        const char* label;
        pid_type type;
    } ns_lines[] = {
        {"\nNStgid:", PIDTYPE_TGID}, {"\nNSpid:", PIDTYPE_PID}, {"\nNSpgid:", PIDTYPE_PGID}, {"\nNSsid:", PIDTYPE_SID}};
    for (const auto& line : ns_lines) {
        seq_puts(m, line.label);
        rcu_read_guard rcu;
        // The pid may be detached once the task is dead, so the lookup happens inside the read
        // section and yields null then, leaving the label without numbers.
        pid* tp = task_alive(task) ? task_pid_type(task, line.type) : nullptr;
        // A namespace at level 1 and a pid at level 2 print numbers[1] and numbers[2]. If the
        // mount's namespace is deeper than the pid, the task has no number there and nothing is
        // printed.
        if (tp && ns->level <= tp->level)
            for (unsigned g = ns->level; g <= tp->level; g++)
                seq_put_decimal_ull(m, "\t", unsigned(tp->numbers[g].nr));
    }
    seq_putc(m, '\n');
    seq_printf(m, "Kthread:\t%c\n", (task->flags & PF_KTHREAD) ? '1' : '0');
}

// Expects a value already converted to kilobytes, and pads it to eight columns.
void seq_put_kb(seq_file* m, const char* label, unsigned long long kb)
{
    seq_put_decimal_ull_width(m, label, kb, 8);
    seq_puts(m, " kB\n");
}

// The caller must hold a user reference on mm. The three resident counters are read once into
// locals, so the RssAnon, RssFile and RssShmem lines add up to VmRSS.
void task_mem(seq_file* m, mm_struct* mm)
{
    unsigned long anon = get_mm_counter(mm, MM_ANONPAGES);
    unsigned long file = get_mm_counter(mm, MM_FILEPAGES);
    unsigned long shmem = get_mm_counter(mm, MM_SHMEMPAGES);
    // The stored peak can lag behind the current size, so the larger of the two is shown;
    // otherwise VmPeak could print below VmSize. The resident peak is treated the same way.
    unsigned long hiwater_vm = mm->total_vm > mm->peak_vm ? mm->total_vm : mm->peak_vm;
    unsigned long total_rss = anon + file + shmem;
    unsigned long hiwater_rss = total_rss > mm->peak_rss ? total_rss : mm->peak_rss;
    // Rounds the start down and the end up to whole pages. With 4 KiB pages, code from 0x401200 to
    // 0x403100 counts as 0x401000 to 0x404000, or 12 kB.
    unsigned long text = PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK);
    // Caps the text at the executable mappings, so the unsigned subtraction for lib below cannot
    // wrap around.
    if (text > mm->exec_vm << PAGE_SHIFT)
        text = mm->exec_vm << PAGE_SHIFT;
    // Whatever is executable but not the program's own text: 10 executable pages of 4 KiB less 12
    // kB of text leave 28 kB.
    unsigned long lib = (mm->exec_vm << PAGE_SHIFT) - text;
    unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);
    // Shifts pages straight to kilobytes, widening first so the shift cannot lose high bits. With
    // 4 KiB pages the shift is 2, so 3 pages become 12.
    auto kb = [](unsigned long pages) { return (unsigned long long)(pages) << (PAGE_SHIFT - 10); };
    seq_put_kb(m, "VmPeak:\t", kb(hiwater_vm));
    seq_put_kb(m, "VmSize:\t", kb(mm->total_vm));
    seq_put_kb(m, "VmLck:\t", kb(mm->locked_vm));
    seq_put_kb(m, "VmPin:\t", (unsigned long long)(generic_atomic64_read(&mm->pinned_vm)) << (PAGE_SHIFT - 10));
    seq_put_kb(m, "VmHWM:\t", kb(hiwater_rss));
    seq_put_kb(m, "VmRSS:\t", kb(total_rss));
    seq_put_kb(m, "RssAnon:\t", kb(anon));
    seq_put_kb(m, "RssFile:\t", kb(file));
    seq_put_kb(m, "RssShmem:\t", kb(shmem));
    seq_put_kb(m, "VmData:\t", kb(mm->data_vm));
    seq_put_kb(m, "VmStk:\t", kb(mm->stack_vm));
    seq_put_kb(m, "VmExe:\t", text >> 10);
    seq_put_kb(m, "VmLib:\t", lib >> 10);
    // This counter is held in bytes, not pages, hence the plain shift by 10.
    seq_put_kb(m, "VmPTE:\t", unsigned(atomic_read(&mm->pgtables_bytes)) >> 10);
    seq_put_kb(m, "VmSwap:\t", kb(swap));
}

// All values start at zero and are printed even when the action table is gone, so the set of lines
// stays the same for an exiting task.
void task_sig(seq_file* m, task_struct* p)
{
    sigset_t pending{}, shpending{}, blocked{}, ignored{}, caught{};
    int num_threads = 0;
    unsigned long qsize = 0;
    unsigned long qlim = 0;
    {
        // The inner scope ends before the first print, so interrupts are off only while the values
        // are copied.
        sighand_snapshot lock(p);
        if (lock.locked) {
            pending = p->pending.signal;
            shpending = p->signal->shared_pending.signal;
            blocked = p->blocked;
            collect_sigign_sigcatch(p, &ignored, &caught);
            num_threads = p->signal->nr_threads;
            {
                rcu_read_guard rcu;
                // The count hangs off the credentials' ucounts, so it covers what is charged there
                // and not just this task's queue.
                qsize = static_cast<unsigned long>(
                    get_rlimit_value(rcu_dereference(p->objective_cred)->ucounts, UCOUNT_RLIMIT_SIGPENDING));
            }
            // Index 0 is the soft limit, the same slot that proc_pid_limits prints under "Soft
            // Limit".
            qlim = p->signal->rlimits[RLIMIT_SIGPENDING_INDEX][0];
        }
    }
    seq_put_decimal_ull(m, "Threads:\t", unsigned(num_threads));
    seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
    seq_put_decimal_ull(m, "/", qlim);
    render_sigset_t(m, "\nSigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(seq_file* m, task_struct* p)
{
    rcu_read_lock();
    const cred* c = rcu_dereference(p->objective_cred);
    // Copies the five masks by value, so the credentials need no reference after the unlock. The
    // order must match the labels below, which are paired with it by index.
    u64 sets[] = {c->cap_inheritable, c->cap_permitted, c->cap_effective, c->cap_bounding, c->cap_ambient};
    rcu_read_unlock();
    static constexpr const char* labels[] = {"CapInh:\t", "CapPrm:\t", "CapEff:\t", "CapBnd:\t", "CapAmb:\t"};
    for (size_t i = 0; i < 5; i++)
        seq_printf(m, "%s%016llx\n", labels[i], static_cast<unsigned long long>(sets[i]));
}

void task_seccomp(seq_file* m, task_struct* p)
{
    seq_put_decimal_ull(m, "NoNewPrivs:\t", (p->atomic_flags >> PFA_NO_NEW_PRIVS) & 1);
    seq_puts(m, "\nSpeculation_Store_Bypass:\t");
    // A result without a case, including an error other than -EINVAL, prints as "vulnerable".
    switch (arch_prctl_spec_ctrl_get(p, PR_SPEC_STORE_BYPASS)) {
    case -EINVAL: seq_puts(m, "unknown"); break;
    case 0: seq_puts(m, "not vulnerable"); break;
    case 3: seq_puts(m, "thread vulnerable"); break;
    case 4: seq_puts(m, "globally mitigated"); break;
    case 5: seq_puts(m, "thread mitigated"); break;
    case 9: seq_puts(m, "thread force mitigated"); break;
    default: seq_puts(m, "vulnerable"); break;
    }
    seq_puts(m, "\nSpeculationIndirectBranch:\t");
    // Here a result without a case prints as "unknown", unlike the switch above, and 2 has a text
    // of its own.
    switch (arch_prctl_spec_ctrl_get(p, PR_SPEC_INDIRECT_BRANCH)) {
    case -EINVAL: seq_puts(m, "unsupported"); break;
    case 0: seq_puts(m, "not affected"); break;
    case 2: seq_puts(m, "always enabled"); break;
    case 3: seq_puts(m, "conditional enabled"); break;
    case 4: seq_puts(m, "always disabled"); break;
    case 5: seq_puts(m, "conditional disabled"); break;
    case 9: seq_puts(m, "conditional force disabled"); break;
    default: seq_puts(m, "unknown"); break;
    }
    seq_putc(m, '\n');
}

// In bytes, whereas total_vm counts pages.
unsigned long task_vsize(mm_struct* mm) { return PAGE_SIZE * mm->total_vm; }

// Sizes in pages: total, resident, shared, text and data.
struct statm_values {
    unsigned long size, resident, shared, text, data;
};

// Returns plain numbers, so the caller may drop its reference on mm before printing. Resident is
// shared plus anonymous pages, and data includes the stack.
statm_values task_statm(mm_struct* mm)
{
    unsigned long file = get_mm_counter(mm, MM_FILEPAGES);
    unsigned long shmem = get_mm_counter(mm, MM_SHMEMPAGES);
    unsigned long shared = file + shmem;
    return {mm->total_vm, shared + get_mm_counter(mm, MM_ANONPAGES), shared,
            (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT, mm->data_vm + mm->stack_vm};
}

unsigned long long clock_ticks(u64 ns) { return nsec_to_clock_t(ns); }

// With whole set, fault counts and times cover the thread group; otherwise just this task. The
// columns are identified by position alone, so a value that is unavailable or withheld still has
// to print a number.
int do_task_stat(seq_file* m, pid_namespace* ns, pid* p, task_struct* task, bool whole)
{
    // Held until the end so that the access check and the addresses printed later concern the same
    // program. A fatal signal during the wait returns the error before anything is taken or
    // written.
    int ret = down_read_killable(&task->signal->exec_update_lock);
    if (ret)
        return ret;
    // A refusal does not fail the read; it only masks the address, register and exit-code columns.
    // The check runs on each read of stat, hence the variant without auditing.
    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_NOAUDIT_FSCREDS);
    mm_struct* mm = get_task_mm(task);
    unsigned long vsize = 0, eip = 0, esp = 0, rsslim = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
    u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
    // The -1 values are what a reader sees for a task without a terminal or without an action
    // table.
    int tty_pgrp = -1, tty_nr = 0;
    int ppid = 0, pgid = -1, sid = -1, num_threads = 0;
    sigset_t sigign{}, sigcatch{};
    // Only a task that is exiting or dumping core holds still enough for
    // its saved registers to mean anything.
    if (permitted && (task->flags & PF_DUMPCORE_OR_EXITING) && task->stack) {
        if (const auto* regs = reinterpret_cast<const pt_regs*>(task->thread.user_frame)) {
            eip = instruction_pointer(regs);
            esp = user_stack_pointer(regs);
        }
    }
    {
        sighand_snapshot lock(task);
        if (lock.locked) {
            signal_struct* sig = task->signal;
            if (tty_struct* tty = sig->tty) {
                // tty_get_pgrp hands back a reference, which must be put once the number has been
                // taken.
                pid* pgrp = tty_get_pgrp(tty);
                tty_pgrp = pid_nr_ns(pgrp, ns);
                put_pid(pgrp);
                tty_nr = int(new_encode_dev(tty_devnum(tty)));
            }
            num_threads = sig->nr_threads;
            collect_sigign_sigcatch(task, &sigign, &sigcatch);
            cmin_flt = sig->cmin_flt;
            cmaj_flt = sig->cmaj_flt;
            cutime = sig->cutime;
            cstime = sig->cstime;
            cgtime = sig->cgtime;
            rsslim = sig->rlimits[RLIMIT_RSS_INDEX][0];
            // Sums the threads, then adds the totals kept in the signal structure: two threads
            // with 30 and 12 faults and a stored 8 report 50. The walk stays inside the snapshot
            // so the thread list holds still.
            if (whole) {
                task_struct* t;
                for_each_thread(task, t) {
                    min_flt += t->min_flt;
                    maj_flt += t->maj_flt;
                    gtime += t->gtime;
                }
                min_flt += sig->min_flt;
                maj_flt += sig->maj_flt;
                gtime += sig->gtime;
                thread_group_cputime_adjusted(task, &utime, &stime);
            }
            rcu_read_guard rcu;
            sid = task_nr_ns(task, PIDTYPE_SID, ns);
            pgid = task_nr_ns(task, PIDTYPE_PGID, ns);
            ppid = ppid_of(task, ns);
        }
    }
    // One thread's figures come from the task itself, so they need no action table and are filled
    // in even when the snapshot found none.
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        task_cputime_adjusted(task, &utime, &stime);
        gtime = task->gtime;
    }
    int priority = task_prio(task);
    // Static priority 120 is nice 0, so 100 gives -20 and 139 gives 19.
    int nice = task->static_prio - 120;
    unsigned long long start_time = nsec_to_clock_t(task->start_boottime);

    seq_put_decimal_ull(m, "", unsigned(pid_nr_ns(p, ns)));
    // The name is written unescaped and may itself contain spaces or a closing parenthesis, so a
    // parser should look for the last ")" on the line.
    seq_puts(m, " (");
    proc_task_name(m, task, false);
    seq_puts(m, ") ");
    seq_putc(m, get_task_state(task)[0]);
    // Printed as signed because the process-group, session and terminal-group columns can be -1.
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", sid);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", task->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", clock_ticks(utime));
    seq_put_decimal_ull(m, " ", clock_ticks(stime));
    seq_put_decimal_ll(m, " ", (long long)clock_ticks(cutime));
    seq_put_decimal_ll(m, " ", (long long)clock_ticks(cstime));
    seq_put_decimal_ll(m, " ", priority);
    seq_put_decimal_ll(m, " ", nice);
    seq_put_decimal_ll(m, " ", num_threads);
    // A constant that holds its column, as do the other literal zeros below; dropping one would
    // shift the fields after it.
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", start_time);
    // This column is in bytes while the resident size after it is in pages.
    if (mm)
        vsize = task_vsize(mm);
    seq_put_decimal_ull(m, " ", vsize);
    seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, " ", rsslim);
    // Three cases: the real address when access is allowed, 1 when it is refused, and 0 when there
    // is no address space. The stack start below uses 0 for both of the latter.
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
    seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->stack_start : 0);
    seq_put_decimal_ull(m, " ", esp);
    seq_put_decimal_ull(m, " ", eip);
    // The mask keeps signals 1 to 31. Higher ones appear only in the full sets of the status
    // report.
    seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffff);
    // Just a flag, 1 for a nonzero state, so no kernel address is shown here.
    seq_put_decimal_ull(m, " ", READ_ONCE(task->state) != 0 ? 1 : 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", task->exit_signal);
    seq_put_decimal_ll(m, " ", 0);
    seq_put_decimal_ull(m, " ", task->rt_priority);
    seq_put_decimal_ull(m, " ", task->policy);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", clock_ticks(gtime));
    seq_put_decimal_ll(m, " ", (long long)clock_ticks(cgtime));
    // Both branches must write the same seven columns, or the exit code after them would move.
    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->data_start);
        seq_put_decimal_ull(m, " ", mm->data_end);
        seq_put_decimal_ull(m, " ", mm->brk_start);
        seq_put_decimal_ull(m, " ", mm->args_start);
        seq_put_decimal_ull(m, " ", mm->args_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted)
        seq_put_decimal_ll(m, " ", task->exit_code);
    else
        seq_puts(m, " 0");
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    up_read(&task->signal->exec_update_lock);
    return 0;
}

// The unit is null for limits that are plain numbers.
struct limit_name {
    const char* name;
    const char* unit;
};

// Indexed by resource number in step with signal->rlimits, so entries must not be reordered and
// the count must match the copy in proc_pid_limits.
constexpr limit_name lnames[16] = {
    {"Max cpu time", "seconds"},       {"Max file size", "bytes"},     {"Max data size", "bytes"},
    {"Max stack size", "bytes"},       {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
    {"Max processes", "processes"},    {"Max open files", "files"},    {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},    {"Max file locks", "locks"},    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},    {"Max nice priority", nullptr}, {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

}  // namespace

// Status asks for escaping because it is read line by line: a newline in a task's name would
// otherwise start a line that looks like a field. Stat passes false and gets the raw name.
void proc_task_name(seq_file* m, task_struct* p, bool escape)
{
    char tcomm[64];
    task_name_into(tcomm, sizeof(tcomm), p);
    if (escape)
        seq_escape_mem(m, tcomm, strlen(tcomm), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
    else
        seq_printf(m, "%.64s", tcomm);
}

int proc_pid_status(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
    seq_puts(m, "Name:\t");
    proc_task_name(m, task, true);
    seq_putc(m, '\n');
    // A task without fs state gets no Umask line at all. The format pads to four octal digits, so
    // a mask of octal 22 prints as 0022.
    if (fs_struct* fs = task->fs)
        seq_printf(m, "Umask:\t%#04o\n", unsigned(fs->umask));
    task_state(m, ns, p, task);
    // Tasks without an address space, such as kernel threads, skip this whole block, so a parser
    // must cope with the missing Vm lines.
    if (mm_struct* mm = get_task_mm(task)) {
        task_mem(m, mm);
        seq_printf(m, "CoreDumping:\t%d\n", task->signal->core_dump_state ? 1 : 0);
        seq_printf(m, "THP_enabled:\t%d\n", 0);
        seq_printf(m, "untag_mask:\t%#lx\n", 0xfffffffful);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    task_seccomp(m, task);
    // One bit for the single processor: the mask line reads 1 and the list line reads 0.
    unsigned long one_cpu = 1;
    seq_printf(m, "Cpus_allowed:\t%*pb\n", 1, &one_cpu);
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", 1, &one_cpu);
    seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->nvcsw);
    seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->nivcsw);
    seq_putc(m, '\n');
    return 0;
}

// Figures for the whole thread group.
int proc_tgid_stat(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
    return do_task_stat(m, ns, p, task, true);
}

// Figures for the one thread, in the same columns.
int proc_tid_stat(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
    return do_task_stat(m, ns, p, task, false);
}

int proc_pid_statm(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    mm_struct* mm = get_task_mm(task);
    // Without an address space the line still has its seven columns, all zero.
    if (!mm) {
        seq_puts(m, "0 0 0 0 0 0 0\n");
        return 0;
    }
    statm_values v = task_statm(mm);
    mmput(mm);
    seq_put_decimal_ull(m, "", v.size);
    seq_put_decimal_ull(m, " ", v.resident);
    seq_put_decimal_ull(m, " ", v.shared);
    seq_put_decimal_ull(m, " ", v.text);
    // This zero and the last one hold the fifth and seventh columns, so that data stays the sixth.
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", v.data);
    seq_put_decimal_ull(m, " ", 0);
    seq_putc(m, '\n');
    return 0;
}

int proc_pid_limits(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    // Sixteen pairs of soft and hard limit. The copy below takes its size from this array, so the
    // shape must match signal->rlimits.
    u32 rlim[16][2];
    {
        sighand_snapshot lock(task);
        // With the action table gone the file reads as empty, not as an error.
        if (!lock.locked)
            return 0;
        memcpy(rlim, task->signal->rlimits, sizeof(rlim));
    }
    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (int i = 0; i < 16; i++) {
        // The no-limit value is printed as a word because its number would look like a real limit.
        // Both branches pad to the same width, keeping the columns aligned.
        if (rlim[i][0] == RLIM_INFINITY_VALUE)
            seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", lnames[i].name, static_cast<unsigned long>(rlim[i][0]));
        if (rlim[i][1] == RLIM_INFINITY_VALUE)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", static_cast<unsigned long>(rlim[i][1]));
        // Limits without a unit end the line right after the hard limit's padding.
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

int proc_pid_personality(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    // A refusal only sets err and falls through, so the lock is released on both paths. Unlike
    // stat, the read then fails instead of showing a masked value.
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS))
        err = -EPERM;
    else
        seq_printf(m, "%08x\n", task->personality);
    up_read(&task->signal->exec_update_lock);
    return err;
}

namespace {

// With the task's exec update lock held for reading, so that the check and
// the snapshot see one program.
int proc_pid_syscall_locked(seq_file* m, task_struct* task)
{
    rwsem_assert_held(&task->signal->exec_update_lock);
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS))
        return -EPERM;
    syscall_snapshot info{};
    // A nonzero result means no snapshot could be taken, so info is not looked at.
    if (task_current_syscall(task, &info))
        seq_puts(m, "running\n");
    else if (info.nr < 0)
        seq_printf(m, "%d 0x%llx 0x%llx\n", info.nr, static_cast<unsigned long long>(info.sp),
                   static_cast<unsigned long long>(info.instruction_pointer));
    else
        seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", info.nr,
                   static_cast<unsigned long long>(info.args[0]), static_cast<unsigned long long>(info.args[1]),
                   static_cast<unsigned long long>(info.args[2]), static_cast<unsigned long long>(info.args[3]),
                   static_cast<unsigned long long>(info.args[4]), static_cast<unsigned long long>(info.args[5]),
                   static_cast<unsigned long long>(info.sp),
                   static_cast<unsigned long long>(info.instruction_pointer));
    return 0;
}

}  // namespace

// Takes and drops the lock around the helper, whose early returns therefore need no unlocking of
// their own.
int proc_pid_syscall(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    err = proc_pid_syscall_locked(m, task);
    up_read(&task->signal->exec_update_lock);
    return err;
}

int proc_pid_wchan(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    // Filled under the lock and printed after it is dropped; it holds a name only when named is
    // true.
    char symname[512];
    bool named = false;
    // A refusal is not an error here: it prints "0", just like a task that waits nowhere or an
    // address without a symbol.
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        unsigned long wchan = get_wchan(task);
        // The lookup runs only for a nonzero address, and the raw address itself is never printed.
        named = wchan && lookup_symbol_name(wchan, symname) == 0;
    }
    up_read(&task->signal->exec_update_lock);
    if (named)
        seq_puts(m, symname);
    else
        seq_putc(m, '0');
    return 0;
}

int proc_oom_score(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    // There is no swap on this build: the total is the RAM.
    unsigned long totalpages = totalram_pages();
    // Badness is scaled to thousandths of RAM, shifted by 1000 and cut to two thirds. With
    // 1,000,000 pages, 0 points score 666, 500,000 score 1000 and 1,000,000 score 1333. The score
    // stays 0 for LONG_MIN, and for zero total pages, which would otherwise divide by zero.
    long points = oom_badness(task, totalpages);
    unsigned long score = 0;
    // The lowest value means "never chosen". The product is taken in 64
    // bits so that a large badness cannot overflow.
    if (points != LONG_MIN && totalpages)
        score = static_cast<unsigned long>((1000 + (long long)(points) * 1000 / (long long)(totalpages)) * 2 / 3);
    seq_printf(m, "%lu\n", score);
    return 0;
}

}  // namespace orvek
