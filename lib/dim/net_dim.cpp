// Interrupt moderation for network queues: judged on bytes, packets and
// interrupts per millisecond.
#include "dim_internal.h"

#include <orvek/timekeeping.h>

namespace orvek {

namespace {

// Moves a network queue through a table of interrupt settings, going on while the rates improve
// and turning back when they do not. net_dim waits for enough events, lets net_dim_decision
// compare the new rates with those kept in prev_rates, and queues d->work when the profile number
// changed. While the state is apply_profile further calls return at once, and net_dim does not
// leave that state by itself.
constexpr dim_moderation row(u16 usec, u16 pkts) { return {usec, pkts, 0, 0}; }

constexpr dim_moderation rx_profile[2][NET_DIM_PARAMS_NUM_PROFILES] = {
    {row(1, 256), row(8, 256), row(64, 256), row(128, 256), row(256, 256)},
    {row(2, 256), row(8, 128), row(16, 64), row(32, 64), row(64, 64)},
};
constexpr dim_moderation tx_profile[2][NET_DIM_PARAMS_NUM_PROFILES] = {
    {row(1, 128), row(8, 128), row(32, 128), row(64, 128), row(128, 128)},
    {row(5, 128), row(8, 64), row(16, 32), row(32, 32), row(64, 32)},
};

dim_moderation pick(const dim_moderation (&table)[2][NET_DIM_PARAMS_NUM_PROFILES], u8 mode, int ix)
{
    // Bit 0 of mode picks the row, while the full mode is stored in the result. ix is not checked,
    // so it must be below NET_DIM_PARAMS_NUM_PROFILES.
    dim_moderation m = table[mode & 1][ix];
    m.period_mode = mode;
    return m;
}

enum class step_result { stepped, too_tired, on_edge };

step_result net_dim_step(dim* d)
{
    // Each step taken adds one, so a climb that goes on for twice the table length without parking
    // on top ends here, before the profile moves.
    if (d->tiredness == NET_DIM_PARAMS_NUM_PROFILES * 2)
        return step_result::too_tired;
    switch (d->tuning) {
    case going_right:
        if (d->profile == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return step_result::on_edge;
        d->profile++;
        d->right_steps++;
        break;
    case going_left:
        if (d->profile == 0)
            return step_result::on_edge;
        d->profile--;
        d->left_steps++;
        break;
    default:
        break;
    }
    d->tiredness++;
    return step_result::stepped;
}

void net_dim_exit_parking(dim* d)
{
    // Profile 0 can only go right; any other starts to the left. The step therefore meets no edge,
    // and as both ways of leaving a park come with tiredness 0, its result can be dropped.
    d->tuning = d->profile ? going_left : going_right;
    net_dim_step(d);
}

// Bytes decide first, then packets, then interrupts, where fewer is better. A later rate counts
// only if the earlier ones show no significant change: going from 1000 to 1109 bytes per ms gives
// 10 after truncation, which is not above 10.
dim_cmp net_dim_stats_compare(const dim_rates* now, const dim_rates* prev)
{
    // significant_diff divides by the earlier rate, so a zero has to be handled before it.
    if (!prev->bytes_per_ms)
        return now->bytes_per_ms ? dim_cmp::better : dim_cmp::same;
    if (significant_diff(now->bytes_per_ms, prev->bytes_per_ms))
        return compare_higher(now->bytes_per_ms, prev->bytes_per_ms);
    if (!prev->packets_per_ms)
        return now->packets_per_ms ? dim_cmp::better : dim_cmp::same;
    if (significant_diff(now->packets_per_ms, prev->packets_per_ms))
        return compare_higher(now->packets_per_ms, prev->packets_per_ms);
    if (!prev->events_per_ms)
        return dim_cmp::same;
    if (significant_diff(now->events_per_ms, prev->events_per_ms))
        return now->events_per_ms < prev->events_per_ms ? dim_cmp::better : dim_cmp::worse;
    return dim_cmp::same;
}

// True when the profile changed.
bool net_dim_decision(const dim_rates* rates, dim* d)
{
    u8 prev_state = d->tuning;
    u8 prev_ix = d->profile;
    switch (d->tuning) {
    case parked_on_top:
        if (net_dim_stats_compare(rates, &d->prev_rates) != dim_cmp::same)
            net_dim_exit_parking(d);
        break;
    case parked_tired:
        // Counts one finished measurement, so the rest lasts as many measurements as steps were
        // taken before it.
        if (!--d->tiredness)
            net_dim_exit_parking(d);
        break;
    case going_right:
    case going_left:
        // An unchanged result turns the climb too, not just a worse one.
        if (net_dim_stats_compare(rates, &d->prev_rates) != dim_cmp::better)
            dim_turn(d);
        // Tested after a possible turn and before the next step. After three steps right, a worse
        // result turns left and takes one step; if that is better, left_steps is 1 and right_steps
        // 3, so the climb parks there.
        if (dim_on_top(d)) {
            dim_park_on_top(d);
            break;
        }
        switch (net_dim_step(d)) {
        case step_result::on_edge:
            dim_park_on_top(d);
            break;
        case step_result::too_tired:
            dim_park_tired(d);
            break;
        case step_result::stepped:
            break;
        }
        break;
    }
    // While parked on top, the rates from the moment of parking stay the reference. Replacing them
    // each time would let a slow drift pass as a row of small changes.
    if (prev_state != parked_on_top || d->tuning != parked_on_top)
        d->prev_rates = *rates;
    return d->profile != prev_ix;
}

}  // namespace

dim_moderation net_dim_get_rx_moderation(u8 mode, int ix) { return pick(rx_profile, mode, ix); }
dim_moderation net_dim_get_def_rx_moderation(u8 mode) { return pick(rx_profile, mode, NET_DIM_DEF_PROFILE); }
dim_moderation net_dim_get_tx_moderation(u8 mode, int ix) { return pick(tx_profile, mode, ix); }
dim_moderation net_dim_get_def_tx_moderation(u8 mode) { return pick(tx_profile, mode, NET_DIM_DEF_PROFILE); }

void net_dim(dim* d, dim_counters counters)
{
    switch (d->state) {
    case apply_profile:
        return;
    case measuring: {
        // The cast keeps the difference right across a wrap of the event count: from 65530 to 58
        // is 64.
        u16 nevents = u16(counters.events - d->start.events);
        if (nevents < DIM_NEVENTS)
            return;
        dim_rates rates;
        // With no measurable time passed, start stays in place and the measurement simply goes on.
        if (!dim_calc_stats(&d->start, &counters, &rates))
            return;
        if (net_dim_decision(&rates, d)) {
            d->state = apply_profile;
            queue_work(system_wq, &d->work);
            return;
        }
        [[fallthrough]];
    }
    case start_measure:
        d->start = {ktime_get(), counters.packets, counters.bytes, counters.events, 0};
        d->state = measuring;
        break;
    }
}

}  // namespace orvek
