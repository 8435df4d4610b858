// The filter tests' classifier kind "clstest": filters that match on the
// packet mark or on one byte of the packet, each with a handle, a class
// id, a verdict (or a goto chain), an action extension, dumps, a walk and
// chain templates; its unlocked flag is switched by the tests. "clsplain"
// is the same kind without templates, "clsmod" a copy a module request
// registers, and "clshw" the kind with templates that pushes its filters
// to the block's offload callbacks and replays them. The host tests and
// the filter fuzz target use them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <orvek/act_api.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/skbuff.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/slab.h>
#include <orvek/timer.h>

namespace clstest {

using namespace orvek;

// Attributes inside TCA_OPTIONS.
enum : u16 {
    CT_MARK = 1,     // u32: matches skb->mark (0: every packet)
    CT_CLASSID = 2,  // u32
    CT_VERDICT = 3,  // u32 (a signed verdict)
    CT_ACT = 4,      // nested action list, for the extension
    CT_FAIL = 5,     // flag: the change fails
    CT_BYTE = 6,     // u32: offset << 8 | value, matched instead of the mark
    CT_GOTO = 7,     // u32: the verdict is a goto to this chain
    CT_FLAGS = 8,    // u32: the filter flags (skip_hw 1, skip_sw 2)
    CT_MAX = 8,
};

struct ct_filter {
    u32 handle = 0;
    u32 mark = 0;
    int byte_off = -1;
    u8 byte = 0;
    u32 classid = 0;
    int verdict = TC_ACT_OK;
    tcf_chain* goto_chain = nullptr;
    tcf_exts exts{};
    unsigned long bound_class = 0;  // what the class-binding walk gave
    u32 hw_flags = 0;               // the flags word, in-hardware bit included
    unsigned int in_hw_count = 0;
};

// What "clshw" hands the block's callbacks (setup type CT_SETUP_TYPE).
constexpr int CT_SETUP_TYPE = 200;
enum ct_hw_command : int { CT_HW_ADD = 1, CT_HW_DEL = 2 };
struct ct_hw_request {
    ct_hw_command command;
    const ct_filter* filter;
};

// The templates replayed to callbacks: (add, chain index) in order.
inline std::vector<std::pair<bool, u32>>& tmplt_replays()
{
    static std::vector<std::pair<bool, u32>> v;
    return v;
}

struct ct_head {
    std::vector<ct_filter*> filters;
    u32 next_handle = 1;
};

inline int& changes_seen()
{
    static int n;
    return n;
}

// Ticks a change sleeps before it changes anything (0: none), so that
// requests running without RTNL interleave there.
inline long& change_sleep_ticks()
{
    static long t;
    return t;
}

inline ct_head* head_of(const tcf_proto* tp) { return static_cast<ct_head*>(tp->root); }

inline int ct_classify(sk_buff* skb, const tcf_proto* tp, tcf_result* res)
{
    ct_head* h = head_of(tp);
    if (!h)
        return TC_ACT_UNSPEC;
    for (ct_filter* f : h->filters) {
        bool match = f->byte_off >= 0 ? (unsigned(f->byte_off) < skb->len && skb->data[f->byte_off] == f->byte)
                                      : (!f->mark || skb->mark == f->mark);
        if (!match)
            continue;
        res->classid = f->classid;
        res->cls = 0;
        if (f->goto_chain)
            res->goto_tp = f->goto_chain->filter_chain;
        if (f->exts.nr_actions) {
            int r = tcf_action_exec(skb, f->exts.actions, f->exts.nr_actions, res);
            if (r != TC_ACT_OK)
                return r;
        }
        return f->verdict;
    }
    return TC_ACT_UNSPEC;
}

inline int ct_init(tcf_proto* tp)
{
    tp->root = new ct_head;
    return 0;
}

inline void ct_free(ct_filter* f)
{
    if (f->goto_chain)
        tcf_chain_put_by_act(f->goto_chain);
    tcf_exts_destroy(&f->exts);
    delete f;
}

// An offloaded filter is taken out of hardware before it goes.
inline void ct_hw_destroy(tcf_proto* tp, ct_filter* f, bool rtnl_held)
{
    if (!tp->ops->reoffload || (f->hw_flags & TCA_CLS_FLAGS_SKIP_HW))
        return;
    ct_hw_request req{CT_HW_DEL, f};
    tc_setup_cb_destroy(tp->chain->block, tp, CT_SETUP_TYPE, &req, false, &f->hw_flags, &f->in_hw_count, rtnl_held);
}

inline void ct_destroy(tcf_proto* tp, bool rtnl_held, netlink_ext_ack*)
{
    ct_head* h = head_of(tp);
    for (ct_filter* f : h->filters) {
        ct_hw_destroy(tp, f, rtnl_held);
        ct_free(f);
    }
    delete h;
    tp->root = nullptr;
}

inline void* ct_get(tcf_proto* tp, u32 handle)
{
    for (ct_filter* f : head_of(tp)->filters)
        if (f->handle == handle)
            return f;
    return nullptr;
}

inline void ct_put(tcf_proto*, void*) {}

inline int ct_change(struct net* net, sk_buff*, tcf_proto* tp, unsigned long, u32 handle, nlattr** tca, void** arg,
                     u32 flags, netlink_ext_ack* extack)
{
    changes_seen()++;
    if (change_sleep_ticks())
        schedule_timeout_uninterruptible(change_sleep_ticks());
    nlattr* tb[CT_MAX + 1] = {};
    if (tca[TCA_OPTIONS]) {
        int err = __nla_parse(tb, CT_MAX, static_cast<const nlattr*>(nla_data(tca[TCA_OPTIONS])),
                              nla_len(tca[TCA_OPTIONS]), nullptr, nla_validate_liberal, extack);
        if (err < 0)
            return err;
    }
    if (tb[CT_FAIL]) {
        nl_set_err_msg(extack, "clstest: refused");
        return -EINVAL;
    }
    ct_head* h = head_of(tp);
    auto* f = new ct_filter;
    int err = tcf_exts_init(&f->exts, net, CT_ACT, 0);
    if (err) {
        delete f;
        return err;
    }
    err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &f->exts, flags, extack);
    if (err) {
        tcf_exts_destroy(&f->exts);
        delete f;
        return err;
    }
    if (tb[CT_MARK])
        f->mark = nla_get_u32(tb[CT_MARK]);
    if (tb[CT_BYTE]) {
        u32 v = nla_get_u32(tb[CT_BYTE]);
        f->byte_off = int(v >> 8);
        f->byte = u8(v);
    }
    if (tb[CT_CLASSID])
        f->classid = nla_get_u32(tb[CT_CLASSID]);
    if (tb[CT_VERDICT])
        f->verdict = int(nla_get_u32(tb[CT_VERDICT]));
    if (tb[CT_GOTO]) {
        u32 idx = nla_get_u32(tb[CT_GOTO]);
        f->goto_chain = tcf_chain_get_by_act(tp->chain->block, idx);
        if (!f->goto_chain) {
            ct_free(f);
            return -ENOMEM;
        }
        f->verdict = TC_ACT_GOTO_CHAIN | int(idx);
    }
    auto* old = static_cast<ct_filter*>(*arg);
    f->handle = old ? old->handle : handle ? handle : h->next_handle++;
    if (tb[CT_FLAGS])
        f->hw_flags = nla_get_u32(tb[CT_FLAGS]) & (TCA_CLS_FLAGS_SKIP_HW | TCA_CLS_FLAGS_SKIP_SW);
    if (tp->ops->reoffload && !(f->hw_flags & TCA_CLS_FLAGS_SKIP_HW)) {
        // Offloading kinds stop at the first refusal only for filters
        // that cannot fall back to the software path.
        bool skip_sw = f->hw_flags & TCA_CLS_FLAGS_SKIP_SW;
        bool rtnl_held = !(flags & TCA_ACT_FLAGS_NO_RTNL);
        ct_hw_request req{CT_HW_ADD, f};
        tcf_block* block = tp->chain->block;
        err = old ? tc_setup_cb_replace(block, tp, CT_SETUP_TYPE, &req, skip_sw, &old->hw_flags, &old->in_hw_count,
                                        &f->hw_flags, &f->in_hw_count, rtnl_held)
                  : tc_setup_cb_add(block, tp, CT_SETUP_TYPE, &req, skip_sw, &f->hw_flags, &f->in_hw_count,
                                    rtnl_held);
        if (!err && skip_sw && !f->in_hw_count)
            err = -EINVAL;
        if (err) {
            ct_free(f);
            return err;
        }
    }
    if (old) {
        for (auto& p : h->filters)
            if (p == old)
                p = f;
        ct_free(old);
    } else {
        h->filters.push_back(f);
    }
    *arg = f;
    return 0;
}

