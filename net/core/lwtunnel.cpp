// The lightweight tunnel registry, the states built through it and the
// redirect functions of route entries whose state encapsulates.
//
// Registry slots change only by compare-and-swap and are read under RCU;
// removal waits a grace period so that no reader still uses the table.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/kmod.h>
#include <orvek/lwtunnel.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/list.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Keeps one operations table per encapsulation type and sends route work through it. A state is
// built by the operations of its type, which pins the owning module until lwtstate_free lets go.
// lwtunnel_set_redirect then puts the functions here in place of the route entry's own, so that
// packets reach lwtunnel_redirect and from there the type's handler. The dump, size and compare
// functions look the type up in the same way. A slot is null until its type registers, so each
// lookup has to be tested.
const lwtunnel_encap_ops* lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1];

// The test is made before the counter is raised: at 8 a packet still passes and raises it to 9,
// and a redirect nested inside that one finds 9 > 8 and drops its packet.
constexpr unsigned LWT_RECURSION_LIMIT = 8;

// Module names of the types that can be loaded on demand.
const char* lwtunnel_encap_str(u16 encap_type)
{
    switch (encap_type) {
    case LWTUNNEL_ENCAP_MPLS: return "MPLS";
    case LWTUNNEL_ENCAP_ILA: return "ILA";
    case LWTUNNEL_ENCAP_SEG6: return "SEG6";
    case LWTUNNEL_ENCAP_BPF: return "BPF";
    case LWTUNNEL_ENCAP_SEG6_LOCAL: return "SEG6LOCAL";
    case LWTUNNEL_ENCAP_RPL: return "RPL";
    case LWTUNNEL_ENCAP_IOAM6: return "IOAM6";
    case LWTUNNEL_ENCAP_XFRM: return nullptr;
    case LWTUNNEL_ENCAP_IP:
    case LWTUNNEL_ENCAP_IP6:
    case LWTUNNEL_ENCAP_NONE:
    default:
        // The IP types are built in: asking for them is a caller's bug.
        WARN_ON(1);
        return nullptr;
    }
}

// Indexes without a check, so callers rule out bad types first, and needs an RCU read section
// around it.
const lwtunnel_encap_ops* lwtunnel_ops_rcu(u16 type) { return rcu_dereference(lwtun_encaps[type]); }

bool encap_type_out_of_range(u16 type) { return type == LWTUNNEL_ENCAP_NONE || type > LWTUNNEL_ENCAP_MAX; }

void lwtstate_free_rcu(rcu_callback* head) { kfree(owner_of<&lwtunnel_state::rcu_link>(head)); }

bool lwt_recursion_exceeded() { return this_softnet()->xmit.recursion > LWT_RECURSION_LIMIT; }

// The values index the names array in lwtunnel_redirect, so the two must keep the same order.
enum class redirect_kind { input, output, xmit };

// The shared steps of the three redirect functions.
int lwtunnel_redirect(sk_buff* skb, redirect_kind kind, struct net* net, sock* sk)
{
    static const char* const names[] = {"lwtunnel_input", "lwtunnel_output", "lwtunnel_xmit"};
    int ret = -EOPNOTSUPP;
    if (lwt_recursion_exceeded()) {
        printk_ratelimited(KERN_CRIT "%s(): recursion limit reached on datapath\n", names[int(kind)]);
        ret = -ENETDOWN;
        kfree_skb(skb);
        return ret;
    }
    dst_entry* dst = skb_dst(skb);
    if (!dst) {
        kfree_skb(skb);
        return -EINVAL;
    }
    lwtunnel_state* lwtstate = dst->lwt_state;
    if (!lwtstate || encap_type_out_of_range(lwtstate->encap_type))
        return 0;
    {
        rcu_read_guard rcu;
        const lwtunnel_encap_ops* ops = lwtunnel_ops_rcu(lwtstate->encap_type);
        if (ops) {
            auto* softnet = this_softnet();
            softnet->xmit.recursion++;
            if (kind == redirect_kind::input && ops->input)
                ret = ops->input(skb);
            else if (kind == redirect_kind::output && ops->output)
                ret = ops->output(net, sk, skb);
            else if (kind == redirect_kind::xmit && ops->xmit)
                ret = ops->xmit(skb);
            softnet->xmit.recursion--;
        }
    }
    // Reached when no operations are registered, when they lack this handler, or when the handler
    // itself returns -EOPNOTSUPP. Such a handler must therefore leave the packet alone; with any
    // other result the packet is the handler's affair.
    if (ret == -EOPNOTSUPP)
        kfree_skb(skb);
    return ret;
}

}  // namespace

