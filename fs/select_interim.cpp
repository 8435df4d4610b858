// TODO(interim): the poll-core helpers that epoll and the file types use,
// until select and poll bring their own file.
#include <orvek/fs.h>
#include <orvek/ktime.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/timekeeping.h>

namespace orvek {

__poll_t vfs_poll(file* f, poll_table* pt)
{
    if (unlikely(!f->f_op->poll))
        return DEFAULT_POLLMASK;
    return f->f_op->poll(f, pt);
}

int poll_select_set_timeout(timespec64* end, time64_t sec, long nsec)
{
    timespec64 ts = {.tv_sec = sec, .tv_nsec = nsec};
    if (!timespec64_valid(&ts))
        return -EINVAL;
    if (!sec && !nsec) {
        end->tv_sec = 0;
        end->tv_nsec = 0;
    } else {
        timespec64 now;
        ktime_get_ts64(&now);
        *end = timespec64_add_safe(now, ts);
    }
    return 0;
}

namespace {

// A fraction of the time left: 0.1 %, or 0.5 % for a task of positive nice,
// at most 100 ms.
constexpr u64 max_slack = 100 * u64(NSEC_PER_MSEC);

u64 __estimate_accuracy(timespec64* tv)
{
    int divfactor = 1000;
    if (tv->tv_sec < 0)
        return 0;
    if (task_nice(current) > 0)
        divfactor = divfactor / 5;
    if (tv->tv_sec > divfactor / 10)
        return max_slack;
    u64 slack = u64(tv->tv_nsec) / u64(divfactor);
    slack += u64(tv->tv_sec) * (u64(NSEC_PER_SEC) / u64(divfactor));
    return slack > max_slack ? max_slack : slack;
}

}  // namespace

u64 select_estimate_accuracy(timespec64* tv)
{
    const u64 own = current->timer_slack_ns;
    if (!own)
        return 0;
    timespec64 now;
    ktime_get_ts64(&now);
    timespec64 left = {.tv_sec = tv->tv_sec - now.tv_sec, .tv_nsec = tv->tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += NSEC_PER_SEC;
    }
    if (left.tv_sec < 0)
        return own;
    const u64 ret = __estimate_accuracy(&left);
    return ret < own ? own : ret;
}

}  // namespace orvek
