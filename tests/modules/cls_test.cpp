// The test module cls_test: the classifier kind "test" (found by the name
// "cls_test" a request for it loads), for the filter boot test
// (tests/user/net/tcfilter.c). A filter matches the packet mark, or one
// byte at an offset of the packet, and gives its class id and verdict after
// its actions. Options, a nest of: 1 u32 mark (0: every packet), 2 u32
// class id, 3 u32 verdict (TC_ACT_OK when absent), 4 the action list, 6 u32
// offset << 8 | byte (matched instead of the mark). Chains take templates
// whose options hold a mark; the template is dumped with the chain.
#include <orvek/act_api.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>

namespace orvek {

namespace {

constexpr int OPT_MARK = 1;
constexpr int OPT_CLASSID = 2;
constexpr int OPT_VERDICT = 3;
constexpr int OPT_ACT = 4;
constexpr int OPT_BYTE = 6;
constexpr int OPT_MAX = 6;

// The image offers modules no allocator: filters and instance heads come
// from fixed pools. Changes run under RTNL (the kind is not unlocked); a
// slot is reused without waiting for readers, which the boot test allows
// as it changes filters only while no packet is being classified.
struct test_filter {
    test_filter* next;  // RCU
    bool used;
    u32 handle;
    u32 mark;
    int byte_off;  // -1: the mark is matched
    u8 byte;
    u32 classid;
    unsigned long cl;  // the class bound to classid
    int verdict;
    tcf_exts exts;
};

struct test_head {
    test_filter* filters;  // RCU
    bool used;
    u32 next_handle;
};

test_filter filter_pool[32];
test_head head_pool[16];

const nla_policy test_policy[OPT_MAX + 1] = {
    {}, {nla_kind_u32, 0, 0, {}}, {nla_kind_u32, 0, 0, {}}, {nla_kind_u32, 0, 0, {}},
    {nla_kind_nested, 0, 0, {}}, {}, {nla_kind_u32, 0, 0, {}},
};

test_head* head_of(const tcf_proto* tp) { return static_cast<test_head*>(rcu_dereference(tp->root)); }

int test_classify(sk_buff* skb, const tcf_proto* tp, tcf_result* res)
{
    test_head* h = head_of(tp);
    for (test_filter* f = rcu_dereference(h->filters); f; f = rcu_dereference(f->next)) {
        bool match = f->byte_off >= 0 ? (unsigned(f->byte_off) < skb_headlen(skb) && skb->data[f->byte_off] == f->byte)
                                      : (!f->mark || skb->mark == f->mark);
        if (!match)
            continue;
        res->classid = f->classid;
        res->cls = f->cl;
        if (f->exts.nr_actions) {
            int r = tcf_action_exec(skb, f->exts.actions, f->exts.nr_actions, res);
            if (r != TC_ACT_OK && r != TC_ACT_PIPE)
                return r;
        }
        return f->verdict;
    }
    return -1;
}

int test_init(tcf_proto* tp)
{
    for (test_head& h : head_pool)
        if (!h.used) {
            h.filters = nullptr;
            h.used = true;
            h.next_handle = 1;
            rcu_assign_pointer(tp->root, static_cast<void*>(&h));
            return 0;
        }
    return -ENOBUFS;
}

void test_free(test_filter* f)
{
    tcf_exts_destroy(&f->exts);
    f->used = false;
}

void test_destroy(tcf_proto* tp, bool, netlink_ext_ack*)
{
    test_head* h = head_of(tp);
    for (test_filter* f = h->filters; f;) {
        test_filter* next = f->next;
        test_free(f);
        f = next;
    }
    h->used = false;
}

void* test_get(tcf_proto* tp, u32 handle)
{
    for (test_filter* f = head_of(tp)->filters; f; f = f->next)
        if (f->handle == handle)
            return f;
    return nullptr;
}

// The link that points at f.
test_filter** link_of(test_head* h, test_filter* f)
{
    test_filter** p = &h->filters;
    while (*p && *p != f)
        p = &(*p)->next;
    return p;
}

int test_change(struct net* net, sk_buff*, tcf_proto* tp, unsigned long, u32 handle, nlattr** tca, void** arg,
                u32 flags, netlink_ext_ack* extack)
{
    nlattr* tb[OPT_MAX + 1] = {};
    if (tca[TCA_OPTIONS]) {
        int err = __nla_parse(tb, OPT_MAX, static_cast<const nlattr*>(nla_data(tca[TCA_OPTIONS])),
                              nla_len(tca[TCA_OPTIONS]), test_policy, nla_validate_liberal, extack);
        if (err < 0)
            return err;
    }
    test_head* h = head_of(tp);
    auto* old = static_cast<test_filter*>(*arg);
    if (!old && handle && test_get(tp, handle))
        return -EEXIST;
    test_filter* f = nullptr;
    for (test_filter& slot : filter_pool)
        if (!slot.used) {
            f = &slot;
            break;
        }
    if (!f)
        return -ENOBUFS;
    // Field by field: the image offers modules no memset.
    f->next = nullptr;
    f->used = true;
    f->handle = 0;
    f->mark = 0;
    f->byte_off = -1;
    f->byte = 0;
    f->classid = 0;
    f->cl = 0;
    int err = tcf_exts_init(&f->exts, net, OPT_ACT, 0);
    if (err) {
        f->used = false;
        return err;
    }
    err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &f->exts, flags, extack);
    if (err) {
        test_free(f);
        return err;
    }
    if (tb[OPT_MARK])
        f->mark = nla_get_u32(tb[OPT_MARK]);
    if (tb[OPT_BYTE]) {
        u32 v = nla_get_u32(tb[OPT_BYTE]);
        f->byte_off = int(v >> 8);
        f->byte = u8(v);
    }
    if (tb[OPT_CLASSID])
        f->classid = nla_get_u32(tb[OPT_CLASSID]);
    f->verdict = tb[OPT_VERDICT] ? int(nla_get_u32(tb[OPT_VERDICT])) : TC_ACT_OK;
    if (old) {
        f->handle = old->handle;
        f->next = old->next;
        rcu_assign_pointer(*link_of(h, old), f);
        test_free(old);
    } else {
        f->handle = handle ? handle : h->next_handle++;
        rcu_assign_pointer(*link_of(h, nullptr), f);
    }
    *arg = f;
    return 0;
}

int test_delete(tcf_proto* tp, void* arg, bool* last, bool, netlink_ext_ack*)
{
    auto* f = static_cast<test_filter*>(arg);
    test_head* h = head_of(tp);
    rcu_assign_pointer(*link_of(h, f), f->next);
    test_free(f);
    *last = !h->filters;
    return 0;
}

void test_walk(tcf_proto* tp, tcf_walker* w, bool)
{
    for (test_filter* f = head_of(tp)->filters; f; f = f->next) {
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

int test_dump(struct net*, tcf_proto*, void* fh, sk_buff* skb, tcmsg* t, bool)
{
    auto* f = static_cast<test_filter*>(fh);
    if (!f)
        return int(skb->len);
    t->tcm_handle = f->handle;
    nlattr* nest = nla_nest_start_noflag(skb, TCA_OPTIONS);
    if (!nest || nla_put_u32(skb, OPT_MARK, f->mark) || nla_put_u32(skb, OPT_CLASSID, f->classid) ||
        nla_put_u32(skb, OPT_VERDICT, u32(f->verdict)) || tcf_exts_dump(skb, &f->exts) < 0)
        return -1;
    nla_nest_end(skb, nest);
    if (tcf_exts_dump_stats(skb, &f->exts) < 0)
        return -1;
    return int(skb->len);
}

void test_bind_class(void* fh, u32 classid, unsigned long cl, void*, unsigned long)
{
    auto* f = static_cast<test_filter*>(fh);
    if (f->classid == classid)
        f->cl = cl;
}

struct test_tmplt {
    bool used;
    u32 mark;
};
test_tmplt tmplt_pool[8];

void* test_tmplt_create(struct net*, tcf_chain*, nlattr** tca, netlink_ext_ack* extack)
{
    nlattr* tb[OPT_MAX + 1] = {};
    if (tca[TCA_OPTIONS]) {
        int err = __nla_parse(tb, OPT_MAX, static_cast<const nlattr*>(nla_data(tca[TCA_OPTIONS])),
                              nla_len(tca[TCA_OPTIONS]), test_policy, nla_validate_liberal, extack);
        if (err < 0)
            return ERR_PTR(err);
    }
    for (test_tmplt& t : tmplt_pool)
        if (!t.used) {
            t.used = true;
            t.mark = tb[OPT_MARK] ? nla_get_u32(tb[OPT_MARK]) : 0;
            return &t;
        }
    return ERR_PTR(-ENOBUFS);
}

void test_tmplt_destroy(void* priv) { static_cast<test_tmplt*>(priv)->used = false; }

// A template holds nothing a device would take.
void test_tmplt_reoffload(tcf_chain*, bool, flow_setup_cb_t, void*) {}

int test_tmplt_dump(sk_buff* skb, struct net*, void* priv)
{
    nlattr* nest = nla_nest_start_noflag(skb, TCA_OPTIONS);
    if (!nest || nla_put_u32(skb, OPT_MARK, static_cast<test_tmplt*>(priv)->mark))
        return -1;
    nla_nest_end(skb, nest);
    return int(skb->len);
}

tcf_proto_ops cls_test_ops = {
    .head = {},
    .kind = "test",
    .classify = test_classify,
    .init = test_init,
    .destroy = test_destroy,
    .get = test_get,
    .put = nullptr,
    .change = test_change,
    .delete_ = test_delete,
    .delete_empty = nullptr,
    .walk = test_walk,
    .reoffload = nullptr,
    .hw_add = nullptr,
    .hw_del = nullptr,
    .bind_class = test_bind_class,
    .tmplt_create = test_tmplt_create,
    .tmplt_destroy = test_tmplt_destroy,
    .tmplt_reoffload = test_tmplt_reoffload,
    .unused_slot = nullptr,
    .dump = test_dump,
    .terse_dump = nullptr,
    .tmplt_dump = test_tmplt_dump,
    .owner = THIS_MODULE,
    .flags = 0,
};

int cls_test_init() { return register_tcf_proto_ops(&cls_test_ops); }

void cls_test_exit() { unregister_tcf_proto_ops(&cls_test_ops); }

}  // namespace

module_init(cls_test_init)
module_exit(cls_test_exit)

}  // namespace orvek
