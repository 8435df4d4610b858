// Extended matches: the registry of kinds, the building of a tree from
// its netlink description (with its checks), its dump and its run over a
// packet.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/ratelimit.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/tc_ematch.h>

namespace orvek {

namespace {

LIST_HEAD(ematch_ops);
rwlock_t ematch_mod_lock;

}  // namespace

tcf_em_ops* tcf_em_lookup(u16 kind)
{
    tcf_em_ops* found = nullptr;
    read_lock(&ematch_mod_lock);
    tcf_em_ops* e;
    list_for_each_entry(e, &ematch_ops, link) {
        if (kind == e->kind) {
            if (try_module_get(e->owner))
                found = e;
            break;
        }
    }
    read_unlock(&ematch_mod_lock);
    return found;
}

int tcf_em_register(tcf_em_ops* ops)
{
    if (!ops->match)
        return -EINVAL;
    int err = 0;
    write_lock(&ematch_mod_lock);
    tcf_em_ops* e;
    list_for_each_entry(e, &ematch_ops, link) {
        if (ops->kind == e->kind) {
            err = -EEXIST;
            break;
        }
    }
    if (!err)
        list_add_tail(&ops->link, &ematch_ops);
    write_unlock(&ematch_mod_lock);
    return err;
}

void tcf_em_unregister(tcf_em_ops* ops)
{
    write_lock(&ematch_mod_lock);
    list_del(&ops->link);
    write_unlock(&ematch_mod_lock);
}

namespace {

bool is_container(const tcf_em_entry* em) { return !em->ops; }
bool early_end(const tcf_em_entry* em, int result)
{
    u16 rel = em->flags & TCF_EM_REL_MASK;
    return rel == TCF_EM_REL_END || (rel == TCF_EM_REL_AND && !result) || (rel == TCF_EM_REL_OR && result);
}

int tcf_em_validate(tcf_proto* tp, tcf_ematch_tree_hdr* tree_hdr, tcf_em_entry* em, nlattr* nla, int idx)
{
    auto* em_hdr = static_cast<tcf_ematch_hdr*>(nla_data(nla));
    int data_len = nla_len(nla) - int(sizeof(*em_hdr));
    void* data = em_hdr + 1;
    struct net* net = tcf_proto_net(tp);

    if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK)
        return -EINVAL;
    if (em_hdr->kind == TCF_EM_CONTAINER) {
        // Containers may only jump forward: no loops, no self jumps.
        if (data_len < int(sizeof(u32)))
            return -EINVAL;
        u32 ref;
        memcpy(&ref, data, sizeof(ref));
        if (ref >= tree_hdr->nmatches || ref <= u32(idx))
            return -EINVAL;
        em->data = ref;
    } else {
        em->ops = tcf_em_lookup(em_hdr->kind);
        if (!em->ops) {
            rtnl_unlock();
            request_module("ematch-kind-%u", unsigned(em_hdr->kind));
            rtnl_lock();
            em->ops = tcf_em_lookup(em_hdr->kind);
            if (em->ops) {
                // The kind came with its module: the request runs again
                // from the start.
                module_put(em->ops->owner);
                em->ops = nullptr;
                return -EAGAIN;
            }
            return -ENOENT;
        }
        if (em->ops->datalen && data_len < em->ops->datalen)
            return -EINVAL;
        if (em->ops->change) {
            if (em_hdr->flags & TCF_EM_SIMPLE)
                return -EINVAL;
            int err = em->ops->change(net, data, data_len, em);
            if (err < 0)
                return err;
        } else if (data_len > 0) {
            if (em_hdr->flags & TCF_EM_SIMPLE) {
                if (em->ops->datalen > 0 || data_len < int(sizeof(u32)))
                    return -EINVAL;
                u32 v;
                memcpy(&v, data, sizeof(v));
                em->data = v;
            } else {
                void* v = kmemdup(data, size_t(data_len), GFP_KERNEL);
                if (!v)
                    return -ENOBUFS;
                em->data = reinterpret_cast<unsigned long>(v);
            }
            em->datalen = unsigned(data_len);
        }
    }
    em->matchid = em_hdr->matchid;
    em->flags = em_hdr->flags;
    em->net = net;
    return 0;
}

struct em_policy_table {
    nla_policy p[TCA_EMATCH_TREE_LIST + 1];
};

constexpr em_policy_table make_em_policy()
{
    em_policy_table t{};
    t.p[TCA_EMATCH_TREE_HDR].kind = nla_kind_binary;
    t.p[TCA_EMATCH_TREE_HDR].len = sizeof(tcf_ematch_tree_hdr);
    t.p[TCA_EMATCH_TREE_LIST].kind = nla_kind_nested;
    return t;
}

}  // namespace

