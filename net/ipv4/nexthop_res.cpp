// Resilient nexthop groups: a fixed table of buckets, each naming the
// member a flow hashing to it takes. Balancing gives each member its share
// of buckets by weight; the upkeep moves buckets from members holding too
// many to members holding too few, but only buckets idle for the idle timer,
// or any bucket once the group stayed unbalanced for the unbalanced timer.
// Moves are told to drivers (which may veto unforced ones) and to the
// nexthop group; buckets are read and dumped through RTM_GETNEXTHOPBUCKET.
//
// Membership changes and the upkeep they start run under the RTNL; the
// upkeep work runs without it, excluded by being cancelled synchronously
// before every membership change and before the group is dismantled.
#include <orvek/nexthop.h>

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "nexthop_internal.h"

namespace orvek {

namespace {

constexpr nla_policy P_NONE = {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_U16 = {.kind = nla_kind_u16, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_U32 = {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_NEST = {.kind = nla_kind_nested, .rule = 0, .len = 0};

// Policies are indexed by attribute number, so the position of an entry matters: here the bucket
// count is a u16 and both timers are u32, as rtm_to_nh_config_grp_res reads them.
constinit const nla_policy rtm_nh_res_policy_new[NHA_RES_GROUP_UNBALANCED_TIMER + 1] = {P_NONE, P_U16, P_U32, P_U32};
constinit const nla_policy rtm_nh_policy_get_bucket[NHA_RES_BUCKET + 1] = {
    P_NONE, P_U32, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NONE, P_NEST,
};
constinit const nla_policy rtm_nh_res_bucket_policy_get[NHA_RES_BUCKET_INDEX + 1] = {P_NONE, P_U16};
constinit const nla_policy rtm_nh_policy_dump_bucket[NHA_RES_BUCKET + 1] = {
    P_NONE, P_U32, P_NONE, P_NONE, P_NONE, P_U32, P_NONE, P_NONE, P_NONE, P_NONE, P_U32, P_NONE, P_NONE, P_NEST,
};
constinit const nla_policy rtm_nh_res_bucket_policy_dump[NHA_RES_BUCKET_NH_ID + 1] = {P_NONE, P_NONE, P_NONE,
                                                                                       P_U32};

constexpr unsigned long NH_RES_DEFAULT_IDLE_TIMER = 120 * HZ;
// The shortest time between two runs of the upkeep work.
constexpr unsigned long NH_RES_UPKEEP_DW_MINIMUM_INTERVAL = HZ / 2;

// Timers come in 1/100 s; a value whose jiffies do not convert back was
// cut, and one past the largest jiffies offset would wrap the time tests
// it is added to.
int nh_res_timer(const nlattr* attr, unsigned long* out, netlink_ext_ack* extack)
{
    u32 v = nla_get_u32(attr);
    unsigned long j = clock_t_to_jiffies(v);
    if (jiffies_to_clock_t(j) != v || j >= MAX_JIFFY_OFFSET) {
        nl_set_err_msg(extack, "Timer value too large");
        return -EINVAL;
    }
    *out = j;
    return 0;
}

// A member is compared by the buckets it holds and the buckets it should hold. The shares add up
// to the table size, so once all buckets are occupied and no member is short, none can hold too
// many; an empty underweight list therefore means a balanced table.
bool nh_res_nhge_is_balanced(const nh_grp_entry* nhge) { return nhge->count_buckets == nhge->wants_buckets; }
bool nh_res_nhge_is_ow(const nh_grp_entry* nhge) { return nhge->count_buckets > nhge->wants_buckets; }
bool nh_res_nhge_is_uw(const nh_grp_entry* nhge) { return nhge->count_buckets < nhge->wants_buckets; }
bool nh_res_table_is_balanced(const nh_res_table* t) { return list_empty(&t->uw_nh_entries); }

unsigned long nh_res_bucket_used_time(const nh_res_bucket* b) { return READ_ONCE(b->used_time); }

// The time from which a bucket may move without force. With an idle timer of 500 jiffies and a
// last use at 10000 this is 10500; traffic in between pushes it further out.
unsigned long nh_res_bucket_idle_point(const nh_res_table* t, const nh_res_bucket* b, unsigned long now)
{
    unsigned long time = nh_res_bucket_used_time(b);
    // Unused since its last move: idle already.
    if (time == b->migrated_time)
        return now;
    return time + t->idle_timer;
}

unsigned long nh_res_table_unb_point(const nh_res_table* t) { return t->unbalanced_since + t->unbalanced_timer; }

// Only ever moves the deadline earlier, and compares with time_before so that a wrap of jiffies
// does not matter.
void nh_res_time_set_deadline(unsigned long next_time, unsigned long* deadline)
{
    if (time_before(next_time, *deadline))
        *deadline = next_time;
}

// The single body of a bucket's member; empty for a bucket of nobody.
void nh_notifier_res_bucket_single(nh_notifier_single_info* out, const nexthop* nh)
{
    *out = {};
    if (nh)
        nh_notifier_single_info_fill(out, nh->nhi);
}

// The bucket-replace notification to drivers; 0 with an empty chain.
int call_nexthop_res_bucket_notifiers(struct net* net, u32 nhg_id, u16 bucket_index, bool force,
                                      const nexthop* old_nh, const nexthop* new_nh, netlink_ext_ack* extack)
{
    netns_nexthop* nn = net_nexthop(net);
    if (!READ_ONCE(nn->notifier_chain.head))
        return 0;
    unsigned int idle_timer_ms = 0;
    if (!force) {
        nexthop* nhg = nexthop_find_by_id(net, nhg_id);
        if (!nhg)
            return -EINVAL;
        idle_timer_ms = jiffies_to_msecs(nhg->nh_grp->res_table->idle_timer);
    }
    nh_notifier_info info = {};
    info.net = net;
    info.extack = extack;
    info.id = nhg_id;
    info.type = NH_NOTIFIER_INFO_TYPE_RES_BUCKET;
    info.nh_res_bucket =
        static_cast<nh_notifier_res_bucket_info*>(kzalloc(sizeof(nh_notifier_res_bucket_info), GFP_KERNEL));
    if (!info.nh_res_bucket)
        return -ENOMEM;
    info.nh_res_bucket->bucket_index = bucket_index;
    info.nh_res_bucket->idle_timer_ms = idle_timer_ms;
    info.nh_res_bucket->force = force;
    nh_notifier_res_bucket_single(&info.nh_res_bucket->old_nh, old_nh);
    nh_notifier_res_bucket_single(&info.nh_res_bucket->new_nh, new_nh);
    int err = blocking_notifier_call_chain(&nn->notifier_chain, NEXTHOP_EVENT_BUCKET_REPLACE, &info);
    kfree(info.nh_res_bucket);
    return notifier_to_errno(err);
}

// Describes one bucket: the header names the group and carries the bucket's own flags, the nest
// holds index, member id and idle time. A bucket without an entry reports member id 0. As in
// nh_fill_node, a message that does not fit is cancelled as a whole.
int nh_fill_res_bucket(sk_buff* skb, const nexthop* nh, const nh_res_bucket* bucket, u16 bucket_index, int event,
                       u32 portid, u32 seq, unsigned int nlflags)
{
    const nh_grp_entry* nhge = READ_ONCE(bucket->nh_entry);
    nlmsghdr* nlh = nh_msg_start(skb, nh, event, portid, seq, nlflags, bucket->nh_flags);
    if (!nlh)
        return -EMSGSIZE;
    {
        nlattr* nest = nla_nest_start(skb, NHA_RES_BUCKET);
        if (!nest)
            goto nla_put_failure;
        // Idle time is the distance from the last use to now; the unsigned subtraction stays right
        // when jiffies wraps.
        u64 idle = jiffies_to_clock_t(jiffies - nh_res_bucket_used_time(bucket));
        if (nla_put_u16(skb, NHA_RES_BUCKET_INDEX, bucket_index) ||
            nla_put_u32(skb, NHA_RES_BUCKET_NH_ID, nhge ? nhge->nh->id : 0) ||
            nla_put_u64_64bit(skb, NHA_RES_BUCKET_IDLE_TIME, idle, NHA_RES_BUCKET_PAD))
            goto nla_put_failure;
        nla_nest_end(skb, nest);
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Reports a moved bucket to the nexthop group. No request stands behind it, so port and sequence
// number are 0. It must run after the bucket was updated, because the message is filled from the
// bucket itself. If the group id is no longer found, nothing is sent.
void nexthop_bucket_notify(nh_res_table* t, u16 bucket_index)
{
    nh_res_bucket* bucket = &t->nh_buckets[bucket_index];
    nexthop* nh = nexthop_find_by_id(t->net, t->nhg_id);
    if (!nh)
        return;
    int err = -ENOBUFS;
    sk_buff* skb = alloc_skb(NH_REPLY_SIZE, GFP_KERNEL);
    if (skb) {
        err = nh_fill_res_bucket(skb, nh, bucket, bucket_index, RTM_NEWNEXTHOPBUCKET, 0, 0, NLM_F_REPLACE);
        if (err < 0) {
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, t->net, 0, RTNLGRP_NEXTHOP, nullptr, GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(t->net, RTNLGRP_NEXTHOP, err);
}

// Decides whether a bucket moves now and whether a driver's refusal counts. If the bucket has to
// wait for a timer, *deadline is brought forward to the moment it could move, which is how the
// upkeep knows when to run again. *force is set on each path.
bool nh_res_bucket_should_migrate(nh_res_table* t, nh_res_bucket* bucket, unsigned long* deadline, bool* force)
{
    unsigned long now = jiffies;
    *force = false;
    // A bucket of nobody has to be filled, whatever the timers or drivers say. Its nh_entry can be
    // null or point to a member that has left, so it must not be looked at before this test.
    if (!bucket->occupied) {
        *force = true;
        return true;
    }
    nh_grp_entry* nhge = bucket->nh_entry;
    // Members at or below their share keep their buckets, and no deadline is needed for them.
    if (!nh_res_nhge_is_ow(nhge))
        return false;
    unsigned long idle_point = nh_res_bucket_idle_point(t, bucket, now);
    if (time_after_eq(now, idle_point))
        return true;
    // An unbalanced timer of 0 means that busy buckets are never forced. Otherwise both points are
    // offered as deadlines and the earlier one wins: a bucket idle at 1200 in a table forced from
    // 1500 asks for a run at 1200.
    if (t->unbalanced_timer) {
        unsigned long unb_point = nh_res_table_unb_point(t);
        if (time_after(now, unb_point)) {
            *force = true;
            return true;
        }
        nh_res_time_set_deadline(unb_point, deadline);
    }
    nh_res_time_set_deadline(idle_point, deadline);
    return false;
}

// The queued runs report each move both to the drivers and to netlink listeners.
void nh_res_table_upkeep_dw(work_struct* work)
{
    delayed_work* dw = to_delayed_work(work);
    nh_res_table* t = container_of(dw, nh_res_table, upkeep_dw);
    nh_res_table_upkeep(t, true, true);
}

}  // namespace

// Gives the bucket to the first underweight member. It returns false, with the bucket unchanged,
// when no member is short or when a driver refused an unforced move. The caller has to make sure
// that the bucket may move, since the old member's share is not checked here.
bool nh_res_bucket_migrate(nh_res_table* t, u16 bucket_index, bool notify, bool notify_nl, bool force)
{
    nh_res_bucket* bucket = &t->nh_buckets[bucket_index];
    nh_grp_entry* new_nhge = list_empty(&t->uw_nh_entries)
                                 ? nullptr
                                 : list_first_entry(&t->uw_nh_entries, nh_grp_entry, uw_nh_entry);
    // A bucket moves only from an overweight member or from nobody, so an
    // underweight member must exist.
    if (WARN_ON_ONCE(!new_nhge))
        return false;
    // An unoccupied bucket was already taken off its old member's count, so the remaining pointer
    // must not be used for counting or reported as the old nexthop.
    nh_grp_entry* old_nhge = bucket->occupied ? bucket->nh_entry : nullptr;
    if (notify) {
        netlink_ext_ack extack = {};
        int err = call_nexthop_res_bucket_notifiers(t->net, t->nhg_id, bucket_index, force,
                                                    old_nhge ? old_nhge->nh : nullptr, new_nhge->nh, &extack);
        if (err) {
            printk_ratelimited(KERN_ERR "%s\n", extack._msg ? extack._msg : "");
            if (!force)
                return false;
            // The move happens anyway; the hardware no longer has it.
            bucket->nh_flags &= u8(~(RTNH_F_OFFLOAD | RTNH_F_TRAP));
        }
    }
    // The counts move together with the bucket. If they drifted apart from the table, members
    // would stay on the underweight list or leave it too early.
    if (old_nhge)
        old_nhge->count_buckets--;
    new_nhge->count_buckets++;
    unsigned long now = jiffies;
    // Path selection reads the entry and stamps the used time without taking a lock, hence the
    // single stores.
    WRITE_ONCE(bucket->nh_entry, new_nhge);
    bucket->occupied = true;
    // Equal stamps mark the bucket as unused since the move, so nh_res_bucket_idle_point treats it
    // as idle until the first packet changes used_time.
    WRITE_ONCE(bucket->used_time, now);
    bucket->migrated_time = now;
    if (notify_nl)
        nexthop_bucket_notify(t, bucket_index);
    // The member leaves the list as soon as its share is reached, so the next move goes to another
    // member. A member short by two buckets stays for one more move.
    if (nh_res_nhge_is_balanced(new_nhge))
        list_del_init(&new_nhge->uw_nh_entry);
    return true;
}

// Passes over all buckets once and moves those that may move, then queues itself for the earliest
// time at which another could. Once the table is balanced nothing is queued, and the work rests
// until a membership change calls this again.
void nh_res_table_upkeep(nh_res_table* t, bool notify, bool notify_nl)
{
    unsigned long now = jiffies;
    // Starts with the latest useful time; the buckets that have to wait bring it forward. With now
    // at 1000, an idle timer of 500 and no unbalanced timer it is 1500, and an overweight bucket
    // last used at 700 makes it 1200.
    unsigned long deadline = now + (t->unbalanced_timer ? t->unbalanced_timer : t->idle_timer);
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        nh_res_bucket* bucket = &t->nh_buckets[i];
        bool force;
        if (!nh_res_bucket_should_migrate(t, bucket, &deadline, &force))
            continue;
        if (!nh_res_bucket_migrate(t, i, notify, notify_nl, force)) {
            // A driver saw traffic on it: busy again, retried later.
            WRITE_ONCE(bucket->used_time, now);
            nh_res_time_set_deadline(nh_res_bucket_idle_point(t, bucket, now), &deadline);
        }
    }
    if (!nh_res_table_is_balanced(t)) {
        // The comparison guards against a deadline already past, whose unsigned difference would
        // be a huge delay. Short delays are raised to the minimum so that busy buckets do not keep
        // the work running: with HZ at 1000 a delay of 200 becomes 500.
        unsigned long delay = deadline - now;
        if (time_before(deadline, now) || delay < NH_RES_UPKEEP_DW_MINIMUM_INTERVAL)
            delay = NH_RES_UPKEEP_DW_MINIMUM_INTERVAL;
        mod_delayed_work(system_power_efficient_wq, &t->upkeep_dw, delay);
    }
}

// Sets each member's share and rebuilds the underweight list from scratch. count_buckets must be
// correct beforehand, and the weights must not add up to 0, as their sum is the divisor. No bucket
// is moved here; that is left to the upkeep.
void nh_res_group_rebalance(nh_grp_table* nhg, nh_res_table* t)
{
    INIT_LIST_HEAD(&t->uw_nh_entries);
    int total = 0;
    for (int i = 0; i < nhg->num_nh; i++)
        total += nhg->nh_entries[i].weight;
    int w = 0;
    int prev_upper_bound = 0;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry* nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        // Rounding the running sum rather than each share makes the shares add up to the table
        // size. Eight buckets for three members of weight 1 give the bounds 3, 5 and 8, so the
        // shares are 3, 2 and 3; rounding 8/3 for each would give 9.
        int upper_bound = int((u64(t->num_nh_buckets) * u64(w) + u64(total) / 2) / u64(total));
        nhge->wants_buckets = u16(upper_bound - prev_upper_bound);
        prev_upper_bound = upper_bound;
        if (nh_res_nhge_is_uw(nhge)) {
            // The first short member found starts the clock of the unbalanced timer.
            // replace_nexthop_grp_res puts the earlier time back when the table was already
            // unbalanced.
            if (list_empty(&t->uw_nh_entries))
                t->unbalanced_since = jiffies;
            list_add(&nhge->uw_nh_entry, &t->uw_nh_entries);
        } else {
            // Members that are not short get an empty link of their own, so it never holds stale
            // pointers.
            INIT_LIST_HEAD(&nhge->uw_nh_entry);
        }
    }
}

void replace_nexthop_grp_res(nh_grp_table* oldg, nh_grp_table* newg)
{
    nh_res_table* t = newg->res_table;
    unsigned long prev_unbalanced_since = t->unbalanced_since;
    bool prev_has_uw = !nh_res_table_is_balanced(t);
    // Once this returns the work is neither running nor queued, so the counts and entries below
    // change without it. The upkeep at the end queues it again if needed.
    cancel_delayed_work_sync(&t->upkeep_dw);
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        nh_res_bucket* bucket = &t->nh_buckets[i];
        if (!bucket->occupied)
            continue;
        nh_grp_entry* old_nhge = bucket->nh_entry;
        nh_grp_entry* new_nhge = nullptr;
        // Entries belong to a group table, so a member that stays has a different entry in newg
        // and is found by its id. Its buckets keep their nexthop, and the flows on them are not
        // disturbed.
        for (int j = 0; j < newg->num_nh; j++) {
            if (newg->nh_entries[j].nh->id == old_nhge->nh->id)
                new_nhge = &newg->nh_entries[j];
        }
        old_nhge->count_buckets--;
        if (new_nhge) {
            WRITE_ONCE(bucket->nh_entry, new_nhge);
            new_nhge->count_buckets++;
        } else {
            // The member has left. nh_entry keeps the old pointer, so that path selection, which
            // does not look at occupied, still finds an entry until the upkeep below fills the
            // bucket by force.
            bucket->occupied = false;
        }
    }
    (void)oldg;
    // This has to follow the loop, because the shares are compared with the counts built up there.
    nh_res_group_rebalance(newg, t);
    // Carrying the old start over keeps repeated replacements from postponing forced moves.
    // Unbalanced since 1000 with a timer of 6000, a group replaced at 5000 still forces moves
    // after 7000, not after 11000.
    if (prev_has_uw && !nh_res_table_is_balanced(t))
        t->unbalanced_since = prev_unbalanced_since;
    nh_res_table_upkeep(t, true, false);
}

// Defaults are written first and then overwritten by what the request holds. The has_ fields are
// set but never cleared here, so p has to be zeroed by the caller. They let a replacement tell a
// given value from a default one.
int rtm_to_nh_config_grp_res(nlattr* res, nh_res_params* p, netlink_ext_ack* extack)
{
    p->idle_timer = NH_RES_DEFAULT_IDLE_TIMER;
    p->unbalanced_timer = 0;
    if (!res)
        return 0;
    if (!(res->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg(extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[NHA_RES_GROUP_UNBALANCED_TIMER + 1] = {};
    int err = nla_parse_nested(tb, NHA_RES_GROUP_UNBALANCED_TIMER, res, rtm_nh_res_policy_new, extack);
    if (err < 0)
        return err;
    if (tb[NHA_RES_GROUP_BUCKETS]) {
        p->num_buckets = nla_get_u16(tb[NHA_RES_GROUP_BUCKETS]);
        p->has_num_buckets = true;
        // Path selection takes the hash modulo the bucket count, so a table without buckets must
        // not come about.
        if (!p->num_buckets) {
            nl_set_err_msg(extack, "Number of buckets needs to be non-0");
            return -EINVAL;
        }
    }
    if (tb[NHA_RES_GROUP_IDLE_TIMER]) {
        err = nh_res_timer(tb[NHA_RES_GROUP_IDLE_TIMER], &p->idle_timer, extack);
        if (err)
            return err;
        p->has_idle_timer = true;
    }
    if (tb[NHA_RES_GROUP_UNBALANCED_TIMER]) {
        err = nh_res_timer(tb[NHA_RES_GROUP_UNBALANCED_TIMER], &p->unbalanced_timer, extack);
        if (err)
            return err;
        p->has_unbalanced_timer = true;
    }
    return 0;
}

// The table and its buckets are one zeroed allocation, which leaves all buckets unoccupied and
// without an entry. The work is set up but not queued, and the table cannot carry traffic until
// nh_res_group_insert has filled it. Returns null when memory is short.
nh_res_table* nh_res_table_alloc(struct net* net, u32 nhg_id, const nh_res_params* p)
{
    size_t sz = sizeof(nh_res_table) + size_t(p->num_buckets) * sizeof(nh_res_bucket);
    auto* t = static_cast<nh_res_table*>(kvzalloc(sz, GFP_KERNEL | __GFP_NOWARN));
    if (!t)
        return nullptr;
    t->net = net;
    t->nhg_id = nhg_id;
    INIT_DELAYED_WORK(&t->upkeep_dw, nh_res_table_upkeep_dw);
    INIT_LIST_HEAD(&t->uw_nh_entries);
    t->idle_timer = u32(p->idle_timer);
    t->unbalanced_timer = u32(p->unbalanced_timer);
    t->num_nh_buckets = p->num_buckets;
    return t;
}

// Accepts null. The upkeep work is not stopped here, so nh_res_table_cancel_upkeep has to come
// first for a table whose work may be queued; otherwise the work would run on freed memory.
void nh_res_table_free(nh_res_table* t)
{
    if (t)
        kvfree(t);
}

// Waits for a running upkeep to finish, so it must not be called from that work.
void nh_res_table_cancel_upkeep(nh_res_table* t) { cancel_delayed_work_sync(&t->upkeep_dw); }

// Fills a fresh table: all buckets are unoccupied, so the upkeep places each one by force and the
// table is balanced on return. A new group needs an explicit bucket count, as there is no default
// for it.
int nh_res_group_insert(nh_grp_table* nhg, bool has_num_buckets, netlink_ext_ack* extack)
{
    if (!has_num_buckets) {
        nl_set_err_msg(extack, "Number of buckets not specified for nexthop group insertion");
        return -EINVAL;
    }
    nh_res_group_rebalance(nhg, nhg->res_table);
    nh_res_table_upkeep(nhg->res_table, false, false);
    return 0;
}

nexthop* nexthop_select_path_res(nh_grp_table* nhg, int hash)
{
    nh_res_table* t = rcu_dereference(nhg->res_table);
    // The cast to unsigned keeps the index in range for a negative hash: -1 becomes 4294967295,
    // which with 8 buckets gives index 7, whereas a signed remainder would be -1.
    u16 bucket_index = u16(u32(hash) % t->num_nh_buckets);
    nh_res_bucket* bucket = &t->nh_buckets[bucket_index];
    // This stamp is what keeps a bucket in use from moving: it pushes the idle point out and makes
    // used_time differ from migrated_time.
    WRITE_ONCE(bucket->used_time, jiffies);
    nh_grp_entry* nhge = READ_ONCE(bucket->nh_entry);
    return nhge->nh;
}

// Lists the nexthop of each bucket by index. The size depends on the bucket count, hence kvzalloc;
// the array is left in info for the caller to release. On -ENOMEM info->nh_res_table is null.
int nh_notifier_res_table_info_init(nh_notifier_info* info, const nexthop* nh)
{
    const nh_res_table* t = nh->nh_grp->res_table;
    info->type = NH_NOTIFIER_INFO_TYPE_RES_TABLE;
    size_t sz = sizeof(nh_notifier_res_table_info) + size_t(t->num_nh_buckets) * sizeof(nh_notifier_single_info);
    info->nh_res_table = static_cast<nh_notifier_res_table_info*>(kvzalloc(sz, GFP_KERNEL | __GFP_NOWARN));
    if (!info->nh_res_table)
        return -ENOMEM;
    info->nh_res_table->num_nh_buckets = t->num_nh_buckets;
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        const nh_grp_entry* nhge = t->nh_buckets[i].nh_entry;
        nh_notifier_res_bucket_single(&info->nh_res_table->nhs[i], nhge ? nhge->nh : nullptr);
    }
    return 0;
}

// Old and new nexthop are the same in these notifications, since the bucket stays where it is and
// the member's own data is what gets announced. The first error ends the walk, so drivers may then
// have heard of some of the buckets only.
int nh_res_notify_member_buckets(struct net* net, nh_grp_table* nhg, const nexthop* member, netlink_ext_ack* extack)
{
    nh_res_table* t = nhg->res_table;
    for (u16 i = 0; i < t->num_nh_buckets; i++) {
        const nh_grp_entry* nhge = t->nh_buckets[i].nh_entry;
        // Occupied is tested first, because the entry of an unoccupied bucket can be null or
        // outdated.
        if (!t->nh_buckets[i].occupied || nhge->nh != member)
            continue;
        int err = call_nexthop_res_bucket_notifiers(net, t->nhg_id, i, true, member, member, extack);
        if (err)
            return err;
    }
    return 0;
}

int replace_nexthop_grp_res_prepare(struct net* net, nexthop* old, nexthop* new_, const nh_res_params* p,
                                    netlink_ext_ack* extack)
{
    nh_res_table* old_t = old->nh_grp->res_table;
    // The existing table is kept across a replacement, so its size is fixed. A request that leaves
    // the count out, or repeats the current one, passes.
    if (p->has_num_buckets && p->num_buckets != old_t->num_nh_buckets) {
        nl_set_err_msg(extack, "Can not change number of buckets of a resilient nexthop group.");
        return -EINVAL;
    }
    netns_nexthop* nn = net_nexthop(net);
    if (READ_ONCE(nn->notifier_chain.head)) {
        // The new members with their weights, before the table moves.
        nh_notifier_info info = {};
        info.net = net;
        info.extack = extack;
        info.id = new_->id;
        if (nh_notifier_mpath_info_init(&info, new_)) {
            nl_set_err_msg(extack, "Failed to initialize nexthop notifier info");
            return -ENOMEM;
        }
        int err = blocking_notifier_call_chain(&nn->notifier_chain, NEXTHOP_EVENT_RES_TABLE_PRE_REPLACE, &info);
        kfree(info.nh_grp);
        err = notifier_to_errno(err);
        if (err)
            return err;
    }
    // The timers are changed after the last check that can fail, so a refused replacement leaves
    // the old group as it was. A timer missing from the request keeps its current value rather
    // than going back to the default.
    if (p->has_idle_timer)
        old_t->idle_timer = u32(p->idle_timer);
    if (p->has_unbalanced_timer)
        old_t->unbalanced_timer = u32(p->unbalanced_timer);
    return 0;
}

// Writes the nested table attributes. On -EMSGSIZE the opened nest stays behind, and nh_fill_node
// removes it with the whole message.
int nla_put_nh_res_group(sk_buff* skb, const nh_grp_table* nhg)
{
    const nh_res_table* t = nhg->res_table;
    nlattr* nest = nla_nest_start(skb, NHA_RES_GROUP);
    if (!nest)
        return -EMSGSIZE;
    u64 unbalanced = 0;
    // unbalanced_since is not reset when the table becomes balanced, so it means something only
    // while a member is short; otherwise 0 is reported. The signed difference also turns a start
    // that lies ahead of jiffies into 0.
    if (!nh_res_table_is_balanced(t)) {
        long delta = long(jiffies - t->unbalanced_since);
        unbalanced = delta > 0 ? jiffies_to_clock_t(static_cast<unsigned long>(delta)) : 0;
    }
    if (nla_put_u16(skb, NHA_RES_GROUP_BUCKETS, t->num_nh_buckets) ||
        nla_put_u32(skb, NHA_RES_GROUP_IDLE_TIMER, u32(jiffies_to_clock_t(t->idle_timer))) ||
        nla_put_u32(skb, NHA_RES_GROUP_UNBALANCED_TIMER, u32(jiffies_to_clock_t(t->unbalanced_timer))) ||
        nla_put_u64_64bit(skb, NHA_RES_GROUP_UNBALANCED_TIME, unbalanced, NHA_RES_GROUP_PAD))
        return -EMSGSIZE;
    nla_nest_end(skb, nest);
    return 0;
}

size_t nh_res_group_nlmsg_size()
{
    // Counts 4 for the nest, 8 for the bucket count, 16 for the timers and 24 for the time with
    // its pad, 52 bytes in all. It has to cover what nla_put_nh_res_group writes.
    return size_t(nla_total_size(0)) + size_t(nla_total_size(2)) + size_t(nla_total_size(4)) * 2 +
           size_t(nla_total_size(8)) * 2;  // the 64-bit time may need a pad attribute
}

// ---- Driver feedback ----

namespace {

// The bucket table of the resilient group with this id, or null (RCU).
nh_res_table* nh_res_table_by_id_rcu(struct net* net, u32 id)
{
    nexthop* nh = nexthop_find_by_id(net, id);
    if (!nh || !nh->is_group)
        return nullptr;
    nh_grp_table* nhg = rcu_dereference(nh->nh_grp);
    return nhg->resilient ? rcu_dereference(nhg->res_table) : nullptr;
}

}  // namespace

// Replaces the two hardware flags of one bucket and keeps the others. An unknown id, a group that
// is not resilient or an index past the table is ignored. nh_res_bucket_migrate clears the same
// flags when drivers refuse a forced move.
void nexthop_bucket_set_hw_flags(struct net* net, u32 id, u16 bucket_index, bool offload, bool trap)
{
    rcu_read_guard rcu;
    nh_res_table* t = nh_res_table_by_id_rcu(net, id);
    if (t && bucket_index < t->num_nh_buckets) {
        nh_res_bucket* bucket = &t->nh_buckets[bucket_index];
        u8 flags = u8(bucket->nh_flags & ~(RTNH_F_OFFLOAD | RTNH_F_TRAP));
        if (offload)
            flags |= RTNH_F_OFFLOAD;
        if (trap)
            flags |= RTNH_F_TRAP;
        WRITE_ONCE(bucket->nh_flags, flags);
    }
}

// Marks the buckets that saw traffic in hardware as used now, which path selection cannot do for
// packets it never sees. The bitmap must hold num_buckets bits; if that number differs from the
// table's, the whole report is dropped.
void nexthop_res_grp_activity_update(struct net* net, u32 id, u16 num_buckets, const unsigned long* activity)
{
    rcu_read_guard rcu;
    nh_res_table* t = nh_res_table_by_id_rcu(net, id);
    if (t && num_buckets == t->num_nh_buckets) {
        constexpr unsigned bits = sizeof(unsigned long) * 8;
        for (u16 i = 0; i < num_buckets; i++) {
            // Bit i belongs to bucket i, counted from the lowest bit of the first word: with
            // 64-bit words, bucket 70 is bit 6 of activity[1].
            if (activity[i / bits] & (1ul << (i % bits)))
                WRITE_ONCE(t->nh_buckets[i].used_time, jiffies);
        }
    }
}

// ---- Bucket requests ----

namespace {

// The index is checked here for presence only; whether it lies inside the table is for the caller
// to test once the group is known.
int nh_valid_get_bucket_req_res_bucket(nlattr* res, u16* bucket_index, netlink_ext_ack* extack)
{
    if (!res) {
        nl_set_err_msg(extack, "Bucket information is missing");
        return -EINVAL;
    }
    if (!(res->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg(extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[NHA_RES_BUCKET_INDEX + 1] = {};
    int err = nla_parse_nested(tb, NHA_RES_BUCKET_INDEX, res, rtm_nh_res_bucket_policy_get, extack);
    if (err < 0)
        return err;
    if (!tb[NHA_RES_BUCKET_INDEX]) {
        nl_set_err_msg(extack, "Bucket index is missing");
        return -EINVAL;
    }
    *bucket_index = nla_get_u16(tb[NHA_RES_BUCKET_INDEX]);
    return 0;
}

// The resilient group named by id, or an error pointer.
nexthop* nexthop_find_group_resilient(struct net* net, u32 id, netlink_ext_ack* extack)
{
    nexthop* nh = nexthop_find_by_id(net, id);
    if (!nh)
        return static_cast<nexthop*>(ERR_PTR(-ENOENT));
    if (!nh->is_group) {
        nl_set_err_msg(extack, "Not a nexthop group");
        return static_cast<nexthop*>(ERR_PTR(-EINVAL));
    }
    if (!nh->nh_grp->resilient) {
        nl_set_err_msg(extack, "Nexthop group not of type resilient");
        return static_cast<nexthop*>(ERR_PTR(-EINVAL));
    }
    return nh;
}

int nh_check_header(const nlmsghdr* nlh, netlink_ext_ack* extack, const char* msg)
{
    const auto* nhm = static_cast<const nhmsg*>(nlmsg_data(nlh));
    if (nhm->nh_protocol || nhm->resvd || nhm->nh_scope || nhm->nh_flags) {
        nl_set_err_msg(extack, msg);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int rtm_get_nexthop_bucket(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tb[NHA_RES_BUCKET + 1] = {};
    int err = nh_parse_req(nlh, tb, NHA_RES_BUCKET, rtm_nh_policy_get_bucket, extack);
    if (err < 0)
        return err;
    err = nh_check_header(nlh, extack, "Invalid values in header");
    if (err)
        return err;
    if (!tb[NHA_ID]) {
        nl_set_err_msg(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    u32 id = nla_get_u32(tb[NHA_ID]);
    if (!id) {
        nl_set_err_msg(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    u16 bucket_index;
    err = nh_valid_get_bucket_req_res_bucket(tb[NHA_RES_BUCKET], &bucket_index, extack);
    if (err)
        return err;
    // The reply buffer exists from here on, so the failures below have to free it until
    // rtnl_unicast takes it over.
    sk_buff* out = alloc_skb(NH_REPLY_SIZE, GFP_KERNEL);
    if (!out)
        return -ENOBUFS;
    nexthop* nh = nexthop_find_group_resilient(net, id, extack);
    if (IS_ERR(nh)) {
        kfree_skb(out);
        return int(PTR_ERR(nh));
    }
    nh_res_table* t = nh->nh_grp->res_table;
    if (bucket_index >= t->num_nh_buckets) {
        nl_set_err_msg(extack, "Bucket index out of bounds");
        kfree_skb(out);
        return -ENOENT;
    }
    err = nh_fill_res_bucket(out, nh, &t->nh_buckets[bucket_index], bucket_index, RTM_NEWNEXTHOPBUCKET,
                             NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(out);
        return err;
    }
    return rtnl_unicast(out, net, NETLINK_CB(skb).portid);
}

namespace {

// Writes the group's matching buckets starting at cb->args[1]. The filter and the family apply to
// the member a bucket points to, not to the group. A negative result means that skb is full and
// the position was kept.
int rtm_dump_nexthop_bucket_nh(sk_buff* skb, netlink_callback* cb, nexthop* nh, const nh_dump_filter* filter,
                               u8 family, u32 member_id)
{
    nh_res_table* t = nh->nh_grp->res_table;
    for (u16 i = u16(cb->args[1]); i < t->num_nh_buckets; i++) {
        nh_res_bucket* bucket = &t->nh_buckets[i];
        const nh_grp_entry* nhge = bucket->nh_entry;
        // Unoccupied buckets are passed over before the entry is followed, since it may be null.
        if (!bucket->occupied || nh_dump_filtered(nhge->nh, filter, family))
            continue;
        if (member_id && nhge->nh->id != member_id)
            continue;
        // Kept before the message is written, so a bucket that did not fit comes first in the next
        // call: if there is no room at bucket 5, the dump goes on with 5.
        cb->args[1] = i;
        int err = nh_fill_res_bucket(skb, nh, bucket, i, RTM_NEWNEXTHOPBUCKET, NETLINK_CB(cb->skb).portid,
                                     cb->nlh->nlmsg_seq, NLM_F_MULTI);
        if (err < 0)
            return err;
    }
    // The group is finished, so the next one has to start at its first bucket.
    cb->args[1] = 0;
    return 0;
}

}  // namespace

// Dumps the buckets of one group, or of all resilient groups when no id is given, optionally
// reduced to one member. The request is parsed again on each call, while the position lives in cb:
// args[0] holds the group id and args[1] the bucket.
int rtm_dump_nexthop_bucket(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    netlink_ext_ack* extack = cb->extack;
    const nlmsghdr* nlh = cb->nlh;
    nlattr* tb[NHA_RES_BUCKET + 1] = {};
    int err = nh_parse_req(nlh, tb, NHA_RES_BUCKET, rtm_nh_policy_dump_bucket, extack);
    if (err < 0)
        return err;
    u32 group_id = 0;
    if (tb[NHA_ID]) {
        group_id = nla_get_u32(tb[NHA_ID]);
        if (!group_id) {
            nl_set_err_msg(extack, "Invalid nexthop id");
            return -EINVAL;
        }
    }
    // 0 stands for no member filter, which is why an explicit member id of 0 is refused below
    // instead of silently matching all members.
    u32 member_id = 0;
    if (tb[NHA_RES_BUCKET]) {
        if (!(tb[NHA_RES_BUCKET]->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg(extack, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        nlattr* rtb[NHA_RES_BUCKET_NH_ID + 1] = {};
        err = nla_parse_nested(rtb, NHA_RES_BUCKET_NH_ID, tb[NHA_RES_BUCKET], rtm_nh_res_bucket_policy_dump, extack);
        if (err < 0)
            return err;
        if (rtb[NHA_RES_BUCKET_NH_ID]) {
            member_id = nla_get_u32(rtb[NHA_RES_BUCKET_NH_ID]);
            if (!member_id) {
                nl_set_err_msg(extack, "Invalid nexthop id");
                return -EINVAL;
            }
        }
    }
    nh_dump_filter filter = {};
    err = nh_valid_dump_filter(nlh, tb[NHA_OIF], tb[NHA_MASTER], &filter, extack);
    if (err)
        return err;
    u8 family = static_cast<const nhmsg*>(nlmsg_data(nlh))->nh_family;
    netns_nexthop* nn = net_nexthop(net);
    err = 0;
    // A named group needs no position in the tree, so args[0] stays unused and args[1] alone
    // carries the progress.
    if (group_id) {
        nexthop* nh = nexthop_find_group_resilient(net, group_id, extack);
        if (IS_ERR(nh))
            return int(PTR_ERR(nh));
        err = rtm_dump_nexthop_bucket_nh(skb, cb, nh, &filter, family, member_id);
    } else {
        u32 from = u32(cb->args[0]);
        for (rb_node* node = rb_first(&nn->root); node; node = rb_next(node)) {
            nexthop* nh = container_of(node, nexthop, rb_link);
            if (nh->id < from)
                continue;
            // Set before the group's buckets are written, so a group cut off halfway is entered
            // again and continues at args[1].
            cb->args[0] = long(nh->id);
            if (!nh->is_group || !nh->nh_grp->resilient)
                continue;
            err = rtm_dump_nexthop_bucket_nh(skb, cb, nh, &filter, family, member_id);
            if (err < 0)
                break;
        }
    }
    return nh_dump_end(skb, cb, err);
}

}  // namespace orvek
