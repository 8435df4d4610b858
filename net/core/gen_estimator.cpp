// The rate estimator: a timer samples an owner's byte and packet counters
// every 250 ms << intvl_log and keeps exponentially weighted averages of
// both rates, scaled by 256.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/gen_stats.h>
#include <orvek/jiffies.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Fills both outputs from one snapshot, taken under the owner's lock when there is one. It uses
// plain spin_lock, so a caller outside the timer must have bottom halves disabled first.
void est_fetch_counters(rate_estimator* e, u64* bytes, u64* packets)
{
    gnet_stats_basic_sync b{};
    if (e->stats_lock)
        spin_lock(e->stats_lock);
    gnet_stats_add_basic(&b, e->cpu_bstats, e->bstats, e->running);
    if (e->stats_lock)
        spin_unlock(e->stats_lock);
    *bytes = b.bytes;
    *packets = b.packets;
}

void est_timer(timer* t)
{
    rate_estimator* est = container_of(t, rate_estimator, timer);
    u64 bytes, packets;
    est_fetch_counters(est, &bytes, &packets);
    // The left shift turns a count per period into a rate per second times 256: 1000 bytes in 250
    // ms (intvl_log 0) give 1000 << 10 = 1024000, which is 4000 * 256. With ewma_log 1 the average
    // then moves by half of the difference. A falling rate makes brate wrap below zero, and the
    // unsigned addition to avbps wraps it back.
    u64 brate = ((bytes - est->last_bytes) << (10 - est->intvl_log)) >> est->ewma_log;
    brate -= est->avbps >> est->ewma_log;
    u64 rate = ((packets - est->last_packets) << (10 - est->intvl_log)) >> est->ewma_log;
    rate -= est->avpps >> est->ewma_log;
    // An odd seq marks the averages as being changed. gen_estimator_read retries until it sees the
    // same even value on both sides of its copy.
    WRITE_ONCE(est->seq, est->seq + 1);
    barrier();
    est->avbps += brate;
    est->avpps += rate;
    barrier();
    WRITE_ONCE(est->seq, est->seq + 1);
    est->last_bytes = bytes;
    est->last_packets = packets;
    // Stepping from the previous deadline rather than from jiffies keeps small timer delays from
    // adding up.
    est->next_jiffies += (HZ / 4) << est->intvl_log;
    if (unlikely(time_after_eq(jiffies, est->next_jiffies))) {
        // The timer ran late: resynchronise instead of catching up.
        est->next_jiffies = jiffies + 1;
    }
    mod_timer(&est->timer, est->next_jiffies);
}

void est_free_rcu(rcu_head* head) { kfree(container_of(head, rate_estimator, rcu)); }

}  // namespace

int gen_new_estimator(gnet_stats_basic_sync* bstats, gnet_stats_basic_sync* cpu_bstats, rate_estimator** rate_est,
                      spinlock_t* lock, bool running, nlattr* opt)
{
    if (nla_len(opt) < int(sizeof(gnet_estimator)))
        return -EINVAL;
    const auto* parm = static_cast<const gnet_estimator*>(nla_data(opt));
    // Intervals of -2 to 3 become intvl_log 0 to 5, so periods run from 250 ms to 8 s and the
    // shift by 10 - intvl_log stays positive.
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    if (parm->ewma_log == 0 || parm->ewma_log >= 31)
        return -EINVAL;
    auto* est = static_cast<rate_estimator*>(kzalloc(sizeof(rate_estimator), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    est->intvl_log = u8(parm->interval + 2);
    est->bstats = bstats;
    est->stats_lock = lock;
    est->running = running;
    est->ewma_log = parm->ewma_log;
    est->cpu_bstats = cpu_bstats;
    if (lock)
        local_bh_disable();
    // Starting from the current counters keeps earlier traffic out of the first sample.
    est_fetch_counters(est, &est->last_bytes, &est->last_packets);
    if (lock)
        local_bh_enable();
    if (lock)
        spin_lock_bh(lock);
    rate_estimator* old = *rate_est;
    if (old) {
        timer_delete_sync(&old->timer);
        // A replacement continues from the old averages instead of climbing again from zero.
        est->avbps = old->avbps;
        est->avpps = old->avpps;
    }
    est->next_jiffies = jiffies + ((HZ / 4) << est->intvl_log);
    init_timer_key(&est->timer, est_timer, 0, nullptr, nullptr);
    mod_timer(&est->timer, est->next_jiffies);
    rcu_assign_pointer(*rate_est, est);
    if (lock)
        spin_unlock_bh(lock);
    if (old)
        call_rcu(&old->rcu, est_free_rcu);
    return 0;
}

int gen_replace_estimator(gnet_stats_basic_sync* bstats, gnet_stats_basic_sync* cpu_bstats,
                          rate_estimator** rate_est, spinlock_t* lock, bool running, nlattr* opt)
{
    return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt);
}

void gen_kill_estimator(rate_estimator** rate_est)
{
    unsigned long flags = local_irq_save();
    rate_estimator* est = *rate_est;
    WRITE_ONCE(*rate_est, nullptr);
    local_irq_restore(flags);
    if (est) {
        // est_timer rearms itself, so the timer is shut down for good before the memory is handed
        // to RCU.
        timer_shutdown_sync(&est->timer);
        call_rcu(&est->rcu, est_free_rcu);
    }
}

bool gen_estimator_active(rate_estimator** rate_est) { return READ_ONCE(*rate_est) != nullptr; }

bool gen_estimator_read(rate_estimator** rate_est, gnet_stats_rate_est64* sample)
{
    rcu_read_guard rcu;
    rate_estimator* est = rcu_dereference(*rate_est);
    if (!est)
        return false;
    u32 seq;
    do {
        seq = READ_ONCE(est->seq);
        barrier();
        sample->bps = est->avbps >> 8;
        sample->pps = est->avpps >> 8;
        barrier();
    } while ((seq & 1) || seq != READ_ONCE(est->seq));
    return true;
}

}  // namespace orvek
