// Rate tables (transmission times from user space, shared when equal),
// size tables (the length a packet is scheduled with), and the qdisc
// watchdog that gets a holding kind's root run again at a chosen time.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Newest first; changed and searched under RTNL.
qdisc_rate_table* qdisc_rtab_list;
// Oldest first.
LIST_HEAD(qdisc_stab_list);

// ATM cells are 48 bytes of payload: a table made for ATM gives the cells
// covering [low, high) one and the same time.
u8 detect_linklayer(const tc_ratespec* r, const u32* rtab)
{
    // Rates above 12500000 bytes per second, or a table whose first time is zero, are taken as
    // Ethernet without looking further.
    if (r->rate > 12500000 || rtab[0] == 0)
        return TC_LINKLAYER_ETHERNET;
    // Rounds mpu up to whole 48-byte cells. With mpu 64, low is 96 and high 144; with cell_log 3
    // the entries compared are 12 and 17, the first and last that lie in that one cell.
    unsigned low = ((r->mpu + 47u) / 48u) * 48u;
    unsigned high = low + 48;
    unsigned cell_low = low >> r->cell_log;
    // Signed, because a large cell_log makes high >> cell_log zero and the result -1, which the
    // test below then rejects.
    int cell_high = int(high >> r->cell_log) - 1;
    // The two entries must differ, since an entry equals itself and would make a coarse table look
    // like ATM: with mpu 64 and cell_log 6 both indexes are 1. The limit of 255 bounds the index
    // into the table.
    if (cell_high > int(cell_low) && cell_high <= 255 && rtab[cell_low] == rtab[cell_high])
        return TC_LINKLAYER_ATM;
    return TC_LINKLAYER_ETHERNET;
}

}  // namespace

// Returns a table with one reference for the caller, to be given back through qdisc_put_rtab, or
// null with a message in extack. Requests with the same rate record and the same times share one
// table.
qdisc_rate_table* qdisc_get_rtab(tc_ratespec* r, nlattr* tab, netlink_ext_ack* extack)
{
    // The attribute must have exactly the table's length, because the comparison and the copy
    // below read TC_RTAB_SIZE bytes from it unchecked. The bounds on cell_log keep the shifts in
    // detect_linklayer below the width of a 32-bit value.
    if (!tab || r->rate == 0 || r->cell_log == 0 || r->cell_log >= 32 || tab->nla_len != NLA_HDRLEN + TC_RTAB_SIZE) {
        nl_set_err_msg(extack, "Invalid rate table parameters for searching");
        return nullptr;
    }
    // Allocated ahead of the search but tested only after it: when an equal table exists, a failed
    // allocation does no harm, and an unneeded one is freed.
    auto* rtab = static_cast<qdisc_rate_table*>(kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL));
    for (qdisc_rate_table* t = qdisc_rtab_list; t; t = t->next) {
        if (!memcmp(&t->rate, r, sizeof(*r)) && !memcmp(t->data, nla_data(tab), TC_RTAB_SIZE)) {
            t->refcnt++;
            kfree(rtab);
            return t;
        }
    }
    if (!rtab) {
        nl_set_err_msg(extack, "Failed to allocate new qdisc rate table");
        return nullptr;
    }
    // The record is stored before the link layer is filled in below, so it keeps the caller's own
    // bytes and a later identical request still matches it.
    rtab->rate = *r;
    rtab->refcnt = 1;
    memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
    if (r->linklayer == TC_LINKLAYER_UNAWARE)
        r->linklayer = detect_linklayer(r, rtab->data);
    rtab->next = qdisc_rtab_list;
    qdisc_rtab_list = rtab;
    return rtab;
}

// Drops one reference and accepts null. The last one unlinks the table and frees it at once, with
// no grace period.
void qdisc_put_rtab(qdisc_rate_table* tab)
{
    if (!tab || --tab->refcnt)
        return;
    // Walks the links rather than the nodes, so removing the head needs no special case.
    for (qdisc_rate_table** rp = &qdisc_rtab_list; *rp; rp = &(*rp)->next) {
        if (*rp == tab) {
            *rp = tab->next;
            kfree(tab);
            return;
        }
    }
}

