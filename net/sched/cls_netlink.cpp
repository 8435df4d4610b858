// The administrator's interface to filters and chains: RTM_NEWTFILTER,
// RTM_DELTFILTER and RTM_GETTFILTER with its dump, which run without RTNL
// where the qdisc and the classifier kind allow and replay with it when a
// race or a module load gets in the way; RTM_NEWCHAIN, RTM_DELCHAIN and
// RTM_GETCHAIN with its dump and the chain templates, under RTNL; and the
// filter and chain messages announced to RTNLGRP_TC.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/timer.h>

#include "cls_internal.h"
#include "sch_internal.h"

namespace orvek {

namespace {

constexpr u32 TCA_DUMP_FLAGS_TERSE = 1;
constexpr u32 TC_H_MIN_INGRESS = 0xFFF2;
constexpr u32 QDISC_CLASS_OPS_DOIT_UNLOCKED = 1;

// Messages built for nobody cost an allocation and a walk through the kind's dump hook, so the
// senders below ask this before they build one.
bool tc_listeners(struct net* net) { return netlink_has_listeners(net->rtnl, RTNLGRP_TC) != 0; }
// An echo request counts as a listener: the requester wants its copy even when nobody has joined
// RTNLGRP_TC. With neither, the notifiers skip the message and report success.
bool notify_needed(struct net* net, u16 nlflags) { return (nlflags & NLM_F_ECHO) || tc_listeners(net); }

// A request without TCA_CHAIN means chain 0, so naming chain 0 and naming none are the same to the
// handlers for single requests. The dumps test the attribute themselves, because there its absence
// means every chain.
u32 tc_chain_index(nlattr** tca) { return tca[TCA_CHAIN] ? nla_get_u32(tca[TCA_CHAIN]) : 0; }

// Callers read the tcmsg behind the netlink header only after this has succeeded, because the
// length check here is what guarantees that the header is present. On success tca has one slot per
// attribute type up to TCA_MAX, null where the request left it out.
int tc_parse_tca(nlmsghdr* n, nlattr** tca, netlink_ext_ack* extack)
{
    if (n->nlmsg_len < NLMSG_HDRLEN + sizeof(tcmsg)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tca, TCA_MAX, nlmsg_attrdata(n, sizeof(tcmsg)), nlmsg_attrlen(n, sizeof(tcmsg)),
                       rtm_tca_policy.p, nla_validate_liberal, extack);
}

// ---- Filter messages ----

int tcf_fill_node(struct net* net, sk_buff* skb, tcf_proto* tp, tcf_block* block, Qdisc* q, u32 parent, void* fh,
                  u32 portid, u32 seq, u16 flags, int event, bool terse_dump, bool rtnl_held,
                  netlink_ext_ack* extack)
{
    u8* b = skb_tail_pointer(skb);
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        goto out_nlmsg_trim;
    {
        // The inner block keeps tcm out of scope at the labels below; C++ does not let the earlier
        // goto jump past its initialisation otherwise.
        auto* tcm = static_cast<tcmsg*>(nlmsg_data(nlh));
        *tcm = {};
        if (q) {
            tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
            tcm->tcm_parent = parent;
        } else {
            // Without a qdisc the marker takes the place of the interface index and the parent
            // field carries the block index. Requests use the same convention, so what is reported
            // here can be sent back to address the same block.
            tcm->tcm_ifindex = int(TCF_BLOCK_MARKER);
            tcm->tcm_parent = block->block_index;
        }
        // Priority sits in the upper 16 bits and protocol in the lower 16. With prio 0x00010000
        // and protocol 0x0008 the field becomes 0x00010008, which the request handlers split again
        // with TC_H_MAJ and TC_H_MIN.
        tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
        if (nla_put_string(skb, TCA_KIND, tp->ops->kind) || nla_put_u32(skb, TCA_CHAIN, tp->chain->index))
            goto nla_put_failure;
        if (!fh) {
            tcm->tcm_handle = 0;
        } else if (terse_dump) {
            // A kind without a terse form ends the message with -EOPNOTSUPP rather than -EMSGSIZE,
            // after the same trim as the other failures.
            if (!tp->ops->terse_dump) {
                nlmsg_trim(skb, b);
                return -EOPNOTSUPP;
            }
            if (tp->ops->terse_dump(net, tp, fh, skb, tcm, rtnl_held) < 0)
                goto nla_put_failure;
        } else if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm, rtnl_held) < 0) {
            goto nla_put_failure;
        }
        if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
            goto nla_put_failure;
        // The length is measured from b and not from the start of the buffer, since earlier
        // messages of a dump may lie before it.
        nlh->nlmsg_len = u32(skb_tail_pointer(skb) - b);
        return int(skb->len);
    }
out_nlmsg_trim:
nla_put_failure:
    nlmsg_trim(skb, b);
    return -EMSGSIZE;
}

// Returns a finished message that the caller must send or free, or an error pointer, never null.
// The first try is as large as the request when that exceeds NLMSG_GOODSIZE, on the footing that a
// filter's description is about as long as the request that made it.
sk_buff* tfilter_notify_prep(struct net* net, sk_buff* oskb, nlmsghdr* n, tcf_proto* tp, tcf_block* block, Qdisc* q,
                             u32 parent, void* fh, int event, u32 portid, bool rtnl_held, netlink_ext_ack* extack)
{
    unsigned int size = oskb ? (oskb->len > NLMSG_GOODSIZE ? oskb->len : NLMSG_GOODSIZE) : NLMSG_GOODSIZE;
    for (;;) {
        sk_buff* skb = alloc_skb(size, GFP_KERNEL);
        if (!skb)
            return static_cast<sk_buff*>(ERR_PTR(-ENOBUFS));
        int ret = tcf_fill_node(net, skb, tp, block, q, parent, fh, portid, n->nlmsg_seq, n->nlmsg_flags, event,
                                false, rtnl_held, extack);
        // Only -EMSGSIZE leads to another round, with a fresh buffer larger by NLMSG_GOODSIZE. The
        // loop ends when the message fits, when the allocation fails or when the fill reports
        // anything else.
        if (ret > 0)
            return skb;
        kfree_skb(skb);
        if (ret != -EMSGSIZE)
            return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
        size += NLMSG_GOODSIZE;
    }
}

