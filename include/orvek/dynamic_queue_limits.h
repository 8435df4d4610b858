// Dynamic queue limits: how many bytes a transmit queue may have in flight,
// adapted to what the hardware completes.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned DQL_MAX_LIMIT = 0x70000000u;

struct dql {
    unsigned int queued_total;  // bytes ever queued
    unsigned int room_limit;    // limit + completed_total
    unsigned int last_queued;   // bytes of the latest queuing
    unsigned int limit;
    unsigned int completed_total;
    unsigned int prev_over_limit;
    unsigned int prev_queued_total;
    unsigned int prev_last_queued;
    unsigned int min_slack;  // 0xffffffff: none since slack_since
    unsigned long slack_since;
    unsigned int limit_max;
    unsigned int limit_min;
    unsigned int hold_time;  // jiffies slack must last before the limit drops
};

// The queueing side: count count bytes handed to the hardware.
inline void dql_queued(dql* d, unsigned int count)
{
    d->last_queued = count;
    d->queued_total += count;
}
// Bytes that may still be queued (negative when over the limit).
inline int dql_avail(const dql* d) { return int(d->room_limit - d->queued_total); }

ORVEK_C_BEGIN
void dql_init(dql* d, unsigned int hold_time);
void dql_reset(dql* d);
void dql_completed(dql* d, unsigned int count);
ORVEK_C_END

}  // namespace orvek
