// Dynamic queue limits. The limit grows when the hardware ran dry while data
// was waiting and shrinks when, over the hold time, more was in flight than
// needed.
#include <orvek/bug.h>
#include <orvek/dynamic_queue_limits.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>

namespace orvek {

namespace {

// a - b when positive as a signed 32-bit number, else 0.
inline unsigned int posdiff(unsigned int a, unsigned int b) { return int(a - b) > 0 ? a - b : 0; }

}  // namespace

void dql_completed(dql* d, unsigned int count)
{
    unsigned int queued = READ_ONCE(d->queued_total);
    BUG_ON(count > queued - d->completed_total);
    unsigned int completed = d->completed_total + count;
    unsigned int limit = d->limit;
    unsigned int ovlimit = posdiff(queued - d->completed_total, limit);
    unsigned int inprogress = queued - completed;
    unsigned int prev_inprogress = d->prev_queued_total - d->completed_total;
    bool all_prev_completed = int(completed - d->prev_queued_total) >= 0;

    if ((ovlimit && !inprogress) || (d->prev_over_limit && all_prev_completed)) {
        // Starved: grow by what completed beyond the previous queue and by
        // how much the queue was over its limit.
        limit += posdiff(completed, d->prev_queued_total) + d->prev_over_limit;
        d->slack_since = jiffies;
        d->min_slack = ~0u;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        unsigned int slack = posdiff(limit + d->prev_over_limit, 2 * count);
        unsigned int slack_last = d->prev_over_limit ? posdiff(d->prev_last_queued, d->prev_over_limit) : 0;
        slack = max(slack, slack_last);
        if (slack < d->min_slack)
            d->min_slack = slack;
        if (time_after(jiffies, d->slack_since + d->hold_time)) {
            limit = posdiff(limit, d->min_slack);
            d->slack_since = jiffies;
            d->min_slack = ~0u;
        }
    }

    limit = clamp(limit, d->limit_min, d->limit_max);
    if (limit != d->limit) {
        d->limit = limit;
        ovlimit = 0;
    }
    d->room_limit = limit + completed;
    d->prev_over_limit = ovlimit;
    d->prev_last_queued = d->last_queued;
    d->completed_total = completed;
    d->prev_queued_total = queued;
}

void dql_reset(dql* d)
{
    d->limit = d->limit_min;
    d->queued_total = 0;
    d->completed_total = 0;
    d->last_queued = 0;
    d->prev_queued_total = 0;
    d->prev_last_queued = 0;
    d->prev_over_limit = 0;
    d->min_slack = ~0u;
    d->slack_since = jiffies;
}

void dql_init(dql* d, unsigned int hold_time)
{
    d->limit_max = DQL_MAX_LIMIT;
    d->limit_min = 0;
    d->hold_time = hold_time;
    dql_reset(d);
}

}  // namespace orvek
