// Flexible proportions: each source's share of recent events, old events
// halved at every period boundary.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

// Fractions are against 1 << FPROP_FRAC_SHIFT.
constexpr unsigned FPROP_FRAC_SHIFT = 10;
constexpr unsigned FPROP_FRAC_BASE = 1u << FPROP_FRAC_SHIFT;

struct fprop_global {
    s64 aged_events;  // starts at 1
    unsigned int period_count;
    unsigned int seq_count;  // odd while a new period is being started
};

struct fprop_local_percpu {
    s64 aged_events;
    unsigned int period_count;  // global period up to which it is aged
};

ORVEK_C_BEGIN
int fprop_global_init(fprop_global* p, gfp_t gfp);
void fprop_global_destroy(fprop_global* p);
bool fprop_new_period(fprop_global* p, int periods);
int fprop_local_init_percpu(fprop_local_percpu* pl, gfp_t gfp);
void fprop_local_destroy_percpu(fprop_local_percpu* pl);
void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator);
// Counts nr events for pl, but never lets its share grow past
// max_frac / FPROP_FRAC_BASE.
void __fprop_add_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac, unsigned long nr);
void __fprop_add_percpu(fprop_global* p, fprop_local_percpu* pl, long nr);
ORVEK_C_END

}  // namespace orvek