namespace {

struct stab_policy_table {
    nla_policy p[TCA_STAB_MAX + 1];
};

constexpr stab_policy_table make_stab_policy()
{
    // Entries not set here stay zero. For the base attribute len is the size that qdisc_get_stab
    // later copies out.
    stab_policy_table t{};
    t.p[TCA_STAB_BASE].kind = nla_kind_unspec;
    t.p[TCA_STAB_BASE].len = sizeof(tc_sizespec);
    t.p[TCA_STAB_DATA].kind = nla_kind_binary;
    return t;
}

constexpr stab_policy_table stab_policy = make_stab_policy();

void stab_free_rcu(rcu_head* head) { kfree(container_of(head, qdisc_size_table, rcu)); }

}  // namespace

// Returns a referenced size table, shared when options and data are equal, or an error pointer; it
// does not return null, so callers test with IS_ERR.
qdisc_size_table* qdisc_get_stab(nlattr* opt, netlink_ext_ack* extack)
{
    nlattr* tb[TCA_STAB_MAX + 1];
    int err = __nla_parse(tb, TCA_STAB_MAX, static_cast<nlattr*>(nla_data(opt)), nla_len(opt), stab_policy.p,
                          nla_validate_liberal, extack);
    if (err < 0)
        return static_cast<qdisc_size_table*>(ERR_PTR(err));
    if (!tb[TCA_STAB_BASE]) {
        nl_set_err_msg(extack, "Size table base attribute is missing");
        return static_cast<qdisc_size_table*>(ERR_PTR(-EINVAL));
    }
    tc_sizespec s;
    memcpy(&s, nla_data(tb[TCA_STAB_BASE]), sizeof(s));
    const u16* tab = nullptr;
    if (s.tsize > 0) {
        if (!tb[TCA_STAB_DATA]) {
            nl_set_err_msg(extack, "Size table data attribute is missing");
            return static_cast<qdisc_size_table*>(ERR_PTR(-EINVAL));
        }
        tab = static_cast<const u16*>(nla_data(tb[TCA_STAB_DATA]));
        // The length is halved to count 16-bit entries, so an odd trailing byte is ignored: 9
        // bytes count as 4 entries.
        if (u32(nla_len(tb[TCA_STAB_DATA]) / 2) != s.tsize) {
            nl_set_err_msg(extack, "Invalid size of size table");
            return static_cast<qdisc_size_table*>(ERR_PTR(-EINVAL));
        }
    }
    qdisc_size_table* stab;
    list_for_each_entry(stab, &qdisc_stab_list, list) {
        // Equal options imply equal tsize, so the data comparison that follows stays within both
        // tables.
        if (memcmp(&stab->szopts, &s, sizeof(s)))
            continue;
        if (s.tsize > 0 && memcmp(stab->data, tab, size_t(s.tsize) * sizeof(u16)))
            continue;
        stab->refcnt++;
        return stab;
    }
    // Tested only for a new table, as one found in the list passed this when it was added. The
    // limit keeps the shifts in __qdisc_calculate_pkt_len in range.
    if (s.size_log > 30 || s.cell_log > 30) {
        nl_set_err_msg(extack, "Invalid logarithmic size of size table");
        return static_cast<qdisc_size_table*>(ERR_PTR(-EINVAL));
    }
    // A table too large for the address space saturates the size, which
    // the allocator refuses.
    size_t bytes = sizeof(qdisc_size_table);
    if (s.tsize > (SIZE_MAX - bytes) / sizeof(u16))
        bytes = SIZE_MAX;
    else
        bytes += size_t(s.tsize) * sizeof(u16);
    stab = static_cast<qdisc_size_table*>(kmalloc(bytes, GFP_KERNEL));
    if (!stab)
        return static_cast<qdisc_size_table*>(ERR_PTR(-ENOMEM));
    stab->refcnt = 1;
    stab->szopts = s;
    if (s.tsize > 0)
        memcpy(stab->data, tab, size_t(s.tsize) * sizeof(u16));
    list_add_tail(&stab->list, &qdisc_stab_list);
    return stab;
}

// The last reference takes the table off the list, so no new request can share it, but leaves the
// memory until a grace period has passed for readers still computing a length from it.
void qdisc_put_stab(qdisc_size_table* tab)
{
    if (!tab || --tab->refcnt)
        return;
    list_del(&tab->list);
    call_rcu(&tab->rcu, stab_free_rcu);
}

