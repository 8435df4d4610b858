// Action messages and the administrator's interface to standalone actions:
// the layout of one action and of an action list, the statistics block,
// the size estimate of replies, RTM_NEWACTION, RTM_DELACTION (with flush)
// and RTM_GETACTION with its dump, and the list creation that filters use
// for their actions too. Every change is announced to RTNLGRP_TC.
#include <array>

#include <orvek/act_api.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gen_stats.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "act_internal.h"

namespace orvek {

namespace {

// Each slot is indexed by attribute type, hence the extra element for the unused type 0. The array
// starts zeroed, so a type without an entry here carries no rule. For the cookie, len is an upper
// bound; for the bitfields, the valid mask lists the bits a sender may use.
constexpr std::array<nla_policy, TCA_ACT_MAX + 1> make_action_policy()
{
    std::array<nla_policy, TCA_ACT_MAX + 1> t{};
    t[TCA_ACT_KIND].kind = nla_kind_string;
    t[TCA_ACT_INDEX].kind = nla_kind_u32;
    t[TCA_ACT_COOKIE].kind = nla_kind_binary;
    t[TCA_ACT_COOKIE].len = TC_COOKIE_MAX_SIZE;
    t[TCA_ACT_OPTIONS].kind = nla_kind_nested;
    t[TCA_ACT_FLAGS].kind = nla_kind_bitfield32;
    t[TCA_ACT_FLAGS].bitfield32_valid = TCA_ACT_FLAGS_NO_PERCPU_STATS | TCA_ACT_FLAGS_SKIP_HW | TCA_ACT_FLAGS_SKIP_SW;
    t[TCA_ACT_HW_STATS].kind = nla_kind_bitfield32;
    t[TCA_ACT_HW_STATS].bitfield32_valid = TCA_ACT_HW_STATS_ANY;
    return t;
}

// Applied by the dump path alone; tc_ctl_action parses the same root attributes without a policy
// because the nested action table is all it reads.
constexpr std::array<nla_policy, TCA_ROOT_MAX + 1> make_root_policy()
{
    std::array<nla_policy, TCA_ROOT_MAX + 1> t{};
    t[TCA_ROOT_FLAGS].kind = nla_kind_bitfield32;
    t[TCA_ROOT_FLAGS].bitfield32_valid = TCA_ACT_FLAG_LARGE_DUMP_ON | TCA_ACT_FLAG_TERSE_DUMP;
    t[TCA_ROOT_TIME_DELTA].kind = nla_kind_u32;
    return t;
}

constexpr auto action_policy = make_action_policy();
constexpr auto root_policy = make_root_policy();

// The fixed part of one action's attributes in a message.
constexpr size_t ACTION_FIXED_SIZE = 232;
// Message header, tcamsg and the list nest.
constexpr size_t ACTION_MSG_OVERHEAD = 24;

// Copies the full structure without looking at the attribute's length, so the attribute must have
// passed a bitfield policy first, as TCA_ROOT_FLAGS does in tc_dump_action.
inline nla_bitfield32 nla_get_bitfield32(const nlattr* nla)
{
    nla_bitfield32 bf;
    memcpy(&bf, nla_data(nla), sizeof(bf));
    return bf;
}

int nla_put_bitfield32(sk_buff* skb, int type, u32 value, u32 selector)
{
    nla_bitfield32 bf{value, selector};
    return nla_put(skb, type, sizeof(bf), &bf);
}

// Numbered entries 1 to 32 of an action list (no policy).
int parse_action_list(nlattr** tb, const nlattr* nla, netlink_ext_ack* extack)
{
    // The caller's tb needs TCA_ACT_MAX_PRIO + 1 slots. The parser clears them first, so an absent
    // entry reads as null, which is what ends the loops over the list. The content of each entry
    // is checked later, when that entry is parsed on its own.
    return __nla_parse(tb, TCA_ACT_MAX_PRIO, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), nullptr,
                       nla_validate_liberal, extack);
}

}  // namespace

int tcf_action_parse_one(nlattr** tb, const nlattr* nla, netlink_ext_ack* extack)
{
    return __nla_parse(tb, TCA_ACT_MAX, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla),
                       action_policy.data(), nla_validate_liberal, extack);
}

sk_buff* tcf_action_msg_new(size_t attr_size)
{
    // The larger of estimate and default wins. With 4 KiB pages, 32 plain actions need 32 * 232 +
    // 24 = 7448 bytes and get a buffer of that size, while a single one gets NLMSG_GOODSIZE. The
    // result is null when memory runs out, and callers turn that into -ENOBUFS.
    return alloc_skb(unsigned(attr_size > NLMSG_GOODSIZE ? attr_size : NLMSG_GOODSIZE), GFP_KERNEL);
}

bool tcf_tc_group_has_listeners(struct net* net)
{
    // A namespace without a routing socket counts as having no listeners, which spares callers
    // building a message nobody could receive.
    return net->rtnl && netlink_has_listeners(net->rtnl, RTNLGRP_TC);
}