inline int ct_delete(tcf_proto* tp, void* arg, bool* last, bool rtnl_held, netlink_ext_ack*)
{
    ct_head* h = head_of(tp);
    for (size_t i = 0; i < h->filters.size(); i++)
        if (h->filters[i] == arg) {
            ct_hw_destroy(tp, h->filters[i], rtnl_held);
            ct_free(h->filters[i]);
            h->filters.erase(h->filters.begin() + long(i));
            break;
        }
    *last = h->filters.empty();
    return 0;
}

inline void ct_walk(tcf_proto* tp, tcf_walker* w, bool)
{
    ct_head* h = head_of(tp);
    for (ct_filter* f : h->filters) {
        if (w->count < w->skip) {
            w->count++;
            continue;
        }
        if (w->fn(tp, f, w) < 0) {
            w->stop = 1;
            return;
        }
        w->count++;
    }
}

inline int ct_dump(struct net*, tcf_proto*, void* fh, sk_buff* skb, tcmsg* t, bool)
{
    auto* f = static_cast<ct_filter*>(fh);
    t->tcm_handle = f->handle;
    nlattr* nest = nla_nest_start_noflag(skb, TCA_OPTIONS);
    if (!nest || nla_put_u32(skb, CT_MARK, f->mark) || nla_put_u32(skb, CT_CLASSID, f->classid) ||
        nla_put_u32(skb, CT_VERDICT, u32(f->verdict)) || tcf_exts_dump(skb, &f->exts) < 0)
        return -1;
    nla_nest_end(skb, nest);
    return int(skb->len);
}

