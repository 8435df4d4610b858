// Queue events: a qdisc hands packets to a shared filter block at a moment
// of its own (an early drop, a mark), and the block's filters and their
// actions decide what becomes of them.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/skbuff.h>

namespace orvek {

int tcf_qevent_init(tcf_qevent* qe, Qdisc* sch, u32 binder_type, nlattr* block_index_attr,
                    netlink_ext_ack* extack)
{
    if (!block_index_attr)
        return 0;
    u32 block_index = nla_get_u32(block_index_attr);
    if (!block_index) {
        nl_set_err_msg(extack, "Block number may not be zero");
        return -EINVAL;
    }
    qe->info.binder_type = binder_type;
    qe->info.chain_head_change = tcf_chain_head_change_dflt;
    qe->info.chain_head_change_priv = &qe->filter_chain;
    qe->info.block_index = block_index;
    return tcf_block_get_ext(&qe->block, sch, &qe->info, extack);
}
EXPORT_SYMBOL(tcf_qevent_init);

void tcf_qevent_destroy(tcf_qevent* qe, Qdisc* sch)
{
    if (qe->info.block_index)
        tcf_block_put_ext(qe->block, sch, &qe->info);
}
EXPORT_SYMBOL(tcf_qevent_destroy);

int tcf_qevent_validate_change(tcf_qevent* qe, nlattr* block_index_attr, netlink_ext_ack* extack)
{
    if (!block_index_attr)
        return 0;
    u32 block_index = nla_get_u32(block_index_attr);
    if (block_index && block_index == qe->info.block_index)
        return 0;
    nl_set_err_msg(extack, block_index ? "Change of blocks is not supported" : "Block number may not be zero");
    return -EINVAL;
}
EXPORT_SYMBOL(tcf_qevent_validate_change);

sk_buff* tcf_qevent_handle(tcf_qevent* qe, Qdisc* sch, sk_buff* skb, sk_buff** to_free, int* ret)
{
    tcf_proto* fl = rcu_dereference(qe->filter_chain);
    if (!fl)
        return skb;
    tcf_result cl_res{};
    switch (tcf_classify(skb, nullptr, fl, &cl_res, false)) {
    case TC_ACT_SHOT:
        qdisc_qstats_drop(sch);
        __qdisc_drop(skb, to_free);
        *ret = NET_XMIT_SUCCESS | NET_XMIT_BYPASS;
        return nullptr;
    case TC_ACT_STOLEN:
    case TC_ACT_QUEUED:
    case TC_ACT_TRAP:
        __qdisc_drop(skb, to_free);
        *ret = NET_XMIT_SUCCESS | NET_XMIT_STOLEN;
        return nullptr;
    case TC_ACT_REDIRECT:
        // The redirect takes the packet over, whether it sends or frees it.
        skb_do_redirect(skb);
        *ret = NET_XMIT_SUCCESS | NET_XMIT_STOLEN;
        return nullptr;
    case TC_ACT_CONSUMED:
        *ret = NET_XMIT_SUCCESS | NET_XMIT_STOLEN;
        return nullptr;
    default:
        return skb;
    }
}
EXPORT_SYMBOL(tcf_qevent_handle);

int tcf_qevent_dump(sk_buff* skb, int attr_name, tcf_qevent* qe)
{
    if (!qe->info.block_index)
        return 0;
    return nla_put_u32(skb, attr_name, qe->info.block_index);
}
EXPORT_SYMBOL(tcf_qevent_dump);

}  // namespace orvek
