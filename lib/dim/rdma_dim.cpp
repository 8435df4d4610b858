// Interrupt moderation for completion queues: judged on completions per
// millisecond and completions per event.
#include "dim_internal.h"

#include <orvek/timekeeping.h>

namespace orvek {

namespace {

// Steps once in the current direction; turns at either end instead.
void rdma_dim_step(dim* d)
{
    if (d->tuning == going_right) {
        if (d->profile == RDMA_DIM_PARAMS_NUM_PROFILES - 1) {
            dim_turn(d);
            return;
        }
        d->profile++;
        d->right_steps++;
    } else if (d->tuning == going_left) {
        if (d->profile == 0) {
            dim_turn(d);
            return;
        }
        d->profile--;
        d->left_steps++;
    }
}

dim_cmp rdma_dim_stats_compare(const dim_rates* now, const dim_rates* prev)
{
    // No earlier completions means no base to divide by. Unlike in the network variant,
    // completions that have just begun count as the same, not as better.
    if (!prev->completions_per_ms)
        return dim_cmp::same;
    if (significant_diff(now->completions_per_ms, prev->completions_per_ms))
        return compare_higher(now->completions_per_ms, prev->completions_per_ms);
    if (prev->completions_per_event_pct &&
        significant_diff(now->completions_per_event_pct, prev->completions_per_event_pct))
        return compare_higher(now->completions_per_event_pct, prev->completions_per_event_pct);
    return dim_cmp::same;
}

bool rdma_dim_decision(const dim_rates* rates, dim* d)
{
    u8 prev_ix = d->profile;
    // In a parked state the profile stays put and just the reference rates are renewed.
    if (d->tuning == going_right || d->tuning == going_left) {
        switch (rdma_dim_stats_compare(rates, &d->prev_rates)) {
        case dim_cmp::same:
            // The bound rises by half a completion per event with each profile. At profile 3 it is
            // 150, so 1.5 completions per event or fewer drop straight to profile 0 and not one
            // step down. The direction is kept.
            if (rates->completions_per_event_pct <= 50 * int(d->profile))
                d->profile = 0;
            break;
        case dim_cmp::worse:
            // Turns and steps back in the same decision. At profile 0 going right, the turn points
            // left, the step finds the edge and turns right again, so the profile does not change
            // and no work is queued.
            dim_turn(d);
            rdma_dim_step(d);
            break;
        case dim_cmp::better:
            rdma_dim_step(d);
            break;
        }
    }
    d->prev_rates = *rates;
    return d->profile != prev_ix;
}

}  // namespace

void rdma_dim(dim* d, u64 completions)
{
    dim_counters* curr = &d->current;
    // The totals are updated before the state is looked at, so events and completions are still
    // counted while a new profile waits to be applied.
    curr->time_ns = ktime_get();
    curr->packets = 0;
    curr->bytes = 0;
    // One call counts as one event, however many completions it brings.
    curr->events = u16(curr->events + 1);
    curr->completions += u32(completions);

    switch (d->state) {
    case apply_profile:
        return;
    case measuring: {
        // Modulo 2^16, as the counter is: a measurement that spans its
        // wrap is counted in full instead of never reaching its end.
        u16 nevents = u16(curr->events - d->start.events);
        if (nevents < DIM_NEVENTS)
            return;
        dim_rates rates;
        if (!dim_calc_stats(&d->start, curr, &rates))
            return;
        if (rdma_dim_decision(&rates, d)) {
            d->state = apply_profile;
            queue_work(system_wq, &d->work);
            return;
        }
        [[fallthrough]];
    }
    case start_measure:
        d->state = measuring;
        // Copies the running totals instead of clearing them, since the rates are made from
        // differences between two snapshots.
        d->start = *curr;
        break;
    }
}

}  // namespace orvek
