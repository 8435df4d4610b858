// Virtual time and interrupt delivery of the simulated board.
//
// The timebase advances only in idle (to the next event) and when a test
// advances it. The decrementer, timed events of device models and the
// interrupt controller's output are the interrupt sources; pending
// interrupts are taken at interrupt-enable points, when a source becomes
// pending while interrupts are enabled, and in idle, each with interrupts
// disabled for its handler as the exception entry does on the board.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstdio>
#include <cstdlib>

#include <orvek/arch/irqflags.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/processor.h>
#include <orvek/arch/time.h>
#include <orvek/clockchips.h>
#include <orvek/hardirq.h>
#include <orvek/host/platform.h>
#include <orvek/interrupt.h>
#include <orvek/irq_entry.h>
#include <orvek/irq_work.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/traps.h>

#include "host_internal.h"

namespace orvek {

// Any source pending: kept by the setters below so that an interrupt-enable
// point with nothing pending costs one test (see arch_local_irq_enable).
bool host_irq_pending;
host_irq_hooks host_irq;
pt_regs* __irq_regs;
// The simulated board has no interrupt stacks of its own: handlers run on
// the interrupted task's stack.
void* hardirq_ctx;
void* softirq_ctx;
host_irq_stats host_irq_counts;
irq_cpustat_t irq_stat;

namespace {

constexpr u64 NEVER = ~0ull;

// As on the board, where it counts from reset and the boot loader ran first,
// the time base is not 0 when the kernel first reads it.
u64 timebase = 1;
u64 dec_expiry = NEVER;    // timebase value at which the decrementer passes 1 -> 0
// Whether the decrementer was last loaded through set_dec by its user rather
// than by the clock event's own parking (shutdown, re-arm with nothing
// programmed), which only ever cycles and can wake nothing.
bool dec_loaded_directly;
bool dec_pending;          // the decrementer status bit
u64 decrementers_next_tb = NEVER;
bool external_asserted;
host_event* events;        // sorted by time
bool delivering;
bool irq_work_mark;        // urgent irq_work waits for the decrementer interrupt

// A test's probe of the interrupt-enable points (host_set_irq_enable_probe).
void (*enable_probe)();

// Every change of a source goes through these. A probe keeps every enable
// point taking the slow path, where it is called.
void set_dec_pending(bool on)
{
    dec_pending = on;
    host_irq_pending = dec_pending || external_asserted || enable_probe;
}

void set_external_asserted(bool on)
{
    external_asserted = on;
    host_irq_pending = dec_pending || external_asserted || enable_probe;
}

void run_due(u64 now)
{
    if (dec_expiry <= now) {
        dec_expiry = NEVER;
        set_dec_pending(true);
    }
    while (events && events->when <= now) {
        host_event* ev = events;
        events = ev->next;
        ev->queued = false;
        unsigned long flags = arch_local_irq_save();
        ev->fn(ev);
        // A model's event never delivers on its own; delivery follows below.
        host_irqs_on = flags != 0;
    }
}

void load_dec(u32 ticks, bool direct)
{
    dec_expiry = ticks ? timebase + ticks : NEVER;
    dec_loaded_directly = direct;
}

// The next time anything falls due; an event scheduled in the past is due now.
u64 next_event_time()
{
    u64 t = dec_expiry;
    if (events && events->when < t)
        t = events->when;
    return t < timebase ? timebase : t;
}

bool interrupt_pending() { return dec_pending || external_asserted; }

// The interrupted context as the exception entry would have saved it: kernel
// mode with interrupts enabled (the only state delivery happens in).
pt_regs interrupt_frame;

void irq_enter_count(unsigned long trap)
{
    interrupt_frame = {};
    interrupt_frame.msr = MSR_EE;
    interrupt_frame.trap = trap;
    __irq_regs = &interrupt_frame;
    irq_enter();
}

void irq_exit_count()
{
    irq_exit();
    __irq_regs = nullptr;
}

void timer_interrupt()
{
    set_dec_pending(false);
    irq_enter_count(0x900);
    if (irq_work_mark) {
        irq_work_mark = false;
        irq_work_run();
    }
    u64 now = timebase;
    if (now >= decrementers_next_tb) {
        decrementers_next_tb = NEVER;
        ++host_irq_counts.timer_event_count;
        // The handler programs the next event, if it wants one.
        if (decrementers.event_handler)
            decrementers.event_handler(&decrementers);
    } else {
        u64 left = decrementers_next_tb - now;
        load_dec(left > DECREMENTER_MAX ? DECREMENTER_MAX : u32(left), false);
        ++host_irq_counts.timer_other_count;
    }
    irq_exit_count();
}

void host_do_irq()
{
    irq_enter_count(0x500);
    ++host_irq_counts.external_count;
    unsigned virq = host_irq.get_irq ? host_irq.get_irq() : 0;
    if (!virq)
        ++host_irq_counts.spurious_count;
    else if (host_irq.handle_irq)
        host_irq.handle_irq(virq);
    else
        generic_handle_irq(virq);
    irq_exit_count();
}

}  // namespace

// Interrupts do not nest: a handler that enables interrupts (as soft-interrupt
// processing on the way out will) sees newly pending sources taken right
// after it returns, in the same loop, rather than inside it.
void host_deliver_interrupts()
{
    if (delivering)
        return;
    delivering = true;
    // The probe runs first, in the context that enabled interrupts; what it
    // makes pending is taken right after.
    if (enable_probe && host_irqs_on)
        enable_probe();
    // Without time passing, a source that is still pending after this many
    // deliveries is never going to be cleared: the test would spin forever.
    constexpr unsigned STORM = 100000;
    unsigned taken = 0;
    while (host_irqs_on && interrupt_pending()) {
        if (++taken > STORM) {
            std::fprintf(stderr,
                         "orvek: interrupt storm: the %s interrupt is still pending after %u deliveries "
                         "(does its handler clear the source?)\n",
                         dec_pending ? "decrementer" : "external", STORM);
            std::abort();
        }
        // The exception entry turns external interrupts off for the handler
        // and the return restores the interrupted state.
        host_irqs_on = false;
        if (dec_pending)
            timer_interrupt();
        else
            host_do_irq();
        host_irqs_on = true;
    }
    delivering = false;
}

void host_set_irq_enable_probe(void (*probe)())
{
    enable_probe = probe;
    set_external_asserted(external_asserted);
}

void host_irq_enable_point()
{
    if (host_irq_pending)
        host_deliver_interrupts();
}

// As on the board: the mark, and a decrementer that has already expired.
void arch_irq_work_raise()
{
    irq_work_mark = true;
    set_dec_pending(true);
    host_deliver_interrupts();
}

void do_softirq_own_stack() { __do_softirq(); }

void host_set_external_interrupt(bool asserted)
{
    set_external_asserted(asserted);
    if (asserted)
        host_deliver_interrupts();
}

u64 get_tb() { return timebase; }

void set_dec(u32 ticks) { load_dec(ticks, true); }

u32 get_dec() { return dec_expiry == NEVER ? 0 : u32(dec_expiry - timebase); }

int decrementer_set_next_event(unsigned long delta, clockevent_device*)
{
    if (!delta)
        delta = 1;
    decrementers_next_tb = timebase + delta;
    load_dec(delta > DECREMENTER_MAX ? DECREMENTER_MAX : u32(delta), false);
    return 0;
}

int decrementer_shutdown(clockevent_device*)
{
    decrementers_next_tb = NEVER;
    load_dec(DECREMENTER_MAX, false);
    return 0;
}

u64 tb_to_ns(u64 ticks)
{
    // 125 MHz: 8 ns per tick, a product. Any other whole frequency takes
    // the general form, whose 64-bit divisions are library calls on the
    // 32-bit host, and the flash models read the clock on every poll.
    if constexpr (1000000000ull % HOST_TB_FREQ == 0)
        return ticks * (1000000000ull / HOST_TB_FREQ);
    return ticks / HOST_TB_FREQ * 1000000000ull + ticks % HOST_TB_FREQ * 1000000000ull / HOST_TB_FREQ;
}

u64 sched_clock() { return tb_to_ns(timebase); }

void host_event_schedule(host_event* ev, u64 when)
{
    if (ev->queued)
        host_event_cancel(ev);
    ev->when = when;
    host_event** link = &events;
    while (*link && (*link)->when <= when)
        link = &(*link)->next;
    ev->next = *link;
    *link = ev;
    ev->queued = true;
}

void host_event_cancel(host_event* ev)
{
    for (host_event** link = &events; *link; link = &(*link)->next) {
        if (*link == ev) {
            *link = ev->next;
            break;
        }
    }
    ev->queued = false;
}

u64 host_time_advance(u64 ticks)
{
    u64 target = timebase + ticks;
    for (;;) {
        u64 next = next_event_time();
        if (next > target)
            break;
        timebase = next;
        run_due(next);
        host_deliver_interrupts();
    }
    timebase = target;
    run_due(target);
    host_deliver_interrupts();
    return timebase;
}

u64 host_time_advance_ns(u64 ns)
{
    return host_time_advance(ns / 1000000000ull * HOST_TB_FREQ + ns % 1000000000ull * HOST_TB_FREQ / 1000000000ull);
}

void __delay(unsigned long ticks) { host_time_advance(ticks); }

void udelay(unsigned long usecs) { host_time_advance(u64(usecs) * (HOST_TB_FREQ / 1000000)); }

// What each task that is not running waits in, from its saved stack: the
// switch saved edi, esi, ebx and ebp below the return address, and the
// frame-pointer chain goes on from that ebp. Printed when the simulated CPU
// can never wake again, so that the report names the task that waits and
// what for.
// The sanitizers' symbolizer, where the program has one (not the
// benchmarks' builds).
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t size) __attribute__((weak));