// ---- Encoding ------------------------------------------------------------------------------

int tcf_action_copy_stats(sk_buff* skb, tc_action* p, int compat_mode)
{
    // Zero means the message is still usable, even if nothing was written; -1 means a block did
    // not fit or there was no action. On failure the partial output stays in skb, so the caller
    // has to trim it.
    if (!p)
        return -1;
    stats_dump d;
    int err;
    if (compat_mode) {
        // The old top-level statistics layout exists for kinds of type TCA_OLD_COMPAT. For others
        // this is a successful no-op, not an error.
        if (p->type != TCA_OLD_COMPAT)
            return 0;
        err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &p->lock, &d, TCA_PAD);
    } else {
        err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->lock, &d, TCA_ACT_PAD);
    }
    if (err < 0)
        return -1;
    // The copies must run between start and finish, since they share d, which start ties to the
    // message and to the action's lock. The order of the calls is also the order of the blocks in
    // the message.
    if (gnet_stats_copy_basic(&d, p->cpu_bstats, &p->bstats, false) < 0 ||
        gnet_stats_copy_basic_hw(&d, p->cpu_bstats_hw, &p->bstats_hw, false) < 0 ||
        gnet_stats_copy_rate_est(&d, &p->rate_est) < 0 ||
        gnet_stats_copy_queue(&d, p->cpu_qstats, &p->qstats, p->qstats.qlen) < 0)
        return -1;
    if (gnet_stats_finish_copy(&d) < 0)
        return -1;
    return 0;
}

// Writes the part that both dump forms share: kind, statistics and cookie. from_act adds the index
// at this level, which the terse table dump asks for because it writes no options nest. Either
// everything is written or skb is trimmed back to where it began.
int tcf_action_dump_terse(sk_buff* skb, tc_action* a, bool from_act)
{
    u8* b = skb_tail_pointer(skb);
    if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind))
        goto fail;
    if (tcf_action_copy_stats(skb, a, 0))
        goto fail;
    if (from_act && nla_put_u32(skb, TCA_ACT_INDEX, a->index))
        goto fail;
    {
        // The cookie can be replaced while this runs, so the read section has to last until
        // nla_put has copied its bytes. Leaving through goto still ends the section, because the
        // guard is destroyed with its scope.
        rcu_read_guard rcu;
        tc_cookie* cookie = rcu_dereference(a->user_cookie);
        if (cookie && nla_put(skb, TCA_ACT_COOKIE, int(cookie->len), cookie->data))
            goto fail;
    }
    return 0;
fail:
    nlmsg_trim(skb, b);
    return -1;
}

// Extends the terse form with hardware state, flags and the kind's own options. Returns the
// positive result of the kind's dump, or -1 with skb trimmed to its starting point, so callers
// test for a negative value and not for nonzero.
int tcf_action_dump_1(sk_buff* skb, tc_action* a, int bind, int ref)
{
    u8* b = skb_tail_pointer(skb);
    u32 flags = a->flags & TCA_ACT_FLAGS_USER_MASK;
    // Declared without initialisers ahead of the first goto, since C++ forbids jumping forward
    // past an initialised variable in the same scope.
    nlattr* nest;
    int err;
    if (tcf_action_dump_terse(skb, a, false))
        goto fail;
    // Sent only when it differs from the default of any statistics type, so a reader takes absence
    // to mean TCA_ACT_HW_STATS_ANY.
    if (a->hw_stats != TCA_ACT_HW_STATS_ANY &&
        nla_put_bitfield32(skb, TCA_ACT_HW_STATS, a->hw_stats, TCA_ACT_HW_STATS_ANY))
        goto fail;
    if (a->used_hw_stats_valid &&
        nla_put_bitfield32(skb, TCA_ACT_USED_HW_STATS, a->used_hw_stats, TCA_ACT_HW_STATS_ANY))
        goto fail;
    // Value and selector are the same bits: the message names the flags that are set and says
    // nothing about the others.
    if (flags && nla_put_bitfield32(skb, TCA_ACT_FLAGS, flags, flags))
        goto fail;
    if (nla_put_u32(skb, TCA_ACT_IN_HW_COUNT, a->in_hw_count))
        goto fail;
    nest = nla_nest_start_noflag(skb, TCA_ACT_OPTIONS);
    if (!nest)
        goto fail;
    err = a->ops->dump(skb, a, bind, ref);
    // A kind that returns zero is treated like one that failed: control falls into the trim below,
    // which also removes the open options nest and everything written before it.
    if (err > 0) {
        nla_nest_end(skb, nest);
        return err;
    }
fail:
    nlmsg_trim(skb, b);
    return -1;
}

// Writes straight at the current end of the message, with no nest and no trimming here; cleaning
// up after a failure is up to the caller.
int tcf_action_dump_old(sk_buff* skb, tc_action* a, int bind, int ref) { return a->ops->dump(skb, a, bind, ref); }