lwtunnel_state* lwtunnel_state_alloc(int hdr_len)
{
    return static_cast<lwtunnel_state*>(kzalloc(sizeof(lwtunnel_state) + size_t(hdr_len), GFP_ATOMIC));
}

int lwtunnel_encap_add_ops(const lwtunnel_encap_ops* op, unsigned int num)
{
    if (num > LWTUNNEL_ENCAP_MAX)
        return -ERANGE;
    const lwtunnel_encap_ops* expected = nullptr;
    // Only an empty slot is taken: a second registration for the same type gets -1 and leaves the
    // first in place.
    return cmpxchg(&lwtun_encaps[num], expected, op) == nullptr ? 0 : -1;
}

int lwtunnel_encap_del_ops(const lwtunnel_encap_ops* op, unsigned int num)
{
    if (num == LWTUNNEL_ENCAP_NONE || num > LWTUNNEL_ENCAP_MAX)
        return -ERANGE;
    const lwtunnel_encap_ops* none = nullptr;
    int ret = cmpxchg(&lwtun_encaps[num], op, none) == op ? 0 : -1;
    // Lookups that began before the slot was cleared may still be using op; after this wait the
    // caller can let its memory or module go.
    synchronize_net();
    return ret;
}

int lwtunnel_build_state(struct net* net, u16 encap_type, nlattr* encap, unsigned int family, const void* cfg,
                         lwtunnel_state** lws, netlink_ext_ack* extack)
{
    if (encap_type_out_of_range(encap_type)) {
        nl_set_err_msg_attr(extack, encap, "Unknown LWT encapsulation type");
        return -EINVAL;
    }
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = lwtunnel_ops_rcu(encap_type);
    // The module reference must be taken inside the read section, while the operations cannot yet
    // vanish. It is what keeps ops valid for the build_state call, which runs outside RCU.
    bool usable = ops && ops->build_state && try_module_get(ops->owner);
    rcu_read_unlock();
    if (!usable) {
        nl_set_err_msg_attr(extack, encap, "LWT encapsulation type not supported");
        return -EOPNOTSUPP;
    }
    int ret = ops->build_state(net, encap, family, cfg, lws, extack);
    if (ret)
        module_put(ops->owner);  // success keeps the owner pinned for the state's life
    return ret;
}

int lwtunnel_valid_encap_type(u16 encap_type, netlink_ext_ack* extack)
{
    if (encap_type_out_of_range(encap_type)) {
        nl_set_err_msg(extack, "Unknown lwt encapsulation type");
        return -EINVAL;
    }
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = lwtunnel_ops_rcu(encap_type);
    rcu_read_unlock();
    if (!ops) {
        const char* name = lwtunnel_encap_str(encap_type);
        if (name) {
            // The loader may need the RTNL itself (a module registering
            // link types), so it is dropped around the request.
            __rtnl_unlock();
            request_module("rtnl-lwt-%s", name);
            // The caller must hold the RTNL on entry and holds it again on return, but whatever it
            // looked up before the call may have changed meanwhile. The slot is read afresh, since
            // the request may have filled it.
            rtnl_lock();
            rcu_read_guard rcu;
            ops = lwtunnel_ops_rcu(encap_type);
        }
    }
    if (ops)
        return 0;
    nl_set_err_msg(extack, "lwt encapsulation type not supported");
    return -EOPNOTSUPP;
}

int lwtunnel_valid_encap_type_attr(nlattr* attr, int remaining, netlink_ext_ack* extack)
{
    // Next-hop records: 16-bit length, flags, hops, 32-bit interface index,
    // then attributes; each advanced by its length rounded up to 4.
    constexpr int NH_HDR = 8;
    auto* p = reinterpret_cast<u8*>(attr);
    while (remaining >= NH_HDR) {
        u16 len = *reinterpret_cast<const u16*>(p);
        if (len < NH_HDR || len > remaining)
            break;
        int attrlen = len - NH_HDR;
        if (attrlen > 0) {
            auto* attrs = reinterpret_cast<nlattr*>(p + NH_HDR);
            nlattr* nla_entype = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
            if (nla_entype) {
                if (nla_len(nla_entype) < int(sizeof(u16))) {
                    nl_set_err_msg(extack, "Invalid RTA_ENCAP_TYPE");
                    return -EINVAL;
                }
                if (lwtunnel_valid_encap_type(nla_get_u16(nla_entype), extack))
                    return -EOPNOTSUPP;
            }
        }
        // A length of 13 advances by 16. For the last record this may take remaining below zero,
        // which ends the loop just as zero does.
        int step = (len + 3) & ~3;
        remaining -= step;
        p += step;
    }
    return 0;
}

