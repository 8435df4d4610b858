// Timer files on the shared anonymous inode. A timer's expiry only counts
// and wakes; a periodic timer is moved forward by whole periods when its
// count is read or its setting queried, so an unread timer costs no
// interrupts.
#include <orvek/alarmtimer.h>
#include <orvek/anon_inodes.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/poll.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/syscalls.h>
#include <orvek/timekeeping.h>
#include <orvek/timerfd.h>
#include <orvek/uaccess.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// One timer file. wqh.lock guards every field but cancel_link, which
// cancel_lock guards.
struct timerfd_ctx {
    // isalarm() picks the live member from clockid, which is set once at creation, so every use of
    // the union has to branch on it first.
    union {
        hrtimer tmr;
        struct alarm alarm;
    } timer;
    ktime_t interval;     // the period; 0 for a one-shot timer
    ktime_t mono_offset;  // monotonic-to-real offset last seen; KTIME_MAX: the clock was set
    waitqueue_head wqh;
    u64 ticks;            // expirations not yet read
    int clockid;
    short expired;        // fired and not re-armed since
    short settime_flags;  // of the last successful settime
    rcu_callback rcu;
    list_head cancel_link;  // in cancel_list while might_cancel
    spinlock_t cancel_lock;
    // Changed only with this record's cancel_lock held, and kept in step with membership of
    // cancel_list.
    bool might_cancel;
};

// Cancel-on-set timers, walked by timerfd_clock_was_set() under RCU. The file-wide cancel_lock
// serialises adding and removing; it is taken inside a record's own cancel_lock, so keep that
// order.
constinit list_head cancel_list = {&cancel_list, &cancel_list};
constinit spinlock_t cancel_lock = {};

bool isalarm(const timerfd_ctx* ctx) { return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM; }

ktime_t mono_to_real_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

// Counts one expiration and wakes the readers; from interrupt context.
void timerfd_triggered(timerfd_ctx* ctx)
{
    // Both kinds of timer callback end up here. The lock must be held across the wakeup, as
    // __wake_up_locked_key() expects, and it keeps expired and ticks consistent for a reader.
    spin_irqsave_guard g(&ctx->wqh.lock);
    ctx->expired = 1;
    ctx->ticks++;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(EPOLLIN));
}

hrtimer_restart timerfd_tmrproc(hrtimer* h)
{
    timerfd_triggered(container_of(h, timerfd_ctx, timer.tmr));
    // Re-arming is left to read and gettime, which call timerfd_forward() and then
    // timerfd_restart() under wqh.lock.
    return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarmproc(struct alarm* a, ktime_t)
{
    timerfd_triggered(container_of(a, timerfd_ctx, timer.alarm));
    return ALARMTIMER_NORESTART;
}

// The caller holds ctx->cancel_lock. A record that is not on the list is left alone, so release
// can call this for any timer.
void timerfd_remove_cancel(timerfd_ctx* ctx)
{
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        spin_guard guard(&cancel_lock);
        // The RCU form leaves the forward link intact, so a clock-set walk standing on this record
        // can still go on to the next one.
        list_del_rcu(&ctx->cancel_link);
    }
}

// Reports a clock change once: seeing the KTIME_MAX mark replaces it with the current offset, so
// the next call returns false until the clock is set again. Call with wqh.lock held.
bool timerfd_canceled(timerfd_ctx* ctx)
{
    if (!ctx->might_cancel || ctx->mono_offset != KTIME_MAX)
        return false;
    ctx->mono_offset = mono_to_real_offset();
    return true;
}

void timerfd_setup_cancel(timerfd_ctx* ctx, int flags)
{
    spin_guard cancel_held(&ctx->cancel_lock);
    // Cancellation needs a real-time clock and both flags; any other setting takes the record off
    // the list, so a later relative or monotonic setting drops an earlier request.
    if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
        (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
        // A second cancel-on-set setting finds the record already linked; adding it again would
        // corrupt the list.
        if (!ctx->might_cancel) {
            ctx->might_cancel = true;
            spin_guard guard(&cancel_lock);
            list_add_rcu(&ctx->cancel_link, &cancel_list);
        }
    } else {
        timerfd_remove_cancel(ctx);
    }
}

ktime_t timerfd_get_remaining(timerfd_ctx* ctx)
{
    const ktime_t remaining =
        isalarm(ctx) ? alarm_expires_remaining(&ctx->timer.alarm) : hrtimer_get_remaining(&ctx->timer.tmr);
    // An expiry already in the past gives a negative remainder, reported as 0.
    return remaining < 0 ? 0 : remaining;
}

// Moves an expired periodic timer past now: the periods moved.
u64 timerfd_forward(timerfd_ctx* ctx)
{
    if (isalarm(ctx))
        return alarm_forward_now(&ctx->timer.alarm, ctx->interval);
    return hrtimer_forward(&ctx->timer.tmr, ctx->timer.tmr.base->get_time(), ctx->interval);
}

