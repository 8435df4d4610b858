// Interrupt moderation: rates over a measurement and the tuning moves shared
// by the network and completion-queue variants.
#include <orvek/dim.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>

namespace orvek {

// Holds the moves of a climb over profile numbers and turns two counter snapshots into rates per
// millisecond. dim_turn clears the step count of the direction it enters, so a count of one after
// two or more steps the other way means the climb has just come back over its best point. Both
// ways of parking clear the step counts.
bool dim_on_top(dim* d)
{
    switch (d->tuning) {
    case parked_on_top:
    case parked_tired:
        return true;
    case going_right:
        return d->left_steps > 1 && d->right_steps == 1;
    default:  // going_left
        return d->right_steps > 1 && d->left_steps == 1;
    }
}

void dim_turn(dim* d)
{
    switch (d->tuning) {
    case going_right:
        d->tuning = going_left;
        d->left_steps = 0;
        break;
    case going_left:
        d->tuning = going_right;
        d->right_steps = 0;
        break;
    default:
        break;
    }
}

void dim_park_on_top(dim* d)
{
    d->right_steps = 0;
    d->left_steps = 0;
    d->tiredness = 0;
    d->tuning = parked_on_top;
}

// Leaves tiredness as it is, because net_dim_decision counts it down to find the end of this rest.
void dim_park_tired(dim* d)
{
    d->right_steps = 0;
    d->left_steps = 0;
    d->tuning = parked_tired;
}

namespace {

// Rounds up so that a low rate does not become 0: 3 packets in 2000 us give 3000 / 2000, hence 2.
inline u32 per_ms(u32 n, u32 usec) { return u32(DIV_ROUND_UP(u64(n) * 1000, u64(usec))); }

}  // namespace

bool dim_calc_stats(const dim_counters* start, const dim_counters* end, dim_rates* rates)
{
    // Less than 1000 ns gives 0, which per_ms would divide by; rates is then left unwritten.
    u32 elapsed = u32((end->time_ns - start->time_ns) / 1000);
    if (!elapsed)
        return false;
    rates->packets_per_ms = int(per_ms(end->packets - start->packets, elapsed));
    rates->bytes_per_ms = int(per_ms(end->bytes - start->bytes, elapsed));
    rates->events_per_ms = int(per_ms(DIM_NEVENTS, elapsed));
    rates->completions_per_ms = int(per_ms(end->completions - start->completions, elapsed));
    rates->completions_per_event_pct =
        rates->events_per_ms ? int(div64_u64(u64(u32(rates->completions_per_ms)) * 100, u64(rates->events_per_ms)))
                             : 0;
    return true;
}

}  // namespace orvek
