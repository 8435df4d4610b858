// Services for kinds loaded as modules: rates turned into a multiply and a
// shift for the packet path, and the pair of mini-qdisc records through
// which an ingress-style kind publishes its filter list.
#include <orvek/export.h>
#include <orvek/math64.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>

namespace orvek {

namespace {

// Chooses mult and shift so that (x * mult) >> shift is the time of x units
// at rate units per second, in nanoseconds, with mult as large as fits.
void precompute_mult(u64 rate, u32* mult, u8* shift)
{
    *mult = 1;
    *shift = 0;
    if (!rate)
        return;
    u64 factor = 1000000000ull;
    for (;;) {
        *mult = u32(div64_u64(factor, rate));
        if ((*mult & (1u << 31)) || (factor & (1ull << 63)))
            break;
        factor <<= 1;
        (*shift)++;
    }
}

}  // namespace

void psched_ratecfg_precompute(psched_ratecfg* r, const tc_ratespec* conf, u64 rate64)
{
    *r = {};
    r->overhead = conf->overhead;
    r->mpu = conf->mpu;
    r->rate_bytes_ps = max(u64(conf->rate), rate64);
    r->linklayer = conf->linklayer & 0x0F;
    precompute_mult(r->rate_bytes_ps, &r->mult, &r->shift);
}

void psched_ppscfg_precompute(psched_ppscfg* r, u64 pktrate64)
{
    r->rate_pkts_ps = pktrate64;
    precompute_mult(r->rate_pkts_ps, &r->mult, &r->shift);
}

void mini_qdisc_pair_init(mini_qdisc_pair* miniqp, Qdisc* qdisc, mini_qdisc** p_miniq)
{
    for (mini_qdisc& m : miniqp->miniq) {
        m.cpu_bstats = qdisc->cpu_bstats;
        m.cpu_qstats = qdisc->cpu_qstats;
        m.rcu_state = get_state_synchronize_rcu();
    }
    miniqp->miniq_ptr = p_miniq;
}

void mini_qdisc_pair_block_init(mini_qdisc_pair* miniqp, tcf_block* block)
{
    miniqp->miniq[0].block = block;
    miniqp->miniq[1].block = block;
}

void mini_qdisc_pair_swap(mini_qdisc_pair* miniqp, tcf_proto* tp_head)
{
    mini_qdisc* old = rcu_dereference_protected(*miniqp->miniq_ptr, true);
    if (!tp_head) {
        rcu_assign_pointer(*miniqp->miniq_ptr, static_cast<mini_qdisc*>(nullptr));
    } else {
        mini_qdisc* miniq = (!old || old == &miniqp->miniq[1]) ? &miniqp->miniq[0] : &miniqp->miniq[1];
        // A reader of the previous round may still see this record.
        if (!poll_state_synchronize_rcu(miniq->rcu_state))
            synchronize_rcu();
        miniq->filter_list = tp_head;
        rcu_assign_pointer(*miniqp->miniq_ptr, miniq);
    }
    if (old)
        old->rcu_state = start_poll_synchronize_rcu();
}

EXPORT_SYMBOL(mini_qdisc_pair_block_init);
EXPORT_SYMBOL(mini_qdisc_pair_init);
EXPORT_SYMBOL(mini_qdisc_pair_swap);
EXPORT_SYMBOL(psched_ppscfg_precompute);
EXPORT_SYMBOL(psched_ratecfg_precompute);

}  // namespace orvek