// Starts the timer again at the expiry it already holds, so timerfd_forward() must have moved that
// past now, or it would fire at once. The high-resolution branch passes the gap between soft and
// hard expiry on as the allowed range.
void timerfd_restart(timerfd_ctx* ctx)
{
    if (isalarm(ctx))
        alarm_restart(&ctx->timer.alarm);
    else
        hrtimer_start_range_ns(&ctx->timer.tmr, hrtimer_get_softexpires(&ctx->timer.tmr),
                               u64(hrtimer_get_expires(&ctx->timer.tmr) - hrtimer_get_softexpires(&ctx->timer.tmr)),
                               HRTIMER_MODE_ABS);
}

// Runs with wqh.lock held and the old timer cancelled, since it initialises the timer afresh.
int timerfd_setup(timerfd_ctx* ctx, int flags, const itimerspec64* ktmr)
{
    const hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    const ktime_t texp = timespec64_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    // Expirations of the previous setting that were not read are dropped here.
    ctx->ticks = 0;
    ctx->interval = timespec64_to_ktime(ktmr->it_interval);
    if (isalarm(ctx)) {
        alarm_init(&ctx->timer.alarm,
                   ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME, timerfd_alarmproc);
    } else {
        hrtimer_init(&ctx->timer.tmr, ctx->clockid, htmode);
        hrtimer_set_expires(&ctx->timer.tmr, texp);
        ctx->timer.tmr.callback = timerfd_tmrproc;
    }
    // A zero it_value disarms: the timer is initialised but not started, even if an interval was
    // given.
    if (texp != 0) {
        if (isalarm(ctx)) {
            if (flags & TFD_TIMER_ABSTIME)
                alarm_start(&ctx->timer.alarm, texp);
            else
                alarm_start_relative(&ctx->timer.alarm, texp);
        } else {
            hrtimer_start(&ctx->timer.tmr, texp, htmode);
        }
        // Catches a clock set that was marked before this point. The new timer is already running
        // when -ECANCELED is returned, and settime_flags keeps its former value.
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    ctx->settime_flags = short(flags & (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET));
    return 0;
}

void timerfd_free_rcu(rcu_callback* head) { kfree(container_of(head, timerfd_ctx, rcu)); }

int timerfd_release(inode*, file* f)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
    {
        // Unlinking comes first so that new clock-set walks no longer find the record. The cancel
        // calls below then wait for a running callback, which uses the record, before it is handed
        // over for freeing.
        spin_guard guard(&ctx->cancel_lock);
        timerfd_remove_cancel(ctx);
    }
    if (isalarm(ctx))
        alarm_cancel(&ctx->timer.alarm);
    else
        hrtimer_cancel(&ctx->timer.tmr);
    // The clock-set walk may still be looking at the record.
    call_rcu(&ctx->rcu, timerfd_free_rcu);
    return 0;
}

__poll_t timerfd_poll(file* f, poll_table* wait)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
    // Queue on wqh before looking at ticks; an expiry between the two then still wakes the poller.
    poll_wait(f, &ctx->wqh, wait);
    spin_irqsave_guard g(&ctx->wqh.lock);
    return ctx->ticks ? EPOLLIN : 0;
}

ssize_t timerfd_read(file* f, char __user* buf, size_t count, loff_t*)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
    // Rejected before the count is touched, so a short buffer loses no expirations.
    if (count < sizeof(u64))
        return -EINVAL;
    ssize_t res = 0;
    u64 ticks = 0;
    {
        spin_irq_guard guard(&ctx->wqh.lock);
        // -EAGAIN is provisional: if ticks are pending, the copy at the end replaces it. The
        // blocking wait drops wqh.lock while asleep and returns with it held.
        if (f->f_flags & O_NONBLOCK)
            res = -EAGAIN;
        else
            res = wait_event_interruptible_locked_irq(ctx->wqh, ctx->ticks);

        // A set real-time clock ends a cancel-on-set timer's count once.
        if (timerfd_canceled(ctx)) {
            ctx->ticks = 0;
            ctx->expired = 0;
            res = -ECANCELED;
        }
        if (ctx->ticks) {
            ticks = ctx->ticks;
            // Example: period 10, expiry at 100, read at 135. The callback left ticks at 1;
            // forwarding moves the expiry over 4 periods to 140, so the result is 1 + 4 - 1 = 4,
            // for 100, 110, 120 and 130.
            if (ctx->expired && ctx->interval) {
                // The expiry just counted is one of the periods moved.
                ticks += timerfd_forward(ctx) - 1;
                timerfd_restart(ctx);
            }
            ctx->expired = 0;
            // The count is taken and cleared under the lock, and copied out after it is dropped,
            // because copy_to_user() may sleep.
            ctx->ticks = 0;
        }
    }
    // The count is stored in the processor's byte order.
    if (ticks)
        res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : ssize_t(sizeof(ticks));
    // With no ticks this is still -EAGAIN, the error of an interrupted wait, or -ECANCELED.
    return res;
}

