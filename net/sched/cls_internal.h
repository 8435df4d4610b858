// What the classifier framework's own files share.
#pragma once

#include <orvek/pkt_cls.h>

namespace orvek {

struct nlmsghdr;
struct sk_buff;
struct net_device;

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

// Replays every instance and template of the block to one callback (the
// replay is undone when adding fails); cb_lock held.
int tcf_block_playback_offloads(tcf_block* block, flow_setup_cb_t cb, void* cb_priv, bool add, bool offload_in_use,
                                netlink_ext_ack* extack);
// Applies a driver's answer to a bind or unbind request.
int tcf_block_setup(tcf_block* block, flow_block_offload* bo);
void tcf_block_unbind(tcf_block* block, flow_block_offload* bo);
int tcf_block_offload_cmd(tcf_block* block, net_device* dev, Qdisc* sch, tcf_block_ext_info* ei,
                          flow_block_command command, netlink_ext_ack* extack);
// The clean-up hook of indirect callback records: unbinds the record.
void tc_block_indr_cleanup(flow_block_cb* block_cb);

// The filter and chain requests, registered at start-up.
void tc_filter_register_handlers();
// Waits for the classifier work queued so far.
void tcf_filter_wq_flush();

}  // namespace orvek