namespace {
void report_waiting_tasks()
{
    auto one = [](task_struct* t) {
        if (t == current || !t->thread.kernel_sp || READ_ONCE(t->state) == TASK_RUNNING)
            return;
        std::fprintf(stderr, "orvek: task %s (pid %d, state %#x) waits in:\n", t->comm, t->pid,
                     unsigned(READ_ONCE(t->state)));
        auto* sp = reinterpret_cast<unsigned long*>(t->thread.kernel_sp);
        unsigned long ebp = sp[3], pc = sp[4];
        for (int i = 0; i < 32 && pc; i++) {
            char where[512];
            if (__sanitizer_symbolize_pc)
                __sanitizer_symbolize_pc(reinterpret_cast<void*>(pc), "%F %L", where, sizeof where);
            else
                std::snprintf(where, sizeof where, "%#lx", pc);
            std::fprintf(stderr, "    %s\n", where);
            if (!ebp)
                break;
            auto* frame = reinterpret_cast<unsigned long*>(ebp);
            pc = frame[1];
            ebp = frame[0];
        }
    };
    one(&init_task);
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct* leader = container_of(pos, task_struct, tasks);
        task_struct* t;
        for_each_thread(leader, t) one(t);
    }
}
}  // namespace

void arch_cpu_idle()
{
    // Soft interrupts raised from a task before ksoftirqd exists wait for the
    // next interrupt exit; on the board that is the next tick at the latest.
    // The simulated board has no tick of its own, so idle runs them as that
    // interrupt's exit would.
    if (!interrupt_pending() && local_softirq_pending()) {
        irq_enter();
        irq_exit();
        return;
    }
    if (!interrupt_pending()) {
        u64 next = next_event_time();
        bool dec_can_wake = decrementers_next_tb != NEVER || dec_loaded_directly;
        u64 wake = dec_can_wake ? next : (events ? next : NEVER);
        if (wake == NEVER) {
            std::fprintf(stderr,
                         "orvek: the simulated CPU went idle with no interrupt pending, no decrementer "
                         "armed and no device event queued: nothing can ever wake it\n");
            report_waiting_tasks();
            std::abort();
        }
        timebase = next;
        run_due(next);
    }
    host_irqs_on = true;
    host_deliver_interrupts();
    host_irqs_on = false;
}

}  // namespace orvek