void timerfd_show(seq_file* m, file* f)
{
    auto* ctx = static_cast<timerfd_ctx*>(f->private_data);
    timespec64 value, interval;
    u64 ticks;
    short flags;
    {
        // Takes a consistent snapshot and prints it after unlocking. Nothing is forwarded, so an
        // expired periodic timer shows a zero it_value and only the ticks counted so far.
        spin_irqsave_guard g(&ctx->wqh.lock);
        value = ktime_to_timespec64(timerfd_get_remaining(ctx));
        interval = ktime_to_timespec64(ctx->interval);
        ticks = ctx->ticks;
        flags = ctx->settime_flags;
    }
    seq_printf(m,
               "clockid: %d\n"
               "ticks: %llu\n"
               "settime flags: 0%o\n"
               "it_value: (%llu, %llu)\n"
               "it_interval: (%llu, %llu)\n",
               ctx->clockid, static_cast<unsigned long long>(ticks), unsigned(flags),
               static_cast<unsigned long long>(value.tv_sec), static_cast<unsigned long long>(value.tv_nsec),
               static_cast<unsigned long long>(interval.tv_sec), static_cast<unsigned long long>(interval.tv_nsec));
}

// The address of this table also identifies timer files in timerfd_fget().
const file_operations timerfd_fops = {
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
    .llseek = noop_llseek,
    .read = timerfd_read,
};

// The timer file of fd with a lookup reference: -EBADF or -EINVAL otherwise.
int timerfd_fget(int fd, struct fd* p)
{
    struct fd f = fd < 0 ? (struct fd){0} : fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    // private_data may be read as a timerfd_ctx only after this check. On success the caller owes
    // an fdput().
    if (fd_file(f)->f_op != &timerfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    *p = f;
    return 0;
}

void timerfd_resume_work(work_struct*) { timerfd_clock_was_set(); }

DECLARE_WORK(timerfd_work, timerfd_resume_work);

bool valid_itimerspec(const itimerspec64* t)
{
    return timespec64_valid(&t->it_value) && timespec64_valid(&t->it_interval);
}

}  // namespace

void timerfd_clock_was_set()
{
    const ktime_t mono_offset = mono_to_real_offset();
    // Keeps records that are released during the walk in memory until it ends, since
    // timerfd_release() frees them through call_rcu().
    rcu_read_guard rcu;
    for (timerfd_ctx& ctx : list_entries<&timerfd_ctx::cancel_link>(&cancel_list)) {
        if (!ctx.might_cancel)
            continue;
        spin_irqsave_guard g(&ctx.wqh.lock);
        // An unchanged offset means the real-time clock did not jump for this timer, so it is left
        // alone.
        if (ctx.mono_offset != mono_offset) {
            ctx.mono_offset = KTIME_MAX;
            // The extra tick makes the wait condition in timerfd_read() and the test in
            // timerfd_poll() true; the read then discards the count and returns -ECANCELED.
            ctx.ticks++;
            __wake_up_locked_key(&ctx.wqh, TASK_NORMAL, poll_to_key(EPOLLIN));
        }
    }
}

// Only queues the work; the walk over the list runs later from the workqueue, not in the caller's
// context.
void timerfd_resume() { schedule_work(&timerfd_work); }

int do_timerfd_create(int clockid, int flags)
{
    if (unsigned(flags) & ~(TFD_CLOEXEC | TFD_NONBLOCK))
        return -EINVAL;
    if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
        clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM)
        return -EINVAL;
    if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
        return -EPERM;
    // Zeroed memory gives a disarmed start: no interval, no ticks, not expired and not on
    // cancel_list.
    auto* ctx = static_cast<timerfd_ctx*>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    spin_lock_init(&ctx->cancel_lock);
    INIT_LIST_HEAD(&ctx->cancel_link);
    ctx->clockid = clockid;
    // Initialised although unarmed, because settime, gettime and release operate on the timer even
    // if it was never set.
    if (isalarm(ctx))
        alarm_init(&ctx->timer.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
                   timerfd_alarmproc);
    else
        hrtimer_init(&ctx->timer.tmr, clockid, HRTIMER_MODE_ABS);
    ctx->mono_offset = mono_to_real_offset();
    const int ufd =
        anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (unsigned(flags) & (TFD_CLOEXEC | TFD_NONBLOCK)));
    // Without a descriptor no file owns the record, and it was never on cancel_list, so it is
    // freed directly. Otherwise timerfd_release() frees it.
    if (ufd < 0)
        kfree(ctx);
    return ufd;
}