void __qdisc_calculate_pkt_len(sk_buff* skb, const qdisc_size_table* stab)
{
    // In 64 bits: a large overhead or table entry cannot wrap before the
    // clamp.
    s64 pkt_len = s64(skb->len) + stab->szopts.overhead;
    // With no table, the length plus overhead is the result, subject only to the clamps at the
    // end.
    if (stab->szopts.tsize > 0) {
        s64 slot = pkt_len + stab->szopts.cell_align;
        if (slot < 0)
            slot = 0;
        slot >>= stab->szopts.cell_log;
        u32 tsize = stab->szopts.tsize;
        // Past the end of the table the length is extrapolated: with 512 entries, slot 1100 gives
        // twice the last entry plus entry 76.
        if (u64(slot) < tsize)
            pkt_len = stab->data[slot];
        else
            pkt_len = s64(stab->data[tsize - 1]) * (slot / tsize) + stab->data[slot % tsize];
        // A length the shift would carry past the clamp is the clamp (the
        // shift itself could wrap a 64-bit value).
        if (pkt_len > (s64(0x100000) >> stab->szopts.size_log))
            pkt_len = 0x100000;
        else
            pkt_len <<= stab->szopts.size_log;
    }
    // A table entry of 0 would otherwise leave a packet that costs nothing.
    if (pkt_len < 1)
        pkt_len = 1;
    if (pkt_len > 0x100000)
        pkt_len = 0x100000;
    qdisc_skb_cb(skb)->pkt_len = unsigned(pkt_len);
}

// ---- The watchdog --------------------------------------------------------------------------

namespace {

// Runs in the timer's hard interrupt: only schedules the root.
hrtimer_restart qdisc_watchdog_fire(hrtimer* timer)
{
    struct qdisc_watchdog* wd = container_of(timer, qdisc_watchdog, timer);
    {
        // The queue's root can be replaced while the timer runs, so it is read and scheduled
        // inside one read section.
        rcu_read_guard rcu;
        __netif_schedule(rcu_dereference(wd->qdisc->dev_queue->qdisc));
    }
    return HRTIMER_NORESTART;
}

}  // namespace

void qdisc_watchdog_init_clockid(qdisc_watchdog* wd, Qdisc* qdisc, int clockid)
{
    hrtimer_init(&wd->timer, clockid, HRTIMER_MODE_ABS_PINNED);
    wd->timer.callback = qdisc_watchdog_fire;
    wd->qdisc = qdisc;
}

void qdisc_watchdog_init(qdisc_watchdog* wd, Qdisc* qdisc) { qdisc_watchdog_init_clockid(wd, qdisc, CLOCK_MONOTONIC); }

void qdisc_watchdog_schedule_range_ns(qdisc_watchdog* wd, u64 expires, u64 delta_ns)
{
    // A deactivated root is not to be run, so no timer is armed for it.
    if (test_bit(QSTATE_DEACTIVATED, &wd->qdisc->dev_queue->qdisc_sleeping->state))
        return;
    if (hrtimer_is_queued(&wd->timer)) {
        u64 soft = u64(hrtimer_get_softexpires(&wd->timer));
        // Keeps a queued timer that already fires within the wanted window. The subtraction is
        // unsigned: with expires 1000 and delta_ns 50, a timer at 1030 stays, while one at 990
        // wraps to a huge value and is set anew.
        if (soft - expires <= delta_ns)
            return;
    }
    hrtimer_start_range_ns(&wd->timer, ns_to_ktime(expires), delta_ns, HRTIMER_MODE_ABS_PINNED);
}

void qdisc_watchdog_cancel(qdisc_watchdog* wd) { hrtimer_cancel(&wd->timer); }

EXPORT_SYMBOL(qdisc_get_rtab);
EXPORT_SYMBOL(qdisc_put_rtab);
EXPORT_SYMBOL(qdisc_watchdog_cancel);
EXPORT_SYMBOL(qdisc_watchdog_init);
EXPORT_SYMBOL(qdisc_watchdog_init_clockid);
EXPORT_SYMBOL(qdisc_watchdog_schedule_range_ns);

}  // namespace orvek