// A unicast goes to the requester whether or not anyone listens, which is how a get request is
// answered. Otherwise the message goes to the group, and zero is returned without building it when
// nobody wants it. A null oskb gives port 0.
int tfilter_notify(struct net* net, sk_buff* oskb, nlmsghdr* n, tcf_proto* tp, tcf_block* block, Qdisc* q,
                   u32 parent, void* fh, int event, bool unicast, bool rtnl_held, netlink_ext_ack* extack)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    if (!unicast && !notify_needed(net, n->nlmsg_flags))
        return 0;
    sk_buff* skb = tfilter_notify_prep(net, oskb, n, tp, block, q, parent, fh, event, portid, rtnl_held, extack);
    if (IS_ERR(skb))
        return int(PTR_ERR(skb));
    if (unicast)
        return rtnl_unicast(skb, net, portid);
    return rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

// The message is built while the filter still exists, because the kind's dump hook needs fh, and
// it is sent only after the deletion has succeeded. If it can't be built, nothing is deleted and
// the error is returned. Without listeners or echo the deletion runs alone. The kind sets *last,
// which the caller uses to decide whether the instance goes too.
int tfilter_del_notify(struct net* net, sk_buff* oskb, nlmsghdr* n, tcf_proto* tp, tcf_block* block, Qdisc* q,
                       u32 parent, void* fh, bool* last, bool rtnl_held, netlink_ext_ack* extack)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    if (!notify_needed(net, n->nlmsg_flags))
        return tp->ops->delete_(tp, fh, last, rtnl_held, extack);
    sk_buff* skb = tfilter_notify_prep(net, oskb, n, tp, block, q, parent, fh, RTM_DELTFILTER, portid, rtnl_held,
                                       extack);
    if (IS_ERR(skb)) {
        nl_set_err_msg(extack, "Failed to build del event notification");
        return int(PTR_ERR(skb));
    }
    int err = tp->ops->delete_(tp, fh, last, rtnl_held, extack);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    if (err < 0)
        nl_set_err_msg(extack, "Failed to send filter delete notification");
    return err;
}

// Sends one message per instance with a null handle instead of one per filter. It passes true for
// RTNL, so callers must hold it. They must also call it before flushing the chain, as it walks the
// instances still listed there.
void tfilter_notify_chain(struct net* net, sk_buff* oskb, tcf_block* block, Qdisc* q, u32 parent, nlmsghdr* n,
                          tcf_chain* chain, int event, netlink_ext_ack* extack)
{
    for (tcf_proto* tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp))
        tfilter_notify(net, oskb, n, tp, block, q, parent, nullptr, event, false, true, extack);
}

// A request's RTNL need: a replay, a qdisc whose class operations need
// it, or a kind that does.
bool filter_needs_rtnl(bool replayed, Qdisc* q, const char* name)
{
    // The order matters for a block named by index: q is null then, and only the replay flag and
    // the kind decide. A q that is given must have class operations, since they are read
    // unchecked.
    return replayed || (q && !(q->ops->cl_ops->flags & QDISC_CLASS_OPS_DOIT_UNLOCKED)) || !tcf_proto_is_unlocked(name);
}

// Gives back the reference taken by the kind's get. The null check lets error paths call it
// whether or not a filter was found, and a kind without a put hook needs nothing done.
void tfilter_put(tcf_proto* tp, void* fh)
{
    if (tp->ops->put && fh)
        tp->ops->put(tp, fh);
}

// Picks the next priority step before the instance given. With prio 0x00020000, subtracting one
// gives 0x0001FFFF and masking the lower half leaves 0x00010000. Without an instance the start
// value 0xC0000000 is returned unchanged, which leaves room for later instances before it.
u32 tcf_auto_prio(const tcf_proto* tp)
{
    u32 first = TC_H_MAKE(0xC0000000U, 0U);
    if (tp)
        first = tp->prio - 1;
    return TC_H_MAJ(first);
}

// ---- Filter requests ----

// What the filter requests find before they act: the qdisc (none for a
// block named by index), the class, the block with a reference, RTNL when
// the request needs it, the kind's name and the chain index.
struct tfilter_req {
    Qdisc* q;
    tcf_block* block;
    unsigned long cl;
    u32 parent;
    u32 chain_index;
    bool rtnl_held;
    char name[16];
};

// r must come in zeroed. On failure it may be partly filled, and the caller still passes it to
// tfilter_req_release, which gives back what was obtained up to then. RTNL may therefore be held
// on an error return as well.
int tfilter_req_find(struct net* net, nlattr** tca, const tcmsg* t, bool force_rtnl, bool replayed, tfilter_req* r,
                     netlink_ext_ack* extack)
{
    r->parent = t->tcm_parent;
    int err = __tcf_qdisc_find(net, &r->q, &r->parent, t->tcm_ifindex, false, extack);
    if (err)
        return err;
    if (tcf_proto_check_kind(tca[TCA_KIND], r->name)) {
        nl_set_err_msg(extack, "Specified TC filter name too long");
        return -EINVAL;
    }
    // Whether RTNL is needed depends on the qdisc and the kind's name, so both are found first.
    // The class and the block are looked up only afterwards, with the lock already held when it is
    // needed.
    if (force_rtnl || filter_needs_rtnl(replayed, r->q, r->name)) {
        r->rtnl_held = true;
        rtnl_lock();
    }
    err = __tcf_qdisc_cl_find(r->q, r->parent, &r->cl, t->tcm_ifindex, extack);
    if (err)
        return err;
    // The message's own tcm_parent is passed here because r->parent may have been rewritten by the
    // qdisc lookup, while for a block named by index this field holds that index.
    tcf_block* block = __tcf_block_find(net, r->q, r->cl, t->tcm_ifindex, t->tcm_parent, extack);
    if (IS_ERR(block))
        return int(PTR_ERR(block));
    // Stored only after the error check, so the release never receives an error pointer as its
    // block. The chain index is tested after this, and a refusal there still gives the block back.
    r->block = block;
    r->chain_index = tc_chain_index(tca);
    if (r->chain_index > TC_ACT_CHAIN_MAX) {
        nl_set_err_msg(extack, "Specified chain index exceeds upper limit");
        return -EINVAL;
    }
    return 0;
}