inline int ct_terse_dump(struct net*, tcf_proto*, void* fh, sk_buff* skb, tcmsg* t, bool)
{
    t->tcm_handle = static_cast<ct_filter*>(fh)->handle;
    return int(skb->len);
}

inline void ct_bind_class(void* fh, u32 classid, unsigned long cl, void*, unsigned long)
{
    auto* f = static_cast<ct_filter*>(fh);
    if (f->classid == classid)
        f->bound_class = cl;
}

inline void* ct_tmplt_create(struct net*, tcf_chain*, nlattr** tca, netlink_ext_ack* extack)
{
    auto* mark = static_cast<u32*>(kzalloc(sizeof(u32), GFP_KERNEL));
    if (tca[TCA_OPTIONS]) {
        nlattr* tb[CT_MAX + 1] = {};
        __nla_parse(tb, CT_MAX, static_cast<const nlattr*>(nla_data(tca[TCA_OPTIONS])), nla_len(tca[TCA_OPTIONS]),
                    nullptr, nla_validate_liberal, extack);
        if (tb[CT_FAIL]) {
            kfree(mark);
            nl_set_err_msg(extack, "clstest: template refused");
            return ERR_PTR(-EINVAL);
        }
        if (tb[CT_MARK])
            *mark = nla_get_u32(tb[CT_MARK]);
    }
    return mark;
}