// Undoes lwtunnel_build_state, including its module reference. With a destroy_state handler the
// memory is freed only after a grace period; the callback for that lives in this file, so the
// module may be released before it runs.
void lwtstate_free(lwtunnel_state* lws)
{
    const lwtunnel_encap_ops* ops = lwtun_encaps[lws->encap_type];
    if (ops && ops->destroy_state) {
        ops->destroy_state(lws);
        call_rcu(&lws->rcu_link, lwtstate_free_rcu);
    } else {
        kfree(lws);
    }
    if (ops)
        module_put(ops->owner);
}

int lwtunnel_fill_encap(sk_buff* skb, lwtunnel_state* lwtstate, int encap_attr, int encap_type_attr)
{
    if (!lwtstate || encap_type_out_of_range(lwtstate->encap_type))
        return 0;
    nlattr* nest = nla_nest_start_noflag(skb, encap_attr);
    if (!nest)
        return -EMSGSIZE;
    int ret = -EOPNOTSUPP;
    {
        rcu_read_guard rcu;
        const lwtunnel_encap_ops* ops = lwtunnel_ops_rcu(lwtstate->encap_type);
        if (ops && ops->fill_encap)
            ret = ops->fill_encap(skb, lwtstate);
    }
    if (ret)
        goto failure;
    nla_nest_end(skb, nest);
    // The type goes beside the nest, not inside it. If it does not fit, the cancel below cuts the
    // message back to the nest's start, so neither attribute remains.
    ret = nla_put_u16(skb, encap_type_attr, lwtstate->encap_type);
    if (ret)
        goto failure;
    return 0;
failure:
    nla_nest_cancel(skb, nest);
    // A route whose encapsulation cannot be described is dumped without it.
    return ret == -EOPNOTSUPP ? 0 : ret;
}

int lwtunnel_get_encap_size(lwtunnel_state* lwtstate)
{
    if (!lwtstate || encap_type_out_of_range(lwtstate->encap_type))
        return 0;
    int ret = 0;
    rcu_read_guard rcu;
    const lwtunnel_encap_ops* ops = lwtunnel_ops_rcu(lwtstate->encap_type);
    // Counts the nest with its header and padding; room for the separate type attribute is the
    // caller's to add.
    if (ops && ops->get_encap_size)
        ret = nla_total_size(ops->get_encap_size(lwtstate));
    return ret;
}

// Zero means equal. Two states of the same type also count as equal when that type offers no
// cmp_encap.
int lwtunnel_cmp_encap(lwtunnel_state* a, lwtunnel_state* b)
{
    if (!a && !b)
        return 0;
    if (!a || !b)
        return 1;
    if (a->encap_type != b->encap_type)
        return 1;
    if (encap_type_out_of_range(a->encap_type))
        return 0;
    int ret = 0;
    rcu_read_guard rcu;
    const lwtunnel_encap_ops* ops = lwtunnel_ops_rcu(a->encap_type);
    if (ops && ops->cmp_encap)
        ret = ops->cmp_encap(a, b);
    return ret;
}

// Call it once for a route entry: a second call would save the lwtunnel functions as the
// originals, and the entry's real ones would be lost.
void lwtunnel_set_redirect(dst_entry* dst)
{
    lwtunnel_state* lws = dst->lwt_state;
    if (!lws)
        return;
    if (lws->redirect_flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
        lws->saved_output = dst->output_fn;
        dst->output_fn = lwtunnel_output;
    }
    if (lws->redirect_flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
        lws->saved_input = dst->input_fn;
        dst->input_fn = lwtunnel_input;
    }
}

int lwtunnel_output(struct net* net, sock* sk, sk_buff* skb)
{
    // Bottom halves stay off so that the recursion counter raised and lowered inside belongs to
    // one CPU throughout.
    local_bh_disable();
    int ret = lwtunnel_redirect(skb, redirect_kind::output, net, sk);
    local_bh_enable();
    return ret;
}

int lwtunnel_xmit(sk_buff* skb)
{
    local_bh_disable();
    int ret = lwtunnel_redirect(skb, redirect_kind::xmit, nullptr, nullptr);
    local_bh_enable();
    return ret;
}

int lwtunnel_input(sk_buff* skb) { return lwtunnel_redirect(skb, redirect_kind::input, nullptr, nullptr); }

}  // namespace orvek