// Stops at the first null, so the array must have no gaps. Nests are numbered from 1, matching
// what parse_action_list reads back. On failure the current nest is cancelled but earlier ones
// stay, and tca_get_fill removes those by trimming the whole message.
int tcf_action_dump(sk_buff* skb, tc_action* actions[], int bind, int ref, bool terse)
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tc_action* a = actions[i];
        nlattr* nest = nla_nest_start_noflag(skb, i + 1);
        if (!nest)
            return -EINVAL;
        int err = terse ? tcf_action_dump_terse(skb, a, false) : tcf_action_dump_1(skb, a, bind, ref);
        if (err < 0) {
            nla_nest_cancel(skb, nest);
            return err;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

// Builds one complete message around the list and returns the buffer's length, or -1 after
// trimming; callers treat anything not above zero as failure. ref is handed through to the kind's
// dump: 0 when adding, 1 when getting, 2 when deleting.
int tca_get_fill(sk_buff* skb, tc_action* actions[], u32 portid, u32 seq, u16 flags, int event, int ref,
                 netlink_ext_ack* extack)
{
    u8* b = skb_tail_pointer(skb);
    nlattr* nest;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcamsg), flags);
    if (!nlh)
        goto fail;
    *static_cast<tcamsg*>(nlmsg_data(nlh)) = {};
    // Text left in extack by a step that did not fail the request travels with the message as a
    // warning. The get path passes no extack and so never sends one.
    if (extack && extack->_msg && nla_put_string(skb, TCA_ROOT_EXT_WARN_MSG, extack->_msg))
        goto fail;
    nest = nla_nest_start_noflag(skb, TCA_ACT_TAB);
    if (!nest)
        goto fail;
    if (tcf_action_dump(skb, actions, 0, ref, false) < 0)
        goto fail;
    nla_nest_end(skb, nest);
    // The length is known only now that the nests are closed, and is measured from this message's
    // own start, not from the start of the buffer.
    nlh->nlmsg_len = u32(skb_tail_pointer(skb) - b);
    return int(skb->len);
fail:
    nlmsg_trim(skb, b);
    return -1;
}

// An estimate used to size the buffer before anything is encoded. A 6-byte cookie adds a 4-byte
// attribute header and padding, 12 bytes in all, so such an action counts 232 + 12 = 244 before
// the kind's own share. The caller adds ACTION_MSG_OVERHEAD once per message, giving 268 for this
// action alone.
size_t tcf_action_fill_size(const tc_action* act)
{
    size_t sz = ACTION_FIXED_SIZE;
    {
        // Keeps the cookie alive while its length is read, as it may be swapped at the same time.
        rcu_read_guard rcu;
        const tc_cookie* cookie = rcu_dereference(act->user_cookie);
        if (cookie)
            sz += size_t(nla_total_size(int(cookie->len)));
    }
    if (act->ops->get_fill_size)
        sz += act->ops->get_fill_size(act);
    return sz;
}

// ---- List creation -------------------------------------------------------------------------