// Releases the block, the qdisc and RTNL.
void tfilter_req_release(tfilter_req* r)
{
    tcf_block_release(r->q, r->block, r->rtnl_held);
    if (r->rtnl_held)
        rtnl_unlock();
}

// The chain's instance of protocol and priority: found under the chain's
// filter lock or, when the request may create one, made and inserted (the
// priority chosen below the first instance's when it is to be allocated).
// The request's chain reference passes to a new instance (*chain_given);
// *tp_created tells whether the instance returned is the new one.
tcf_proto* tfilter_find_or_create(tcf_chain* chain, nlattr** tca, const nlmsghdr* n, const tfilter_req* r,
                                  u32 protocol, u32 prio, bool prio_allocate, bool* chain_given, bool* tp_created,
                                  netlink_ext_ack* extack)
{
    {
        // The lock covers the lookup and the choice of priority but not the creation below, which
        // may have to load a module. Another request can insert the same instance in between, and
        // the insertion further down settles that.
        mutex_guard filters(&chain->filter_chain_lock);
        tcf_chain_info chain_info;
        tcf_proto* tp = tcf_chain_tp_find(chain, &chain_info, protocol, prio, prio_allocate);
        if (IS_ERR(tp)) {
            nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
            return tp;
        }
        if (tp)
            return tp;
        // A chain being flushed must not gain instances. -EAGAIN makes the caller release
        // everything and start again.
        if (chain->flushing)
            return ERR_PTR<tcf_proto>(-EAGAIN);
        if (tca[TCA_KIND] == nullptr || !protocol) {
            nl_set_err_msg(extack, "Filter kind and protocol must be specified");
            return ERR_PTR<tcf_proto>(-EINVAL);
        }
        if (!(n->nlmsg_flags & NLM_F_CREATE)) {
            nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
            return ERR_PTR<tcf_proto>(-ENOENT);
        }
        // After a lookup without a match, chain_info.pprev points to the link where a new instance
        // would go, so *pprev is the instance that will follow it, or null at the end of the list.
        if (prio_allocate)
            prio = tcf_auto_prio(*chain_info.pprev);
    }
    tcf_proto* tp_new = tcf_proto_create(r->name, protocol, prio, chain, r->rtnl_held, extack);
    if (IS_ERR(tp_new))
        return tp_new;
    // The request's chain reference goes to the new instance, and with it
    // when it is discarded.
    *chain_given = true;
    // If another request was faster, its instance comes back instead of tp_new. *tp_created then
    // stays false, and a later failure does not remove an instance that belongs to someone else.
    tcf_proto* tp = tcf_chain_tp_insert_unique(chain, tp_new, protocol, prio, r->rtnl_held);
    if (!IS_ERR(tp))
        *tp_created = tp == tp_new;
    return tp;
}