inline void ct_tmplt_destroy(void* priv) { kfree(priv); }

inline int ct_tmplt_dump(sk_buff* skb, struct net*, void* priv)
{
    nlattr* nest = nla_nest_start_noflag(skb, TCA_OPTIONS);
    if (!nest || nla_put_u32(skb, CT_MARK, *static_cast<u32*>(priv)))
        return -1;
    nla_nest_end(skb, nest);
    return int(skb->len);
}

inline void ct_tmplt_reoffload(tcf_chain* chain, bool add, flow_setup_cb_t, void*)
{
    tmplt_replays().push_back({add, chain->index});
}

// Replays the filters to one callback; adding stops at the first error.
inline int ct_reoffload(tcf_proto* tp, bool add, flow_setup_cb_t cb, void* cb_priv, netlink_ext_ack*)
{
    for (ct_filter* f : head_of(tp)->filters) {
        if (f->hw_flags & TCA_CLS_FLAGS_SKIP_HW)
            continue;
        ct_hw_request req{add ? CT_HW_ADD : CT_HW_DEL, f};
        int err = tc_setup_cb_reoffload(tp->chain->block, tp, add, cb, CT_SETUP_TYPE, &req, cb_priv, &f->hw_flags,
                                        &f->in_hw_count);
        if (err && add)
            return err;
    }
    return 0;
}

inline tcf_proto_ops make_kind(const char* name, bool templates)
{
    tcf_proto_ops o{};
    std::strcpy(o.kind, name);
    o.classify = ct_classify;
    o.init = ct_init;
    o.destroy = ct_destroy;
    o.get = ct_get;
    o.put = ct_put;
    o.change = ct_change;
    o.delete_ = ct_delete;
    o.walk = ct_walk;
    o.dump = ct_dump;
    o.terse_dump = ct_terse_dump;
    o.bind_class = ct_bind_class;
    if (templates) {
        o.tmplt_create = ct_tmplt_create;
        o.tmplt_destroy = ct_tmplt_destroy;
        o.tmplt_dump = ct_tmplt_dump;
        o.tmplt_reoffload = ct_tmplt_reoffload;
    }
    return o;
}

inline tcf_proto_ops& kind()
{
    static tcf_proto_ops o = make_kind("clstest", true);
    return o;
}
inline tcf_proto_ops& plain_kind()
{
    static tcf_proto_ops o = make_kind("clsplain", false);
    return o;
}
inline tcf_proto_ops& mod_kind()
{
    static tcf_proto_ops o = make_kind("clsmod", false);
    return o;
}
// "clshw": pushes its filters to the block's offload callbacks.
inline tcf_proto_ops& hw_kind()
{
    static tcf_proto_ops o = [] {
        tcf_proto_ops k = make_kind("clshw", true);
        k.reoffload = ct_reoffload;
        return k;
    }();
    return o;
}

// Registers the test kinds once: true when all are registered.
inline bool registered()
{
    static bool done = register_tcf_proto_ops(&kind()) == 0 && register_tcf_proto_ops(&plain_kind()) == 0 &&
                       register_tcf_proto_ops(&hw_kind()) == 0;
    return done;
}

// The bytes of nested attributes (u32 values, or a flag for a negative
// value's absence: a value of ~0u with type CT_FAIL writes the flag).
inline std::vector<u8> opts(std::initializer_list<std::pair<u16, u32>> a)
{
    std::vector<u8> out;
    for (auto [type, v] : a) {
        bool flag = type == CT_FAIL;
        u16 h[2] = {u16(flag ? 4 : 8), type};
        out.insert(out.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        if (!flag)
            out.insert(out.end(), reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 4);
    }
    return out;
}

}  // namespace clstest
