// Statistics dumps into a netlink message: one nest of typed records, with
// the owner's lock held from start to finish, and the flat compatibility
// records appended when the caller asks for them.
#include <orvek/errno.h>
#include <orvek/gen_stats.h>
#include <orvek/nlattr.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Ends a dump that failed: releases the lock and the saved application statistics. Because d->lock
// stays set, a caller that gets -1 must stop there; going on to gnet_stats_finish_copy would
// unlock a second time.
int copy_failure(stats_dump* d)
{
    if (d->lock)
        spin_unlock_bh(d->lock);
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    return -1;
}

int stats_put(stats_dump* d, int type, const void* buf, int size, int padattr)
{
    if (nla_put_64bit(d->skb, type, size, buf, padattr))
        return copy_failure(d);
    return 0;
}

// Picks one source: the per-CPU counters of CPU 0 if given, otherwise b. A running b may be
// updated meanwhile and goes through the synchronised read; one that is not running is read
// directly.
void read_basic(gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b, bool running, u64* bytes, u64* packets)
{
    if (cpu) {
        gnet_stats_basic_sync_read(per_cpu_ptr(cpu, 0), bytes, packets);
        return;
    }
    if (running) {
        gnet_stats_basic_sync_read(b, bytes, packets);
    } else {
        *bytes = b->bytes;
        *packets = b->packets;
    }
}

int ___gnet_stats_copy_basic(stats_dump* d, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b, int type, bool running)
{
    u64 bytes, packets;
    read_basic(cpu, b, running, &bytes, &packets);
    // Only the plain basic record feeds the flat structure, so a hardware dump does not overwrite
    // its totals.
    if (d->compat_tc_stats && type == TCA_STATS_BASIC) {
        d->tc_stats_rec.bytes = bytes;
        d->tc_stats_rec.packets = u32(packets);
    }
    if (!d->tail)
        return 0;
    gnet_stats_basic sb{bytes, u32(packets), 0};
    int res = stats_put(d, type, &sb, sizeof(sb), TCA_STATS_PAD);
    // The basic record holds 32 bits of the packet count. With 4294967301 packets it carries 5,
    // the comparison fails, and the full count follows as TCA_STATS_PKT64.
    if (res < 0 || sb.packets == packets)
        return res;
    return stats_put(d, TCA_STATS_PKT64, &packets, sizeof(packets), TCA_STATS_PAD);
}

}  // namespace

// Opens a dump and, on success, returns with the lock held until gnet_stats_finish_copy or a
// failing copy releases it. The code between must therefore not sleep. A zero type opens no nest;
// the copy functions then only collect values for the flat records.
int gnet_stats_start_copy_compat(sk_buff* skb, int type, int tc_stats_type, int xstats_type, spinlock_t* lock,
                                 stats_dump* d, int padattr)
{
    *d = {};
    // Remembers where the nest header will land, so that its length can be filled in at the end.
    if (type)
        d->tail = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    d->padattr = padattr;
    if (lock) {
        d->lock = lock;
        spin_lock_bh(lock);
    }
    if (d->tail) {
        int ret = stats_put(d, type, nullptr, 0, padattr);
        // A pad attribute put first for alignment is not part of the nest.
        if (ret == 0 && d->tail->nla_type == padattr)
            d->tail = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(d->tail) + NLA_ALIGN(d->tail->nla_len));
        return ret;
    }
    return 0;
}

int gnet_stats_start_copy(sk_buff* skb, int type, spinlock_t* lock, stats_dump* d, int padattr)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}

int gnet_stats_copy_basic(stats_dump* d, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b, bool running)
{
    return ___gnet_stats_copy_basic(d, cpu, b, TCA_STATS_BASIC, running);
}

int gnet_stats_copy_basic_hw(stats_dump* d, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b, bool running)
{
    return ___gnet_stats_copy_basic(d, cpu, b, TCA_STATS_BASIC_HW, running);
}

int gnet_stats_copy_rate_est(stats_dump* d, rate_estimator** rate_est)
{
    gnet_stats_rate_est64 sample;
    if (!gen_estimator_read(rate_est, &sample))
        return 0;
    // The older record has a 32-bit byte rate, which is capped rather than wrapped. A rate of
    // 5000000000 is sent as 4294967295, and because that differs from the sample the 64-bit record
    // follows.
    gnet_stats_rate_est est{u32(min(sample.bps, u64(0xFFFFFFFFu))), u32(sample.pps)};
    if (d->compat_tc_stats) {
        d->tc_stats_rec.bps = est.bps;
        d->tc_stats_rec.pps = est.pps;
    }
    if (!d->tail)
        return 0;
    int res = stats_put(d, TCA_STATS_RATE_EST, &est, sizeof(est), TCA_STATS_PAD);
    if (res < 0 || est.bps == sample.bps)
        return res;
    return stats_put(d, TCA_STATS_RATE_EST64, &sample, sizeof(sample), TCA_STATS_PAD);
}

void gnet_stats_add_queue(gnet_stats_queue* qstats, const gnet_stats_queue* cpu, const gnet_stats_queue* q)
{
    const gnet_stats_queue* src = cpu ? per_cpu_ptr(cpu, 0) : q;
    qstats->qlen += src->qlen;
    qstats->backlog += src->backlog;
    qstats->drops += src->drops;
    qstats->requeues += src->requeues;
    qstats->overlimits += src->overlimits;
}

void gnet_stats_add_basic(gnet_stats_basic_sync* bstats, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b,
                          bool running)
{
    u64 bytes, packets;
    read_basic(cpu, b, running, &bytes, &packets);
    _bstats_update(bstats, bytes, packets);
}

int gnet_stats_copy_queue(stats_dump* d, gnet_stats_queue* cpu_q, gnet_stats_queue* q, u32 qlen)
{
    gnet_stats_queue qstats{};
    gnet_stats_add_queue(&qstats, cpu_q, q);
    // The caller's queue length replaces the one just summed from the counters.
    qstats.qlen = qlen;
    if (d->compat_tc_stats) {
        d->tc_stats_rec.drops = qstats.drops;
        d->tc_stats_rec.qlen = qstats.qlen;
        d->tc_stats_rec.backlog = qstats.backlog;
        d->tc_stats_rec.overlimits = qstats.overlimits;
    }
    if (d->tail)
        return stats_put(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats), TCA_STATS_PAD);
    return 0;
}

int gnet_stats_copy_app(stats_dump* d, void* st, int len)
{
    if (d->compat_xstats) {
        // The flat record is written only at the end of the dump, so the data is copied now. The
        // allocation must be atomic because the dump may hold a spinlock.
        d->xstats = kmemdup(st, size_t(len), GFP_ATOMIC);
        if (!d->xstats)
            return copy_failure(d);
        d->xstats_len = len;
    }
    if (d->tail)
        return stats_put(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
    return 0;
}

int gnet_stats_finish_copy(stats_dump* d)
{
    // Closes the nest by setting its length to what has been written since its header. This has to
    // precede the flat records below, which would otherwise be counted as part of the nest.
    if (d->tail)
        d->tail->nla_len = u16(skb_tail_pointer(d->skb) - reinterpret_cast<u8*>(d->tail));
    if (d->compat_tc_stats &&
        stats_put(d, d->compat_tc_stats, &d->tc_stats_rec, sizeof(d->tc_stats_rec), d->padattr) < 0)
        return -1;
    if (d->compat_xstats && d->xstats &&
        stats_put(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr) < 0)
        return -1;
    if (d->lock)
        spin_unlock_bh(d->lock);
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    return 0;
}

}  // namespace orvek