int tcf_action_init(struct net* net, tcf_proto* tp, nlattr* nla, nlattr* est, tc_action* actions[],
                    int init_res[], size_t* attr_size, u32 flags, u32 fl_flags, netlink_ext_ack* extack)
{
    // Returns the number of actions created or found, or a negative error. actions must arrive
    // zeroed with TCA_ACT_MAX_PRIO slots, because the cleanup path hands the whole array to
    // tcf_action_destroy. attr_size is written on success only.
    const tc_action_ops* ops[TCA_ACT_MAX_PRIO] = {};
    nlattr* tb[TCA_ACT_MAX_PRIO + 1];
    size_t sz = 0;
    int i;
    int err = parse_action_list(tb, nla, extack);
    if (err < 0)
        return err;
    // All kinds are resolved before the first action is made, so an unknown kind leaves no action
    // to undo and can skip to err_mod. The walk ends at the first gap: with entries 1, 2 and 4,
    // the fourth is not reached.
    for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        const tc_action_ops* a_o = tc_action_load_ops(tb[i], flags & ACTF_POLICE, !(flags & ACTF_NO_RTNL), extack);
        if (IS_ERR(a_o)) {
            err = int(PTR_ERR(a_o));
            goto err_mod;
        }
        ops[i - 1] = a_o;
    }
    for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        tc_action* act = tcf_action_init_1(net, tp, tb[i], est, ops[i - 1], &init_res[i - 1], flags, extack);
        if (IS_ERR(act)) {
            err = int(PTR_ERR(act));
            goto err;
        }
        sz += tcf_action_fill_size(act);
        // Stored before the checks below, so that a mismatch or a refused offload finds this
        // action in the array and releases it with the rest.
        actions[i - 1] = act;
        // fl_flags are the filter's own offload flags, 0x1 for skip_hw and 0x2 for skip_sw. They
        // are compared here because a filter and its actions must run in the same place.
        if (flags & ACTF_BIND) {
            bool skip_sw = fl_flags & 0x2;
            bool skip_hw = fl_flags & 0x1;
            bool mismatch;
            // An action carrying ACTF_BIND may leave its flags unset and then inherits the
            // filter's. With fl_flags 0x2, an action without flags passes and gains SKIP_SW; one
            // that itself asks for SKIP_HW is a mismatch, since the filter does not.
            if (act->flags & ACTF_BIND) {
                mismatch = (tc_act_skip_sw(act->flags) && !skip_sw) || (tc_act_skip_hw(act->flags) && !skip_hw);
                if (!mismatch) {
                    if (skip_sw)
                        act->flags |= TCA_ACT_FLAGS_SKIP_SW;
                    if (skip_hw)
                        act->flags |= TCA_ACT_FLAGS_SKIP_HW;
                }
            } else {
                // Otherwise the action has flags of its own, which must equal the filter's exactly
                // and are not changed. With fl_flags 0x2, an action without flags is refused here.
                mismatch = skip_sw != tc_act_skip_sw(act->flags) || skip_hw != tc_act_skip_hw(act->flags);
            }
            if (mismatch) {
                nl_set_err_msg(extack, "Mismatch between action and filter offload flags");
                err = -EINVAL;
                goto err;
            }
        } else {
            // Offload is attempted for actions not being bound to a filter. A failure matters only
            // if software may not run the action; otherwise it stays in software, and err is
            // overwritten by the count below.
            err = tcf_action_offload_add_ex(act, extack, nullptr, nullptr);
            if (tc_act_skip_sw(act->flags) && err)
                goto err;
        }
    }
    // Publishing waits until the whole list has succeeded. Done one by one, an action could be
    // found by its number and used by others before a later entry failed and took it away.
    tcf_idr_insert_many(actions);
    *attr_size = sz + ACTION_MSG_OVERHEAD;
    // The loop leaves i one past the last entry: three actions end with i at 4 and return 3, and
    // an empty list ends with i at 1 and returns 0.
    err = i - 1;
    goto err_mod;
// Continues into err_mod on purpose, since the lookups' module references must be dropped on
// success and failure alike.
err:
    tcf_action_destroy(actions, flags & ACTF_BIND);
err_mod:
    // The lookups' references; a created action holds its own.
    for (i = 0; i < TCA_ACT_MAX_PRIO; i++)
        if (ops[i])
            module_put(ops[i]->owner);
    return err;
}

// ---- Walkers -------------------------------------------------------------------------------