// Finds or creates the chain, the instance and then the filter, and lets the kind's change hook do
// the work. The handler is registered without RTNL and takes it only through tfilter_req_find.
// Each reference gained on the way is given back at the labels below, on success and failure
// alike.
int tc_new_tfilter(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    // Declared before the label so that it survives a replay. Everything after the label is
    // initialised again on each pass, so no pointer or flag of the earlier attempt leaks into the
    // next.
    bool replayed = false;
replay:
    nlattr* tca[TCA_MAX + 1];
    tcf_chain* chain = nullptr;
    tcf_proto* tp = nullptr;
    void* fh = nullptr;
    bool prio_allocate = false;
    bool tp_created = false;
    bool chain_given = false;
    u32 flags = 0;
    tfilter_req r{};
    // References into r, so what tfilter_req_find fills in is visible under the short names. They
    // stand up here, like the other locals, because a goto may not jump over an initialisation.
    Qdisc*& q = r.q;
    tcf_block*& block = r.block;
    bool& rtnl_held = r.rtnl_held;
    u32& parent = r.parent;
    int err = tc_parse_tca(n, tca, extack);
    if (err < 0)
        return err;
    auto* t = static_cast<tcmsg*>(nlmsg_data(n));
    u32 protocol = TC_H_MIN(t->tcm_info);
    u32 prio = TC_H_MAJ(t->tcm_info);
    if (prio == 0) {
        // A priority is to be chosen.
        if (!(n->nlmsg_flags & NLM_F_CREATE)) {
            nl_set_err_msg(extack, "Invalid filter command with priority of zero");
            return -ENOENT;
        }
        prio_allocate = true;
        // This value only steers the lookup. When a new instance is made, tcf_auto_prio replaces
        // it with the real priority.
        prio = TC_H_MAKE(0x80000000U, 0U);
    }
    err = tfilter_req_find(net, tca, t, false, replayed, &r, extack);
    if (err)
        goto errout;
    // Kept in the block for the dump, which has no class at hand for its messages and reports this
    // value as the parent.
    block->parent_classid = parent;
    chain = tcf_chain_get(block, r.chain_index, true);
    if (!chain) {
        nl_set_err_msg(extack, "Cannot create specified filter chain");
        err = -ENOMEM;
        goto errout;
    }
    tp = tfilter_find_or_create(chain, tca, n, &r, protocol, prio, prio_allocate, &chain_given, &tp_created, extack);
    if (IS_ERR(tp)) {
        err = int(PTR_ERR(tp));
        goto errout_tp;
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
        nl_set_err_msg(extack, "Specified filter kind does not match existing one");
        err = -EINVAL;
        goto errout;
    }
    fh = tp->ops->get(tp, t->tcm_handle);
    if (!fh) {
        if (!(n->nlmsg_flags & NLM_F_CREATE)) {
            nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
            err = -ENOENT;
            goto errout;
        }
    } else if (n->nlmsg_flags & NLM_F_EXCL) {
        // From the successful get onwards each early exit must give the filter back, as the common
        // exit releases only the instance and the chain.
        tfilter_put(tp, fh);
        nl_set_err_msg(extack, "Filter already exists");
        err = -EEXIST;
        goto errout;
    }
    if (chain->tmplt_ops && chain->tmplt_ops != tp->ops) {
        tfilter_put(tp, fh);
        nl_set_err_msg(extack, "Chain template is set to a different filter kind");
        err = -EINVAL;
        goto errout;
    }
    // A request without NLM_F_CREATE gets here only if its filter exists, since a missing one was
    // refused above. It is therefore a replacement and not a creation.
    if (!(n->nlmsg_flags & NLM_F_CREATE))
        flags |= TCA_ACT_FLAGS_REPLACE;
    if (!rtnl_held)
        flags |= TCA_ACT_FLAGS_NO_RTNL;
    // The lower half of the parent decides. A parent of 0xFFFFFFF2 has the minor 0xFFF2 and sets
    // the flag.
    if (TC_H_MIN(t->tcm_parent) == TC_H_MIN_INGRESS)
        flags |= TCA_ACT_FLAGS_AT_INGRESS;
    if (tcf_block_shared(block) || (q && (q->flags & QF_INGRESS)))
        flags |= TCA_ACT_FLAGS_SHARED_BLOCK;
    // The hook gets the address of fh and may put another filter in its place. The notification
    // and the put below therefore use fh as it stands after the call.
    err = tp->ops->change(net, skb, tp, r.cl, t->tcm_handle, tca, &fh, flags, extack);
    if (err == 0) {
        // The result is ignored on purpose of order: the filter is already in place, so a failed
        // announcement must not make the request look failed.
        tfilter_notify(net, skb, n, tp, block, q, parent, fh, RTM_NEWTFILTER, false, rtnl_held, extack);
        tfilter_put(tp, fh);
        tcf_proto_count_usesw(tp, true);
        if (q)
            q->flags &= ~QF_CAN_BYPASS;
    }
errout:
    // An instance made for this request alone would stay behind empty when the change fails. One
    // that existed before is left as it is.
    if (err && tp_created)
        tcf_chain_tp_delete_empty(chain, tp, rtnl_held, nullptr);
// Entered directly when tp is an error pointer, which skips the removal above. The instance is
// released before the chain it belongs to, and the chain only if its reference did not pass to a
// new instance, or it would be dropped twice.
errout_tp:
    if (chain) {
        if (tp && !IS_ERR(tp))
            tcf_proto_put(tp, rtnl_held, nullptr);
        if (!chain_given)
            tcf_chain_put(chain);
    }
    // Block, qdisc and RTNL are given back before err is examined, so a replay starts with nothing
    // held and looks everything up afresh.
    tfilter_req_release(&r);
    if (err == -EAGAIN) {
        // Replay the request, this time with RTNL. A second replay waits
        // for the request it races with (a flush, an instance being
        // destroyed) to finish: on this one non-preemptible CPU an
        // immediate replay would never let that request run again.
        if (replayed)
            schedule_timeout_uninterruptible(1);
        replayed = true;
        goto replay;
    }
    return err;
}

// Covers three cases: priority 0 flushes the whole chain, a priority without a handle removes one
// instance, and a handle removes one filter, along with its instance when that was the last.
// Unlike the handler for new filters it does not replay.
int tc_del_tfilter(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tca[TCA_MAX + 1];
    tcf_chain_info chain_info;
    tcf_chain* chain = nullptr;
    tcf_proto* tp = nullptr;
    void* fh = nullptr;
    tfilter_req r{};
    Qdisc*& q = r.q;
    tcf_block*& block = r.block;
    bool& rtnl_held = r.rtnl_held;
    u32& parent = r.parent;
    int err = tc_parse_tca(n, tca, extack);
    if (err < 0)
        return err;
    auto* t = static_cast<tcmsg*>(nlmsg_data(n));
    u32 protocol = TC_H_MIN(t->tcm_info);
    u32 prio = TC_H_MAJ(t->tcm_info);
    // A flush takes no narrower selection. A tcm_info of 0x00000008, for example, has protocol 8
    // but priority 0 and is refused, so a forgotten priority can't wipe a chain.
    if (prio == 0 && (protocol || t->tcm_handle || tca[TCA_KIND])) {
        nl_set_err_msg(extack, "Cannot flush filters with protocol, handle or kind set");
        return -ENOENT;
    }
    // A flush forces RTNL, because tfilter_notify_chain tells the kinds that it is held.
    err = tfilter_req_find(net, tca, t, prio == 0, false, &r, extack);
    if (err)
        goto errout;
    chain = tcf_chain_get(block, r.chain_index, false);
    if (!chain) {
        // Flushing a chain that does not exist leaves nothing to do.
        if (prio == 0) {
            err = 0;
        } else {
            nl_set_err_msg(extack, "Cannot find specified filter chain");
            err = -ENOENT;
        }
        goto errout;
    }
    if (prio == 0) {
        // Announced before the flush, as no instance is left to list afterwards.
        tfilter_notify_chain(net, skb, block, q, parent, n, chain, RTM_DELTFILTER, extack);
        tcf_chain_flush(chain, rtnl_held);
        err = 0;
        goto errout;
    }
    {
        mutex_guard filters(&chain->filter_chain_lock);
        tp = tcf_chain_tp_find(chain, &chain_info, protocol, prio, false);
        if (!tp || IS_ERR(tp)) {
            nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
            err = tp ? int(PTR_ERR(tp)) : -ENOENT;
            goto errout;
        }
        if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
            nl_set_err_msg(extack, "Specified filter kind does not match existing one");
            err = -EINVAL;
            goto errout;
        }
        // Without a handle the whole instance goes.
        if (t->tcm_handle == 0) {
            // All three steps happen under the filter lock, so no lookup that takes this lock can
            // find the instance halfway through its removal.
            tcf_proto_signal_destroying(chain, tp);
            tp->deleting = true;
            tcf_chain_tp_remove(chain, &chain_info, tp);
        }
    }
    if (t->tcm_handle == 0) {
        // Drops the reference the chain's list held. The one from the lookup remains until the
        // common exit, so tp can still be used for the message below. Neither put may be left out
        // or merged with the other.
        tcf_proto_put(tp, rtnl_held, nullptr);
        tfilter_notify(net, skb, n, tp, block, q, parent, nullptr, RTM_DELTFILTER, false, rtnl_held, extack);
        err = 0;
        goto errout;
    }
    fh = tp->ops->get(tp, t->tcm_handle);
    if (!fh) {
        nl_set_err_msg(extack, "Specified filter handle not found");
        err = -ENOENT;
    } else {
        bool last = false;
        err = tfilter_del_notify(net, skb, n, tp, block, q, parent, fh, &last, rtnl_held, extack);
        if (err)
            goto errout;
        // The kind reported that no filter is left, so the now empty instance is handed over for
        // removal. The lookup's reference keeps tp valid during the call.
        if (last)
            tcf_chain_tp_delete_empty(chain, tp, rtnl_held, extack);
    }