int do_timerfd_settime(int ufd, int flags, const itimerspec64* new_, itimerspec64* old)
{
    if ((unsigned(flags) & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) || !valid_itimerspec(new_))
        return -EINVAL;
    struct fd f;
    const int err = timerfd_fget(ufd, &f);
    if (err)
        return err;
    auto* ctx = static_cast<timerfd_ctx*>(fd_file(f)->private_data);
    // Checked again here because the descriptor may be used by a task other than its creator.
    if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
        fdput(f);
        return -EPERM;
    }
    // Done before arming, so a clock set that happens in between is seen by timerfd_setup() and
    // reported.
    timerfd_setup_cancel(ctx, flags);

    // A callback running now would count into the new setting: wait for it.
    for (;;) {
        spin_lock_irq(&ctx->wqh.lock);
        // A negative result means the callback is running, and it may be spinning on wqh.lock, so
        // the loop must release the lock before retrying. On success the lock stays held until the
        // new setting is in place.
        const int r = isalarm(ctx) ? alarm_try_to_cancel(&ctx->timer.alarm) : hrtimer_try_to_cancel(&ctx->timer.tmr);
        if (r >= 0)
            break;
        // Interrupts on again let the running callback finish.
        spin_unlock_irq(&ctx->wqh.lock);
    }
    // The old setting is reported from a current expiry, like a read would
    // see it; the count stays for the reader.
    if (ctx->expired && ctx->interval)
        timerfd_forward(ctx);
    old->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
    old->it_interval = ktime_to_timespec64(ctx->interval);
    const int ret = timerfd_setup(ctx, flags, new_);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return ret;
}

int do_timerfd_gettime(int ufd, itimerspec64* t)
{
    struct fd f;
    const int err = timerfd_fget(ufd, &f);
    if (err)
        return err;
    auto* ctx = static_cast<timerfd_ctx*>(fd_file(f)->private_data);
    {
        spin_irq_guard guard(&ctx->wqh.lock);
        // Catches up as a read does, but leaves the count for the reader. With period 10, expiry
        // at 100 and a query at 135, ticks becomes 4 and it_value 5. Clearing expired keeps a
        // later read from forwarding the restarted timer.
        if (ctx->expired && ctx->interval) {
            ctx->expired = 0;
            ctx->ticks += timerfd_forward(ctx) - 1;
            timerfd_restart(ctx);
        }
        t->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
        t->it_interval = ktime_to_timespec64(ctx->interval);
    }
    fdput(f);
    return 0;
}

long sys_timerfd_create(pt_regs* regs)
{
    return do_timerfd_create(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)));
}

namespace {

// User is the caller's structure layout; get and put convert it to and from itimerspec64, so the
// native and 32-bit calls share one body.
template <typename User, int (*get)(itimerspec64*, const User __user*), int (*put)(const itimerspec64*, User __user*)>
long timerfd_settime_common(pt_regs* regs)
{
    const int fd = int(syscall_arg(regs, 0));
    const int flags = int(syscall_arg(regs, 1));
    itimerspec64 new_, old;
    if (get(&new_, user_ptr<const User>(syscall_arg(regs, 2))))
        return -EFAULT;
    const int ret = do_timerfd_settime(fd, flags, &new_, &old);
    // old is not copied out on any error, including -ECANCELED, where the new timer is
    // nevertheless armed.
    if (ret)
        return ret;
    auto* uold = user_ptr<User>(syscall_arg(regs, 3));
    // A null pointer means the old setting is not wanted. If the copy fails, the new setting stays
    // in force.
    if (uold && put(&old, uold))
        return -EFAULT;
    return 0;
}

template <typename User, int (*put)(const itimerspec64*, User __user*)>
long timerfd_gettime_common(pt_regs* regs)
{
    itimerspec64 kotmr;
    const int ret = do_timerfd_gettime(int(syscall_arg(regs, 0)), &kotmr);
    if (ret)
        return ret;
    return put(&kotmr, user_ptr<User>(syscall_arg(regs, 1))) ? -EFAULT : 0;
}

}  // namespace

long sys_timerfd_settime(pt_regs* regs)
{
    return timerfd_settime_common<user_itimerspec64, get_itimerspec64, put_itimerspec64>(regs);
}
// Differs from the call above only in the user layout and its converters.
long sys_timerfd_settime32(pt_regs* regs)
{
    return timerfd_settime_common<old_itimerspec32, get_old_itimerspec32, put_old_itimerspec32>(regs);
}
long sys_timerfd_gettime(pt_regs* regs) { return timerfd_gettime_common<user_itimerspec64, put_itimerspec64>(regs); }
long sys_timerfd_gettime32(pt_regs* regs)
{
    return timerfd_gettime_common<old_itimerspec32, put_old_itimerspec32>(regs);
}

}  // namespace orvek