namespace {

// Returns how many entries were released, or a negative error if none were. The count goes into
// the message too, so userspace learns how much a partly successful flush achieved.
int tcf_del_walker(tcf_idrinfo* idrinfo, sk_buff* skb, const tc_action_ops* ops, netlink_ext_ack* extack)
{
    int ret = -EINVAL;
    int n_i = 0;
    nlattr* nest = nla_nest_start_noflag(skb, 0);
    if (!nest)
        goto nla_put_failure;
    if (nla_put_string(skb, TCA_KIND, ops->kind))
        goto nla_put_failure;
    ret = 0;
    {
        // The lock covers the whole walk because tcf_idr_release_unsafe changes the index without
        // taking it.
        mutex_guard g(&idrinfo->lock);
        idr* idr = &idrinfo->action_idr;
        unsigned long id = 0;
        unsigned long tmp;
        void* p;
        idr_for_each_entry_ul(idr, p, tmp, id)
        {
            // A reserved number has an entry that is not a real action, so it must not be cast or
            // released.
            if (tcf_idr_is_placeholder(p))
                continue;
            tc_action* a = static_cast<tc_action*>(p);
            // Read before the release, which may free the action; its module is still needed
            // afterwards for the put.
            const tc_action_ops* kind = a->ops;
            ret = tcf_idr_release_unsafe(a);
            if (ret == 1)
                module_put(kind->owner);
            else if (ret < 0)
                break;
            n_i++;
        }
    }
    // If the third of five entries cannot be released, the walk stops with n_i at 2: the flush
    // reports 2 and leaves a message in extack. If the very first one fails, the nest is cancelled
    // and the error itself is returned.
    if (ret < 0) {
        if (!n_i)
            goto nla_put_failure;
        nl_set_err_msg(extack, "Unable to flush all TC actions");
    }
    ret = -EINVAL;
    if (nla_put_u32(skb, TCA_FCNT, u32(n_i)))
        goto nla_put_failure;
    nla_nest_end(skb, nest);
    return n_i;
nla_put_failure:
    nla_nest_cancel(skb, nest);
    return ret;
}

// Shares cb->args with tc_dump_action: 0 is the position to resume at, 1 the number of entries for
// the count attribute, 2 the request's flags and 3 the oldest last use wanted. Returns the number
// of entries written, where zero ends the dump.
int tcf_dump_walker(tcf_idrinfo* idrinfo, sk_buff* skb, netlink_callback* cb)
{
    u32 act_flags = u32(cb->args[2]);
    unsigned long jiffy_since = static_cast<unsigned long>(cb->args[3]);
    long s_i = cb->args[0];
    long index = -1;
    int n_i = 0;
    mutex_guard g(&idrinfo->lock);
    idr* idr = &idrinfo->action_idr;
    unsigned long id = 0;
    unsigned long tmp;
    void* p;
    idr_for_each_entry_ul(idr, p, tmp, id)
    {
        // Counts every entry, including placeholders and those filtered out by age, because the
        // resume position is compared against this same count.
        index++;
        if (index < s_i)
            continue;
        if (tcf_idr_is_placeholder(p))
            continue;
        tc_action* a = static_cast<tc_action*>(p);
        // Skips actions last used before the limit; a limit of zero means no filter. time_after
        // keeps the comparison right when jiffies wraps.
        if (jiffy_since && time_after(jiffy_since, static_cast<unsigned long>(a->tm.lastuse)))
            continue;
        tcf_action_update_hw_stats(a);
        nlattr* nest = nla_nest_start_noflag(skb, n_i);
        if (!nest) {
            // The entry did not fit, so step back to have it retried. If position 5 fails, index
            // returns to 4 and args[0] becomes 5, which is where the next call starts.
            index--;
            break;
        }
        int err = (act_flags & TCA_ACT_FLAG_TERSE_DUMP) ? tcf_action_dump_terse(skb, a, true)
                                                         : tcf_action_dump_1(skb, a, 0, 0);
        if (err < 0) {
            index--;
            nla_nest_cancel(skb, nest);
            break;
        }
        nla_nest_end(skb, nest);
        n_i++;
        // Without the large-dump flag a message holds at most TCA_ACT_MAX_PRIO entries; with it,
        // the buffer's space is the limit.
        if (!(act_flags & TCA_ACT_FLAG_LARGE_DUMP_ON) && n_i >= TCA_ACT_MAX_PRIO)
            break;
    }
    // A failure on the very first entry leaves index at -1, and the stored position is then left
    // alone.
    if (index >= 0)
        cb->args[0] = index + 1;
    if (n_i && (act_flags & TCA_ACT_FLAG_LARGE_DUMP_ON))
        cb->args[1] = n_i;
    return n_i;
}

int __tcf_generic_walker(struct net* net, sk_buff* skb, netlink_callback* cb, int type, const tc_action_ops* ops,
                         netlink_ext_ack* extack)
{
    // A kind with its own walker takes over completely; the others go through their per-namespace
    // index, found by net_id.
    if (ops->walk)
        return ops->walk(net, skb, cb, type, ops, extack);
    tc_action_net* tn = static_cast<tc_action_net*>(net_generic(net, ops->net_id));
    if (WARN_ON_ONCE(!tn))
        return -EINVAL;
    return tcf_generic_walker(tn, skb, cb, type, ops, extack);
}

}  // namespace

EXPORT_SYMBOL(tcf_action_dump_1);

// Accepts the two message types that walk an index, and refuses others before touching it. A
// namespace whose index does not exist yields zero entries, not an error.
int tcf_generic_walker(tc_action_net* tn, sk_buff* skb, netlink_callback* cb, int type, const tc_action_ops* ops,
                       netlink_ext_ack* extack)
{
    tcf_idrinfo* idrinfo = tn->idrinfo;
    if (type != RTM_DELACTION && type != RTM_GETACTION) {
        WARN(1, "tcf_generic_walker: unknown command %d\n", type);
        nl_set_err_msg(extack, "tcf_generic_walker: unknown command");
        return -EINVAL;
    }
    if (!idrinfo)
        return 0;
    if (type == RTM_DELACTION)
        return tcf_del_walker(idrinfo, skb, ops, extack);
    return tcf_dump_walker(idrinfo, skb, cb);
}

EXPORT_SYMBOL(tcf_generic_walker);

// ---- Requests ------------------------------------------------------------------------------

namespace {

// Creates or replaces the actions, then announces them while the references from tcf_action_init
// are still held. After the retry loop the actions are in place, so a later error concerns the
// notification and does not undo them.
int tcf_action_add(struct net* net, nlattr* nla, nlmsghdr* n, u32 portid, u32 flags, netlink_ext_ack* extack)
{
    tc_action* actions[TCA_ACT_MAX_PRIO] = {};
    int init_res[TCA_ACT_MAX_PRIO] = {};
    size_t attr_size = 0;
    int ret = -EAGAIN;
    // -EAGAIN asks for the request to be replayed from the start, for example after a module had
    // to be loaded. Ten attempts bound the loop, after which -EAGAIN goes back to the sender.
    for (int loop = 0; loop < 10 && ret == -EAGAIN; loop++)
        ret = tcf_action_init(net, nullptr, nla, nullptr, actions, init_res, &attr_size, flags, 0, extack);
    if (ret < 0)
        return ret;
    ret = 0;
    if ((n->nlmsg_flags & NLM_F_ECHO) || tcf_tc_group_has_listeners(net)) {
        sk_buff* skb = tcf_action_msg_new(attr_size);
        if (!skb) {
            ret = -ENOBUFS;
        } else if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, RTM_NEWACTION, 0, extack) <=
                   0) {
            nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
            kfree_skb(skb);
            ret = -EINVAL;
        } else {
            ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
        }
    }
    // Actions that existed give back the reference their lookup took; new
    // ones keep the index's.
    for (int i = 0; i < TCA_ACT_MAX_PRIO; i++)
        if (init_res[i] == 1)
            actions[i] = nullptr;
    tcf_action_put_many(actions);
    return ret;
}

