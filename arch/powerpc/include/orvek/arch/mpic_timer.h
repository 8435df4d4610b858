// The MPIC's global timers offered to drivers: one-shot or periodic
// interrupt sources with second granularity, a too-long period served by two
// chained timers of a Freescale group.
#pragma once

#include <orvek/compiler.h>
#include <orvek/interrupt.h>
#include <orvek/list.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct syscore_ops;

// One row of the cascade table: the group control bits that chain the pair,
// the pair's idle bits, and the controlling (upper) timer.
struct cascade_priv {
    u32 tcr_value;
    unsigned int cascade_map;
    unsigned int timer_num;
};

struct mpic_timer_handle {
    void* dev;                    // the driver's cookie
    const cascade_priv* cascade;  // the pair in use, or null for one timer
    unsigned int num;             // 0..3 in the group
    unsigned int irq;
};

struct mpic_timer_group {
    void __iomem* regs;
    mpic_timer_handle timers[4];
    list_head node;
    u32 timer_freq;  // ticks per second after the clock ratio
    u32 idle;        // free timers: bit i stands for timer 3 - i
    u32 flags;       // bit 0: a Freescale global-timer group
    void __iomem* control_reg;
};

constexpr u32 MPIC_TIMER_GROUP_FSL = 0x1;

ORVEK_C_BEGIN
// A loaded, stopped timer for `time` seconds with fn installed on its
// interrupt, or null.
mpic_timer_handle* mpic_request_timer(irq_handler_t fn, void* dev, time64_t time);
void mpic_start_timer(mpic_timer_handle* handle);
void mpic_stop_timer(mpic_timer_handle* handle);
// Whole seconds left.
void mpic_get_remain_time(mpic_timer_handle* handle, time64_t* time);
void mpic_free_timer(mpic_timer_handle* handle);
// Sets up every timer group of the tree: 0, or -ENODEV when none was set up.
int mpic_timer_init();
// The system-core resume hook, registered by mpic_timer_init.
void mpic_timer_resume();
extern list_head mpic_timer_groups;
extern syscore_ops mpic_timer_syscore_ops;
ORVEK_C_END

}  // namespace orvek