int tcf_em_tree_validate(tcf_proto* tp, nlattr* nla, tcf_em_tree* tree)
{
    memset(tree, 0, sizeof(*tree));
    if (!nla)
        return 0;
    static constexpr auto policy = make_em_policy();
    nlattr* tb[TCA_EMATCH_TREE_LIST + 1];
    int err = __nla_parse(tb, TCA_EMATCH_TREE_LIST, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), policy.p,
                          nla_validate_liberal, nullptr);
    if (err < 0)
        return err;
    nlattr* rt_hdr = tb[TCA_EMATCH_TREE_HDR];
    nlattr* rt_list = tb[TCA_EMATCH_TREE_LIST];
    if (!rt_hdr || !rt_list || nla_len(rt_hdr) != int(sizeof(tcf_ematch_tree_hdr)))
        return -EINVAL;
    memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
    tree->matches = static_cast<tcf_em_entry*>(kcalloc(tree->hdr.nmatches, sizeof(tcf_em_entry), GFP_KERNEL));
    if (!tree->matches && tree->hdr.nmatches)
        return -EINVAL;

    // The list's attributes are numbered 1, 2, ... in order, one per match.
    int idx = 0;
    nlattr* rt_match = static_cast<nlattr*>(nla_data(rt_list));
    int list_len = nla_len(rt_list);
    err = 0;
    while (nla_ok(rt_match, list_len)) {
        if (rt_match->nla_type != idx + 1 || idx >= tree->hdr.nmatches ||
            nla_len(rt_match) < int(sizeof(tcf_ematch_hdr))) {
            err = -EINVAL;
            goto abort;
        }
        err = tcf_em_validate(tp, &tree->hdr, &tree->matches[idx], rt_match, idx);
        if (err < 0)
            goto abort;
        rt_match = nla_next(rt_match, &list_len);
        idx++;
    }
    if (idx != tree->hdr.nmatches) {
        err = -EINVAL;
        goto abort;
    }
    return 0;
abort:
    tcf_em_tree_destroy(tree);
    return err;
}

void tcf_em_tree_destroy(tcf_em_tree* tree)
{
    if (!tree->matches)
        return;
    for (int i = 0; i < tree->hdr.nmatches; i++) {
        tcf_em_entry* em = &tree->matches[i];
        if (!em->ops)
            continue;
        if (em->ops->destroy)
            em->ops->destroy(em);
        else if (!(em->flags & TCF_EM_SIMPLE))
            kfree(reinterpret_cast<void*>(em->data));
        module_put(em->ops->owner);
    }
    tree->hdr.nmatches = 0;
    kfree(tree->matches);
    tree->matches = nullptr;
}

int tcf_em_tree_dump(sk_buff* skb, tcf_em_tree* tree, int tlv)
{
    nlattr* top = nla_nest_start_noflag(skb, tlv);
    if (!top)
        return -1;
    if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
        goto fail;
    {
        nlattr* list = nla_nest_start_noflag(skb, TCA_EMATCH_TREE_LIST);
        if (!list)
            goto fail;
        for (int i = 0; i < tree->hdr.nmatches; i++) {
            nlattr* match_start = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
            tcf_em_entry* em = &tree->matches[i];
            tcf_ematch_hdr em_hdr = {
                .matchid = em->matchid,
                .kind = u16(em->ops ? em->ops->kind : TCF_EM_CONTAINER),
                .flags = em->flags,
                .pad = 0,
            };
            if (nla_put(skb, i + 1, sizeof(em_hdr), &em_hdr))
                goto fail;
            if (em->ops && em->ops->dump) {
                if (em->ops->dump(skb, em) < 0)
                    goto fail;
            } else if (is_container(em) || (em->flags & TCF_EM_SIMPLE)) {
                u32 u = u32(em->data);
                if (nla_put_nohdr(skb, sizeof(u), &u))
                    goto fail;
            } else if (em->datalen > 0) {
                if (nla_put_nohdr(skb, int(em->datalen), reinterpret_cast<void*>(em->data)))
                    goto fail;
            }
            match_start->nla_len = u16(skb_tail_pointer(skb) - reinterpret_cast<u8*>(match_start));
        }
        nla_nest_end(skb, list);
    }
    nla_nest_end(skb, top);
    return 0;
fail:
    nla_nest_cancel(skb, top);
    return -1;
}

int __tcf_em_tree_match(sk_buff* skb, tcf_em_tree* tree, tcf_pkt_info* info)
{
    int stack[NET_EMATCH_STACK];
    int stackp = 0;
    int match_idx = 0;
    int res = 0;
    tcf_em_entry* cur;
proceed:
    while (match_idx < tree->hdr.nmatches) {
        cur = &tree->matches[match_idx];
        if (is_container(cur)) {
            if (stackp >= NET_EMATCH_STACK) {
                pr_warn_ratelimited("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
                return -1;
            }
            stack[stackp++] = match_idx;
            match_idx = int(cur->data);
            goto proceed;
        }
        res = cur->ops->match(skb, cur, info);
        if (cur->flags & TCF_EM_INVERT)
            res = !res;
        if (early_end(cur, res))
            break;
        match_idx++;
    }
    while (stackp > 0) {
        match_idx = stack[--stackp];
        cur = &tree->matches[match_idx];
        if (cur->flags & TCF_EM_INVERT)
            res = !res;
        if (!early_end(cur, res)) {
            match_idx++;
            goto proceed;
        }
    }
    return res;
}

EXPORT_SYMBOL(tcf_em_lookup);
EXPORT_SYMBOL(tcf_em_register);
EXPORT_SYMBOL(tcf_em_tree_destroy);
EXPORT_SYMBOL(tcf_em_tree_dump);
EXPORT_SYMBOL(__tcf_em_tree_match);
EXPORT_SYMBOL(tcf_em_tree_validate);
EXPORT_SYMBOL(tcf_em_unregister);

}  // namespace orvek