// Releases all actions of one kind in this namespace. The message is begun before the walk because
// the walker writes its kind and count into it as it goes; if nothing was released, the message is
// dropped and the walker's result returned.
int tca_action_flush(struct net* net, nlattr* nla, nlmsghdr* n, u32 portid, netlink_ext_ack* extack)
{
    nlattr* tb[TCA_ACT_MAX + 1];
    // The walker's signature needs a callback structure; a flush has no dump state to resume, so
    // an empty one will do.
    netlink_callback dcb{};
    sk_buff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    u8* b = skb_tail_pointer(skb);
    int err = tcf_action_parse_one(tb, nla, extack);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    // A successful lookup holds the kind's module, so each path from here on has to put it exactly
    // once.
    const tc_action_ops* ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!ops) {
        nl_set_err_msg(extack, "Cannot flush unknown TC action");
        kfree_skb(skb);
        return -EINVAL;
    }
    nlattr* nest;
    nlmsghdr* nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION, sizeof(tcamsg), 0);
    if (!nlh) {
        nl_set_err_msg(extack, "Failed to create TC action flush notification");
        err = -EINVAL;
        goto out_module_put;
    }
    *static_cast<tcamsg*>(nlmsg_data(nlh)) = {};
    nest = nla_nest_start_noflag(skb, TCA_ACT_TAB);
    if (!nest) {
        nl_set_err_msg(extack, "Failed to add new netlink message");
        err = -EINVAL;
        goto out_module_put;
    }
    err = __tcf_generic_walker(net, skb, &dcb, RTM_DELACTION, ops, extack);
    if (err <= 0) {
        nla_nest_cancel(skb, nest);
        goto out_module_put;
    }
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = u32(skb_tail_pointer(skb) - b);
    nlh->nlmsg_flags |= NLM_F_ROOT;
    // The walk was the last use of ops. The send takes over skb, so this path must not free it,
    // unlike the one below.
    module_put(ops->owner);
    err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    if (err < 0)
        nl_set_err_msg(extack, "Failed to send TC action flush notification");
    return err;
out_module_put:
    module_put(ops->owner);
    kfree_skb(skb);
    return err;
}

// Finds one action by kind and number. On success the caller owns a reference and must put it;
// failures come back as ERR_PTR values, so test with IS_ERR and not for null.
tc_action* tcf_action_get_1(struct net* net, nlattr* nla, netlink_ext_ack* extack)
{
    nlattr* tb[TCA_ACT_MAX + 1];
    tc_action* a = nullptr;
    int err = tcf_action_parse_one(tb, nla, extack);
    if (err < 0)
        return static_cast<tc_action*>(ERR_PTR(err));
    if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < int(sizeof(u32))) {
        nl_set_err_msg(extack, "Invalid TC action index value");
        return static_cast<tc_action*>(ERR_PTR(-EINVAL));
    }
    u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
    const tc_action_ops* ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!ops) {
        nl_set_err_msg(extack, "Specified TC action kind not found");
        return static_cast<tc_action*>(ERR_PTR(-EINVAL));
    }
    int found;
    // A kind may bring its own search; otherwise the namespace's index is used, and a missing
    // index counts as not found.
    if (ops->lookup) {
        found = ops->lookup(net, &a, index);
    } else {
        tc_action_net* tn = static_cast<tc_action_net*>(net_generic(net, ops->net_id));
        found = tn && tn->idrinfo ? tcf_idr_search(tn, &a, index) : 0;
    }
    // Put whether or not the search succeeded: this reference belonged to the kind lookup, not to
    // the action.
    module_put(ops->owner);
    if (!found) {
        nl_set_err_msg(extack, "TC action with specified index not found");
        return static_cast<tc_action*>(ERR_PTR(-ENOENT));
    }
    return a;
}