errout:
    if (chain) {
        if (tp && !IS_ERR(tp))
            tcf_proto_put(tp, rtnl_held, nullptr);
        tcf_chain_put(chain);
    }
    tfilter_req_release(&r);
    return err;
}

// Looks up one filter and sends it to the requester alone. It creates nothing, so a missing chain,
// instance or handle is an error, and the priority must be given since there is nothing to
// allocate.
int tc_get_tfilter(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tca[TCA_MAX + 1];
    tcf_chain_info chain_info;
    tcf_chain* chain = nullptr;
    tcf_proto* tp = nullptr;
    void* fh = nullptr;
    tfilter_req r{};
    Qdisc*& q = r.q;
    tcf_block*& block = r.block;
    bool& rtnl_held = r.rtnl_held;
    u32& parent = r.parent;
    int err = tc_parse_tca(n, tca, extack);
    if (err < 0)
        return err;
    auto* t = static_cast<tcmsg*>(nlmsg_data(n));
    u32 protocol = TC_H_MIN(t->tcm_info);
    u32 prio = TC_H_MAJ(t->tcm_info);
    if (prio == 0) {
        nl_set_err_msg(extack, "Invalid filter command with priority of zero");
        return -ENOENT;
    }
    err = tfilter_req_find(net, tca, t, false, false, &r, extack);
    if (err)
        goto errout;
    chain = tcf_chain_get(block, r.chain_index, false);
    if (!chain) {
        nl_set_err_msg(extack, "Cannot find specified filter chain");
        err = -EINVAL;
        goto errout;
    }
    {
        // The lock is needed only for the search. The reference taken there keeps the instance
        // alive after the guard ends.
        mutex_guard filters(&chain->filter_chain_lock);
        tp = tcf_chain_tp_find(chain, &chain_info, protocol, prio, false);
    }
    if (!tp || IS_ERR(tp)) {
        nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
        err = tp ? int(PTR_ERR(tp)) : -ENOENT;
        goto errout;
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
        nl_set_err_msg(extack, "Specified filter kind does not match existing one");
        err = -EINVAL;
        goto errout;
    }
    fh = tp->ops->get(tp, t->tcm_handle);
    if (!fh) {
        nl_set_err_msg(extack, "Specified filter handle not found");
        err = -ENOENT;
    } else {
        // A null extack is passed so that no warning text is copied into the answer as
        // TCA_EXT_WARN_MSG.
        err = tfilter_notify(net, skb, n, tp, block, q, parent, fh, RTM_NEWTFILTER, true, rtnl_held, nullptr);
        if (err < 0)
            nl_set_err_msg(extack, "Failed to send filter notify message");
        tfilter_put(tp, fh);
    }
errout:
    if (chain) {
        if (tp && !IS_ERR(tp))
            tcf_proto_put(tp, rtnl_held, nullptr);
        tcf_chain_put(chain);
    }
    tfilter_req_release(&r);
    return err;
}

// ---- Filter dump ----

// The block a dump lists: by index (with a reference), or that of the
// qdisc (root for parent 0) or its class; null when any is missing.
tcf_block* tc_dump_find_block(struct net* net, const tcmsg* tcm, Qdisc** qp)
{
    if (u32(tcm->tcm_ifindex) == TCF_BLOCK_MARKER)
        return tcf_block_refcnt_get(net, tcm->tcm_parent);
    net_device* dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return nullptr;
    // The upper half of the parent names the qdisc and the whole value the class. Parent
    // 0x00010002 looks up qdisc 0x00010000 and then class 0x00010002 in it, while 0x00010000 has
    // no minor and leaves the class at 0.
    Qdisc* q = tcm->tcm_parent ? qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent)) : dev->qdisc;
    if (!q)
        return nullptr;
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops || !cops->tcf_block)
        return nullptr;
    unsigned long cl = 0;
    if (TC_H_MIN(tcm->tcm_parent)) {
        cl = cops->find(q, tcm->tcm_parent);
        if (cl == 0)
            return nullptr;
    }
    *qp = q;
    return cops->tcf_block(q, cl, nullptr);
}

// The walker must stay the first member: the kind's walk hands back only a pointer to it, and
// tcf_node_dump casts that to the whole structure.
struct tcf_dump_args {
    tcf_walker w;
    sk_buff* skb;
    netlink_callback* cb;
    tcf_block* block;
    Qdisc* q;
    u32 parent;
    bool terse_dump;
};

// Called by the kind's walk for each filter. A negative result means the buffer is full, and the
// message has then been trimmed away again.
int tcf_node_dump(tcf_proto* tp, void* n, tcf_walker* arg)
{
    auto* a = reinterpret_cast<tcf_dump_args*>(arg);
    struct net* net = sock_net(a->cb->skb->sk);
    return tcf_fill_node(net, a->skb, tp, a->block, a->q, a->parent, n, NETLINK_CB(a->cb->skb).portid,
                         a->cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWTFILTER, a->terse_dump, true, nullptr);
}

