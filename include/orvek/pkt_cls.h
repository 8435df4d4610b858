// The classifier side a queueing discipline uses: its filter block and the
// classification of a packet through the block's first chain.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct Qdisc;
struct sk_buff;
struct netlink_ext_ack;
struct tcf_block;
struct tcf_chain;
struct net;

// A classifier instance; the result of a classification.
struct tcf_proto;
struct tcf_result {
    unsigned long cls;
    u32 classid;
};

ORVEK_C_BEGIN
// TODO(interim): no filter block exists before the classifier framework:
// the block is none and the discipline's filter list stays empty; a
// filter instance (none can exist yet) is taken to be of the initial
// namespace.
int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc* q, netlink_ext_ack* extack);
void tcf_block_put(tcf_block* block);
int tcf_classify(sk_buff* skb, const tcf_block* block, const tcf_proto* tp, tcf_result* res, bool compat_mode);
// The namespace of a filter instance's block.
struct net* tcf_proto_net(const tcf_proto* tp);
ORVEK_C_END

}  // namespace orvek
