// TODO(interim): the resource-usage report the wait calls fill, until the
// resource-limit and usage system calls exist. Times are the tick-sampled
// ones (no run-time scaling), and the resident-size high-water mark of the
// address space is not added, since address spaces do not count it yet.
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/resource.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Resource usage is summed into local counters, then narrowed to the 32-bit fields of the report
// at the end. A thread request reads one task; the other kinds start from the totals of reaped
// children, the process itself, or both. The report is zeroed first, so a field that is not filled
// reads as 0.
constexpr u64 NSEC_PER_USEC = 1000;
constexpr u64 USEC_PER_SEC = 1000000;

old_timeval32 ns_to_timeval32(u64 ns)
{
    // Remainders below a microsecond are dropped: 2500999999 ns becomes 2500999 us, reported as 2
    // s and 500999 us.
    u64 us = ns / NSEC_PER_USEC;
    return {s32(us / USEC_PER_SEC), s32(us % USEC_PER_SEC)};
}

}  // namespace

void getrusage(task_struct* p, int who, rusage* r)
{
    BUG_ON(who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD && who != RUSAGE_BOTH);
    memset(r, 0, sizeof(*r));
    u64 utime = 0, stime = 0;
    unsigned long maxrss = 0;
    if (who == RUSAGE_THREAD) {
        utime = p->utime;
        stime = p->stime;
        r->ru_nvcsw = s32(p->nvcsw);
        r->ru_nivcsw = s32(p->nivcsw);
        r->ru_minflt = s32(p->min_flt);
        r->ru_majflt = s32(p->maj_flt);
        maxrss = p->signal->maxrss;
    } else {
        unsigned long irq = local_irq_save();
        signal_struct* sig = p->signal;
        // A task that has lost its signal or handler structure yields the zeroed report.
        // Interrupts must be restored on this early return too.
        if (!sig || !p->sighand) {
            local_irq_restore(irq);
            return;
        }
        unsigned long nvcsw = 0, nivcsw = 0, minflt = 0, majflt = 0, inblock = 0, oublock = 0;
        // RUSAGE_BOTH enters this block and the next one, which is why the next one adds instead
        // of assigning.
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
            utime += sig->utime;
            stime += sig->stime;
            nvcsw += sig->nvcsw;
            nivcsw += sig->nivcsw;
            minflt += sig->min_flt;
            majflt += sig->maj_flt;
            inblock += sig->inblock;
            oublock += sig->oublock;
            task_struct* t;
            // The process totals in sig are combined with the counters that each listed thread
            // still keeps for itself.
            for_each_thread(p, t) {
                utime += t->utime;
                stime += t->stime;
                nvcsw += t->nvcsw;
                nivcsw += t->nivcsw;
                minflt += t->min_flt;
                majflt += t->maj_flt;
            }
            // A peak is not additive, so the larger of the children's and the process's own value
            // is kept.
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
        }
        local_irq_restore(irq);
        r->ru_nvcsw = s32(nvcsw);
        r->ru_nivcsw = s32(nivcsw);
        r->ru_minflt = s32(minflt);
        r->ru_majflt = s32(majflt);
        r->ru_inblock = s32(inblock);
        r->ru_oublock = s32(oublock);
    }
    r->ru_utime = ns_to_timeval32(utime);
    r->ru_stime = ns_to_timeval32(stime);
    r->ru_maxrss = s32(maxrss * 4);
}

}  // namespace orvek