// Writes the chain's instances from index_start on and returns true when the buffer is full.
// *p_index counts instances across all chains of the dump, including those filtered out, so it
// stays a valid position for the next call. cb->args[1] holds the progress within the instance and
// cb->args[2] the kind's own cookie.
bool tcf_chain_dump(tcf_chain* chain, Qdisc* q, u32 parent, sk_buff* skb, netlink_callback* cb, long index_start,
                    long* p_index, bool terse)
{
    struct net* net = sock_net(skb->sk);
    tcf_block* block = chain->block;
    auto* tcm = static_cast<const tcmsg*>(nlmsg_data(cb->nlh));
    tcf_proto* tp = nullptr;
    tcf_dump_args arg{};
    for (tp = __tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp), (*p_index)++) {
        if (*p_index < index_start)
            continue;
        if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
            continue;
        if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
            continue;
        // Saved progress belongs only to the instance where the last call stopped. If that was
        // number 3, its progress is used at index 3 and cleared from index 4 on, or the next
        // instance would skip filters of its own.
        if (*p_index > index_start)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        // Zero means that the instance's own message has not been sent. It becomes 1 only after
        // the message fitted, so a full buffer here repeats it in the next call.
        if (cb->args[1] == 0) {
            if (tcf_fill_node(net, skb, tp, block, q, parent, nullptr, NETLINK_CB(cb->skb).portid,
                              cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWTFILTER, false, true, nullptr) <= 0)
                goto errout;
            cb->args[1] = 1;
        }
        if (!tp->ops->walk)
            continue;
        arg.w.fn = tcf_node_dump;
        arg.skb = skb;
        arg.cb = cb;
        arg.block = block;
        arg.q = q;
        arg.parent = parent;
        arg.w.stop = 0;
        // args[1] is one more than the number of filters done, as the instance's message counts as
        // the first. If the walk leaves count at 5, 6 is stored below and the next call skips 5.
        arg.w.skip = int(cb->args[1] - 1);
        arg.w.count = 0;
        arg.w.cookie = (unsigned long)cb->args[2];
        arg.terse_dump = terse;
        tp->ops->walk(tp, &arg.w, true);
        cb->args[2] = long(arg.w.cookie);
        cb->args[1] = arg.w.count + 1;
        if (arg.w.stop)
            goto errout;
    }
    return false;
errout:
    // The loop step normally hands tp on to tcf_get_next_proto. Leaving in the middle of the loop
    // bypasses that, so the reference is dropped here.
    tcf_proto_put(tp, true, nullptr);
    return true;
}

// The dump policy: only the flags, whose one valid bit asks for a terse
// dump. The chain index is checked by hand to be a u32.
constexpr tca_policy_table make_dump_policy()
{
    tca_policy_table t{};
    t.p[TCA_DUMP_FLAGS].kind = nla_kind_bitfield32;
    t.p[TCA_DUMP_FLAGS].bitfield32_valid = TCA_DUMP_FLAGS_TERSE;
    return t;
}
const tca_policy_table tcf_tfilter_dump_policy = make_dump_policy();

// Called repeatedly until it adds nothing to the buffer. cb->args[0] keeps the number of the
// instance to go on with. Once all are sent it equals their count, so the next call passes over
// each one, returns 0 and the dump ends.
int tc_dump_tfilter(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tca[TCA_MAX + 1];
    Qdisc* q = nullptr;
    tcf_block* block;
    auto* tcm = static_cast<const tcmsg*>(nlmsg_data(cb->nlh));
    bool terse_dump = false;
    long index_start;
    long index;
    u32 parent;
    // A request too short for a tcmsg ends the dump with no entries instead of an error, and so
    // does a block that is not found.
    if (cb->nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(tcmsg))
        return int(skb->len);
    int err = __nla_parse(tca, TCA_MAX, nlmsg_attrdata(cb->nlh, sizeof(tcmsg)), nlmsg_attrlen(cb->nlh, sizeof(tcmsg)),
                          tcf_tfilter_dump_policy.p, nla_validate_liberal, cb->extack);
    if (err)
        return err;
    // A chain index shorter than four bytes would be read past its end.
    if (tca[TCA_CHAIN] && nla_len(tca[TCA_CHAIN]) != sizeof(u32))
        return -EINVAL;
    if (tca[TCA_DUMP_FLAGS]) {
        auto* flags = static_cast<const nla_bitfield32*>(nla_data(tca[TCA_DUMP_FLAGS]));
        terse_dump = flags->value & TCA_DUMP_FLAGS_TERSE;
    }
    block = tc_dump_find_block(net, tcm, &q);
    if (!block)
        goto out;
    if (u32(tcm->tcm_ifindex) == TCF_BLOCK_MARKER) {
        // A shared block named by index is reported without a qdisc.
        parent = 0;
    } else {
        parent = block->parent_classid;
        // A shared block has no single qdisc to name. With q null, tcf_fill_node reports the
        // marker and the block index instead.
        if (tcf_block_shared(block))
            q = nullptr;
    }
    index_start = cb->args[0];
    index = 0;
    for (tcf_chain* chain = __tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        if (tca[TCA_CHAIN] && nla_get_u32(tca[TCA_CHAIN]) != chain->index)
            continue;
        if (tcf_chain_dump(chain, q, parent, skb, cb, index_start, &index, terse_dump)) {
            // The loop step would have passed this chain on to tcf_get_next_chain; breaking out
            // leaves its reference to be dropped here.
            tcf_chain_put(chain);
            err = -EMSGSIZE;
            break;
        }
    }
    if (u32(tcm->tcm_ifindex) == TCF_BLOCK_MARKER)
        __tcf_block_put(block, nullptr, nullptr, true);
    cb->args[0] = index;
out:
    // A full buffer with nothing in it: the one message does not fit.
    if (skb->len == 0 && err)
        return err;
    return int(skb->len);
}

// ---- Chain messages ----