// Deletes by number what a request found: -ENOENT when the number is gone,
// -EPERM while a filter is bound to it.
int tcf_idr_delete_index(tcf_idrinfo* idrinfo, u32 index)
{
    const tc_action_ops* ops;
    int ret;
    {
        // Looked up afresh under the lock, because the caller has already given up its reference
        // and the action may have gone in the meantime.
        mutex_guard g(&idrinfo->lock);
        void* p = idr_find(&idrinfo->action_idr, index);
        if (!p || tcf_idr_is_placeholder(p))
            return -ENOENT;
        tc_action* a = static_cast<tc_action*>(p);
        if (atomic_read(&a->bindcnt) > 0)
            return -EPERM;
        // Saved while the action is certain to exist, as the release may free it and the module is
        // put after unlocking.
        ops = a->ops;
        ret = tcf_idr_release_unsafe(a);
    }
    if (ret == 1)
        module_put(ops->owner);
    return 0;
}

// For each action, first drops the reference the request's lookup took, then releases the one held
// by the index. It stops at the first error: earlier deletions stand, and later entries remain in
// the array for the caller to put.
int tcf_action_delete(tc_action* actions[])
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tc_action* a = actions[i];
        // Everything needed later is copied out first, since a may be freed by the put.
        const tc_action_ops* ops = a->ops;
        tcf_idrinfo* idrinfo = a->idrinfo;
        u32 index = a->index;
        // Cleared before the put so that tcf_action_put_many in tca_action_gd does not drop the
        // same reference a second time.
        actions[i] = nullptr;
        if (__tcf_action_put(a, false)) {
            // Deleted meanwhile: ours was the last reference.
            module_put(ops->owner);
            continue;
        }
        int ret = tcf_idr_delete_index(idrinfo, index);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// The message is filled before deletion because the actions cannot be read afterwards, and sent
// only once deletion succeeded, so listeners do not hear of a deletion that failed. With no echo
// wanted and no listeners, skb stays null.
int tcf_del_notify(struct net* net, nlmsghdr* n, tc_action* actions[], u32 portid, size_t attr_size,
                   netlink_ext_ack* extack)
{
    sk_buff* skb = nullptr;
    if ((n->nlmsg_flags & NLM_F_ECHO) || tcf_tc_group_has_listeners(net)) {
        skb = tcf_action_msg_new(attr_size);
        if (!skb)
            return -ENOBUFS;
        if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, RTM_DELACTION, 2, extack) <= 0) {
            nl_set_err_msg(extack, "Failed to fill netlink TC action attributes");
            kfree_skb(skb);
            return -EINVAL;
        }
    }
    int ret = tcf_action_delete(actions);
    if (ret < 0) {
        nl_set_err_msg(extack, "Failed to delete TC action");
        if (skb)
            kfree_skb(skb);
        return ret;
    }
    if (skb)
        return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return 0;
}

// Serves both get and delete. All named actions are looked up before any is acted on, so an
// unknown number fails the request before the first deletion.
int tca_action_gd(struct net* net, nlattr* nla, nlmsghdr* n, u32 portid, int event, netlink_ext_ack* extack)
{
    nlattr* tb[TCA_ACT_MAX_PRIO + 1];
    tc_action* actions[TCA_ACT_MAX_PRIO] = {};
    size_t attr_size = 0;
    int ret = parse_action_list(tb, nla, extack);
    if (ret < 0)
        return ret;
    // The root flag turns a delete into a flush, for which the first entry supplies the kind;
    // further entries are not looked at.
    if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
        if (tb[1])
            return tca_action_flush(net, tb[1], n, portid, extack);
        nl_set_err_msg(extack, "Invalid netlink attributes while flushing TC action");
        return -EINVAL;
    }
    for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        tc_action* act = tcf_action_get_1(net, tb[i], extack);
        if (IS_ERR(act)) {
            ret = int(PTR_ERR(act));
            goto err;
        }
        attr_size += tcf_action_fill_size(act);
        actions[i - 1] = act;
    }
    attr_size += ACTION_MSG_OVERHEAD;
    if (event == RTM_GETACTION) {
        sk_buff* skb = tcf_action_msg_new(attr_size);
        if (!skb) {
            ret = -ENOBUFS;
            goto err;
        }
        if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 1, nullptr) <= 0) {
            nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
            kfree_skb(skb);
            ret = -EINVAL;
            goto err;
        }
        ret = rtnl_unicast(skb, net, portid);
    } else {
        ret = tcf_del_notify(net, n, actions, portid, attr_size, extack);
    }
// Success passes through here too. A get gives back all its references; a delete has cleared the
// entries it handled, leaving those it did not reach.
err:
    tcf_action_put_many(actions);
    return ret;
}

