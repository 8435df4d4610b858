// What the classifier framework's own files share.
#pragma once

#include <orvek/pkt_cls.h>

namespace orvek {

struct nlmsghdr;
struct sk_buff;

// A chain reference more (block lock held).
void tcf_chain_hold(tcf_chain* chain);

// Chain messages: one to the requester or the tc group (none without a
// listener unless echo is asked or unicast); and the deletion announcement
// to listeners only, with the chain's template.
int tc_chain_notify(tcf_chain* chain, sk_buff* oskb, u32 seq, u16 flags, int event, bool unicast,
                    netlink_ext_ack* extack);
void tc_chain_notify_delete(const tcf_proto_ops* tmplt_ops, void* tmplt_priv, u32 chain_index, tcf_block* block,
                            sk_buff* oskb, u32 seq);

// The offload side of binding and unbinding a block (cb_lock held for
// writing on bind).
int tcf_block_offload_bind(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei, netlink_ext_ack* extack);
void tcf_block_offload_unbind(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei);

// The filter and chain requests, registered at start-up.
void tc_filter_register_handlers();
// Waits for the classifier work queued so far.
void tcf_filter_wq_flush();

}  // namespace orvek