int tc_chain_fill_node(const tcf_proto_ops* tmplt_ops, void* tmplt_priv, u32 chain_index, struct net* net,
                       sk_buff* skb, tcf_block* block, u32 portid, u32 seq, u16 flags, int event,
                       netlink_ext_ack* extack)
{
    u8* b = skb_tail_pointer(skb);
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        goto out_nlmsg_trim;
    {
        auto* tcm = static_cast<tcmsg*>(nlmsg_data(nlh));
        *tcm = {};
        if (block->q) {
            tcm->tcm_ifindex = qdisc_dev(block->q)->ifindex;
            tcm->tcm_parent = block->q->handle;
        } else {
            tcm->tcm_ifindex = int(TCF_BLOCK_MARKER);
            tcm->tcm_parent = block->block_index;
        }
        if (nla_put_u32(skb, TCA_CHAIN, chain_index))
            goto nla_put_failure;
        if (tmplt_ops) {
            if (nla_put_string(skb, TCA_KIND, tmplt_ops->kind))
                goto nla_put_failure;
            // Called without testing the hook, because tc_chain_tmplt_add accepts only kinds that
            // have it.
            if (tmplt_ops->tmplt_dump(skb, net, tmplt_priv) < 0)
                goto nla_put_failure;
        }
        if (extack && extack->_msg && nla_put_string(skb, TCA_EXT_WARN_MSG, extack->_msg))
            goto nla_put_failure;
        nlh->nlmsg_len = u32(skb_tail_pointer(skb) - b);
        return int(skb->len);
    }
out_nlmsg_trim:
nla_put_failure:
    nlmsg_trim(skb, b);
    return -EMSGSIZE;
}

}  // namespace

int tc_chain_notify(tcf_chain* chain, sk_buff* oskb, u32 seq, u16 flags, int event, bool unicast,
                    netlink_ext_ack* extack)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    tcf_block* block = chain->block;
    struct net* net = block->net;
    if (!unicast && !(flags & NLM_F_ECHO) && !tc_listeners(net))
        return 0;
    sk_buff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // There is a single try with NLMSG_GOODSIZE; a message that does not fit is given up with
    // -EINVAL and the buffer freed.
    if (tc_chain_fill_node(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, skb, block, portid, seq, flags,
                           event, extack) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (unicast)
        return rtnl_unicast(skb, net, portid);
    return rtnetlink_send(skb, net, portid, RTNLGRP_TC, flags & NLM_F_ECHO);
}

// Has no way to report failure: the deletion goes ahead whatever happens to the message, so a lack
// of memory or space just drops it.
void tc_chain_notify_delete(const tcf_proto_ops* tmplt_ops, void* tmplt_priv, u32 chain_index, tcf_block* block,
                            sk_buff* oskb, u32 seq)
{
    struct net* net = block->net;
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    if (!tc_listeners(net))
        return;
    sk_buff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return;
    if (tc_chain_fill_node(tmplt_ops, tmplt_priv, chain_index, net, skb, block, portid, seq, 0, RTM_DELCHAIN,
                           nullptr) <= 0) {
        kfree_skb(skb);
        return;
    }
    rtnetlink_send(skb, net, portid, RTNLGRP_TC, 0);
}