int tc_ctl_action(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    nlattr* tca[TCA_ROOT_MAX + 1];
    // Reading is open to everyone, while adding and deleting need the network administrator's
    // capability.
    if (n->nlmsg_type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    // Must come before the parse: the attributes are located behind a tcamsg, and a shorter
    // message has none to find.
    if (n->nlmsg_len < NLMSG_HDRLEN + sizeof(tcamsg)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int ret = __nla_parse(tca, TCA_ROOT_MAX, nlmsg_attrdata(n, sizeof(tcamsg)), nlmsg_attrlen(n, sizeof(tcamsg)),
                          nullptr, nla_validate_liberal, extack);
    if (ret < 0)
        return ret;
    if (!tca[TCA_ACT_TAB]) {
        nl_set_err_msg(extack, "Netlink action attributes missing");
        return -EINVAL;
    }
    switch (n->nlmsg_type) {
    case RTM_NEWACTION:
        return tcf_action_add(net, tca[TCA_ACT_TAB], n, portid, (n->nlmsg_flags & NLM_F_REPLACE) ? ACTF_REPLACE : 0,
                              extack);
    case RTM_DELACTION:
    case RTM_GETACTION:
        return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type, extack);
    default:
        return -EINVAL;
    }
}

// Digs the kind out of the first list entry. The result points into the request, so it lives no
// longer than that message. Null covers every failure, and no extack is passed because the caller
// ends the dump quietly.
const nlattr* find_dump_kind(nlattr** nla)
{
    nlattr* tb1 = nla[TCA_ACT_TAB];
    if (!tb1)
        return nullptr;
    nlattr* tb[TCA_ACT_MAX_PRIO + 1];
    if (parse_action_list(tb, tb1, nullptr) < 0 || !tb[1])
        return nullptr;
    nlattr* tb2[TCA_ACT_MAX + 1];
    if (tcf_action_parse_one(tb2, tb[1], nullptr) < 0)
        return nullptr;
    return tb2[TCA_ACT_KIND];
}

// Called repeatedly, once per buffer, until it adds nothing. The request is parsed again each
// time; what has to survive between calls, such as the resume position, is kept in cb->args.
int tc_dump_action(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    const nlmsghdr* req = cb->nlh;
    u8* b = skb_tail_pointer(skb);
    nlattr* tb[TCA_ROOT_MAX + 1];
    if (req->nlmsg_len < NLMSG_HDRLEN + sizeof(tcamsg)) {
        nl_set_err_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    int ret = __nla_parse(tb, TCA_ROOT_MAX, nlmsg_attrdata(req, sizeof(tcamsg)), nlmsg_attrlen(req, sizeof(tcamsg)),
                          root_policy.data(), nla_validate_liberal, cb->extack);
    if (ret < 0)
        return ret;
    const nlattr* kind = find_dump_kind(tb);
    if (!kind) {
        pr_info("tc_dump_action: action bad kind\n");
        return 0;
    }
    const tc_action_ops* a_o = tc_lookup_action(kind);
    if (!a_o)
        return 0;
    cb->args[2] = tb[TCA_ROOT_FLAGS] ? long(nla_get_bitfield32(tb[TCA_ROOT_FLAGS]).value) : 0;
    u32 msecs_since = tb[TCA_ROOT_TIME_DELTA] ? nla_get_u32(tb[TCA_ROOT_TIME_DELTA]) : 0;
    nlattr* count_attr;
    nlattr* nest;
    nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, req->nlmsg_seq, req->nlmsg_type, sizeof(tcamsg), 0);
    if (!nlh)
        goto out_module_put;
    // Turns an age into a point in time: 5000 ms gives the tick five seconds ago, and actions last
    // used before it are skipped. Zero turns the filter off.
    cb->args[3] = msecs_since ? long(jiffies - msecs_to_jiffies(msecs_since)) : 0;
    *static_cast<tcamsg*>(nlmsg_data(nlh)) = {};
    // The count is known only after the walk but stands before the list, so its space is reserved
    // now and filled in below.
    count_attr = nla_reserve(skb, TCA_ROOT_COUNT, sizeof(u32));
    if (!count_attr)
        goto out_module_put;
    nest = nla_nest_start_noflag(skb, TCA_ACT_TAB);
    if (!nest)
        goto out_module_put;
    ret = __tcf_generic_walker(net, skb, cb, RTM_GETACTION, a_o, nullptr);
    // Nothing written or an error: the half-built message is trimmed away, so an empty list is not
    // sent. With a fresh buffer the returned length is then zero, which ends the dump.
    if (ret <= 0)
        goto out_module_put;
    nla_nest_end(skb, nest);
    {
        // The walker sets this count under the large-dump flag only; otherwise zero is sent. It is
        // reset so that the next buffer does not inherit it.
        u32 act_count = u32(cb->args[1]);
        memcpy(nla_data(count_attr), &act_count, sizeof(act_count));
        cb->args[1] = 0;
    }
    nlh->nlmsg_len = u32(skb_tail_pointer(skb) - b);
    if (NETLINK_CB(cb->skb).portid)
        nlh->nlmsg_flags |= NLM_F_MULTI;
    module_put(a_o->owner);
    return int(skb->len);
out_module_put:
    module_put(a_o->owner);
    nlmsg_trim(skb, b);
    return int(skb->len);
}

}  // namespace

// One handler serves the three request types and tells them apart by message type; only the get
// has a dump callback beside it.
int tc_action_init()
{
    rtnl_register(AF_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action, 0);
    return 0;
}
subsys_initcall(tc_action_init);

}  // namespace orvek