namespace {

// Without a kind the chain simply has no template. The chain's fields are set only after each step
// has succeeded, so a failure leaves no half-made template behind.
int tc_chain_tmplt_add(tcf_chain* chain, struct net* net, nlattr** tca, netlink_ext_ack* extack)
{
    char name[16];
    if (!tca[TCA_KIND])
        return 0;
    if (tcf_proto_check_kind(tca[TCA_KIND], name)) {
        nl_set_err_msg(extack, "Specified TC chain template name too long");
        return -EINVAL;
    }
    // The lookup comes with a reference on the kind's module. Both failure paths below give it
    // back, while on success it stays with the chain's template.
    const tcf_proto_ops* ops = tcf_proto_lookup_ops(name, true, extack);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    if (!ops->tmplt_create || !ops->tmplt_destroy || !ops->tmplt_dump || !ops->tmplt_reoffload) {
        nl_set_err_msg(extack, "Chain templates are not supported with specified classifier");
        module_put(ops->owner);
        return -EOPNOTSUPP;
    }
    void* tmplt_priv = ops->tmplt_create(net, chain, tca, extack);
    if (IS_ERR(tmplt_priv)) {
        module_put(ops->owner);
        return int(PTR_ERR(tmplt_priv));
    }
    chain->tmplt_ops = ops;
    chain->tmplt_priv = tmplt_priv;
    return 0;
}

// The chain a chain request names, with a reference, under the block lock:
// a new chain (or one only goto actions hold, taken over) with its explicit
// reference too for RTM_NEWCHAIN, an existing visible one for the others.
tcf_chain* tc_chain_take(tcf_block* block, u32 chain_index, const nlmsghdr* n, netlink_ext_ack* extack)
{
    mutex_guard g(&block->lock);
    tcf_chain* chain = tcf_chain_lookup(block, chain_index);
    if (n->nlmsg_type != RTM_NEWCHAIN) {
        // A chain held only by goto actions is treated as absent, since the administrator never
        // made it.
        if (!chain || tcf_chain_held_by_acts_only(chain)) {
            nl_set_err_msg(extack, "Cannot find specified filter chain");
            return ERR_PTR<tcf_chain>(-EINVAL);
        }
        tcf_chain_hold(chain);
        return chain;
    }
    if (chain) {
        if (!tcf_chain_held_by_acts_only(chain)) {
            nl_set_err_msg(extack, "Filter chain already exists");
            return ERR_PTR<tcf_chain>(-EEXIST);
        }
        // A chain only goto actions hold is taken over.
        tcf_chain_hold(chain);
    } else {
        if (!(n->nlmsg_flags & NLM_F_CREATE)) {
            nl_set_err_msg(extack, "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
            return ERR_PTR<tcf_chain>(-ENOENT);
        }
        chain = tcf_chain_create(block, chain_index);
        if (!chain) {
            nl_set_err_msg(extack, "Failed to create filter chain");
            return ERR_PTR<tcf_chain>(-ENOMEM);
        }
    }
    // The explicit reference.
    tcf_chain_hold(chain);
    chain->explicitly_created = true;
    return chain;
}

// Serves all three chain requests with RTNL held throughout, which is why true is passed for it
// everywhere. The request's reference is dropped at errout, while the explicit one is a separate
// matter for each case.
int tc_ctl_chain(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
replay:
    nlattr* tca[TCA_MAX + 1];
    tcf_chain* chain;
    Qdisc* q = nullptr;
    unsigned long cl = 0;
    int err = tc_parse_tca(n, tca, extack);
    if (err < 0)
        return err;
    auto* t = static_cast<tcmsg*>(nlmsg_data(n));
    u32 parent = t->tcm_parent;
    tcf_block* block = nullptr;
    u32 chain_index;
    err = __tcf_qdisc_find(net, &q, &parent, t->tcm_ifindex, true, extack);
    if (err)
        return err;
    err = __tcf_qdisc_cl_find(q, parent, &cl, t->tcm_ifindex, extack);
    if (err)
        goto errout_block_release;
    block = __tcf_block_find(net, q, cl, t->tcm_ifindex, t->tcm_parent, extack);
    if (IS_ERR(block)) {
        err = int(PTR_ERR(block));
        goto errout_block_release;
    }
    chain_index = tc_chain_index(tca);
    if (chain_index > TC_ACT_CHAIN_MAX) {
        nl_set_err_msg(extack, "Specified chain index exceeds upper limit");
        err = -EINVAL;
        goto errout_block_release;
    }
    chain = tc_chain_take(block, chain_index, n, extack);
    if (IS_ERR(chain)) {
        err = int(PTR_ERR(chain));
        goto errout_block_release;
    }

    switch (n->nlmsg_type) {
    case RTM_NEWCHAIN:
        err = tc_chain_tmplt_add(chain, net, tca, extack);
        if (err) {
            // Undoes the explicit reference of tc_chain_take; the request's own goes at errout. If
            // it stayed, a replay after -EAGAIN would find the chain and answer -EEXIST.
            __tcf_chain_put(chain, false, true);
            goto errout;
        }
        tc_chain_notify(chain, nullptr, 0, NLM_F_CREATE | NLM_F_EXCL, RTM_NEWCHAIN, false, nullptr);
        break;
    case RTM_DELCHAIN:
        // The order is fixed: instances are announced while still listed, then flushed, and only
        // then is the explicit reference dropped. The request's reference keeps the chain valid
        // until errout.
        tfilter_notify_chain(net, skb, block, q, parent, n, chain, RTM_DELTFILTER, extack);
        tcf_chain_flush(chain, true);
        __tcf_chain_put(chain, false, true);
        break;
    case RTM_GETCHAIN:
        err = tc_chain_notify(chain, skb, n->nlmsg_seq, n->nlmsg_flags, n->nlmsg_type, true, extack);
        if (err < 0)
            nl_set_err_msg(extack, "Failed to send chain notify message");
        break;
    default:
        err = -EOPNOTSUPP;
        nl_set_err_msg(extack, "Unsupported message type");
        goto errout;
    }
errout:
    tcf_chain_put(chain);
errout_block_release:
    tcf_block_release(q, block, true);
    // Only a new chain can need this, when the template's kind was not ready at first. All
    // references are back by now, so the request starts from the beginning.
    if (err == -EAGAIN && n->nlmsg_type == RTM_NEWCHAIN)
        goto replay;
    return err;
}

int tc_dump_chain(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tca[TCA_MAX + 1];
    Qdisc* q = nullptr;
    tcf_block* block;
    auto* tcm = static_cast<const tcmsg*>(nlmsg_data(cb->nlh));
    long index_start;
    long index;
    int err = 0;
    if (cb->nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(tcmsg))
        return int(skb->len);
    err = __nla_parse(tca, TCA_MAX, nlmsg_attrdata(cb->nlh, sizeof(tcmsg)), nlmsg_attrlen(cb->nlh, sizeof(tcmsg)),
                      rtm_tca_policy.p, nla_validate_liberal, cb->extack);
    if (err)
        return err;
    block = tc_dump_find_block(net, tcm, &q);
    if (!block)
        goto out;
    index_start = cb->args[0];
    index = 0;
    {
        // The chain list is walked directly, without a reference per chain, so the block lock must
        // be held for the whole walk, including the filling of messages.
        mutex_guard g(&block->lock);
        tcf_chain* chain;
        list_for_each_entry(chain, &block->chain_list, list)
        {
            if (tca[TCA_CHAIN] && nla_get_u32(tca[TCA_CHAIN]) != chain->index)
                continue;
            if (index < index_start) {
                index++;
                continue;
            }
            if (tcf_chain_held_by_acts_only(chain))
                continue;
            err = tc_chain_fill_node(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, skb, block,
                                     NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWCHAIN,
                                     nullptr);
            // Leaves index on the chain that did not fit, so the next call begins with it again.
            if (err <= 0)
                break;
            index++;
        }
    }
    // Placed after the guard's scope, because dropping the last reference may free the block
    // together with the lock.
    if (u32(tcm->tcm_ifindex) == TCF_BLOCK_MARKER)
        __tcf_block_put(block, nullptr, nullptr, true);
    cb->args[0] = index;
out:
    // Only a message that does not fit an empty buffer is an error.
    if (skb->len == 0 && err)
        return err;
    return int(skb->len);
}

}  // namespace

void tc_filter_register_handlers()
{
    // The filter handlers are registered as unlocked because they decide about RTNL themselves,
    // request by request. The chain handlers below are registered without that flag and count on
    // the caller holding it.
    rtnl_register(AF_UNSPEC, RTM_NEWTFILTER, tc_new_tfilter, nullptr, RTNL_HANDLER_UNLOCKED);
    rtnl_register(AF_UNSPEC, RTM_DELTFILTER, tc_del_tfilter, nullptr, RTNL_HANDLER_UNLOCKED);
    rtnl_register(AF_UNSPEC, RTM_GETTFILTER, tc_get_tfilter, tc_dump_tfilter, RTNL_HANDLER_UNLOCKED);
    rtnl_register(AF_UNSPEC, RTM_NEWCHAIN, tc_ctl_chain, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELCHAIN, tc_ctl_chain, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_GETCHAIN, tc_ctl_chain, tc_dump_chain, 0);
}

}  // namespace orvek
