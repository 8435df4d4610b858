// The classifier framework: filter blocks and their numbered chains, the
// classifier kinds that register at run time, filter instances (one kind at
// one priority and protocol of a chain), the per-packet classification loop,
// the action extensions of filters, and queue events.
//
// Lock order: RTNL, then a chain's filter_chain_lock, then the block lock.
// The packet path reads chains, instances and the chain-0 head under RCU
// only; all three are freed after a grace period.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/flow_offload.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/rwsem.h>
#include <orvek/tc_act_abi.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct Qdisc;
struct sk_buff;
struct netlink_ext_ack;
struct nlattr;
struct net;
struct module;
struct tcmsg;
struct tc_action;
struct tcf_proto;
struct tcf_chain;
struct tcf_block;

// Verdict helpers: a goto-chain verdict carries 2 in its top four bits and
// the target chain in the low 28.
// (TC_ACT_EXT_SHIFT, TC_ACT_EXT_VAL_MASK and TC_ACT_GOTO_CHAIN come with
// the action records' user-space view, tc_act_abi.h.)
inline bool tc_act_ext_cmp(int verdict, int opcode)
{
    return (u32(verdict) & ~TC_ACT_EXT_VAL_MASK) == u32(opcode);
}

constexpr u32 TC_ACT_CHAIN_MAX = 0x0FFFFFFF;
constexpr u32 TCF_PROTO_UNLOCKED = 1;  // tcf_proto_ops::flags: runs without RTNL
// `type` of an action made from a classifier's old single police attribute
// (and tcf_exts::type of that form).
constexpr u32 TCA_OLD_COMPAT = 12;
// At most this many actions in one list.
constexpr int TCA_ACT_MAX_PRIO = 32;
constexpr unsigned TCF_BLOCK_DESTROY_BITS = 7;
// The classification loop follows at most this many reclassify and goto
// jumps.
constexpr int TCF_MAX_RECLASSIFY_LOOP = 16;
constexpr u32 TCF_BLOCK_MARKER = 0xFFFFFFFFu;  // tcmsg ifindex naming a block

// A filter's flags word: kept out of hardware, kept out of the software
// path, and (managed by the filter-push calls) held by hardware.
constexpr u32 TCA_CLS_FLAGS_SKIP_HW = 1u << 0;
constexpr u32 TCA_CLS_FLAGS_SKIP_SW = 1u << 1;
constexpr u32 TCA_CLS_FLAGS_IN_HW = 1u << 2;

// Change flags a kind's change (and the action layer) receives.
constexpr u32 TCA_ACT_FLAGS_POLICE = 1u << 16;
constexpr u32 TCA_ACT_FLAGS_BIND = 1u << 17;
constexpr u32 TCA_ACT_FLAGS_REPLACE = 1u << 18;
constexpr u32 TCA_ACT_FLAGS_NO_RTNL = 1u << 19;
constexpr u32 TCA_ACT_FLAGS_AT_INGRESS = 1u << 20;
constexpr u32 TCA_ACT_FLAGS_SHARED_BLOCK = 1u << 21;

// What a classification gives besides its verdict: the class (or, for a
// goto-chain verdict, the first instance of the target chain) and the class
// id.
struct tcf_result {
    union {
        unsigned long cls;
        const tcf_proto* goto_tp;
    };
    u32 classid;
};

struct tcf_walker {
    int stop;
    int skip;
    int count;
    bool nonempty;
    unsigned long cookie;
    int (*fn)(tcf_proto* tp, void* arg, tcf_walker* w);
};

// A classifier kind.
struct tcf_proto_ops {
    list_head head;
    char kind[16];
    int (*classify)(sk_buff* skb, const tcf_proto* tp, tcf_result* res);
    int (*init)(tcf_proto* tp);
    void (*destroy)(tcf_proto* tp, bool rtnl_held, netlink_ext_ack* extack);
    void* (*get)(tcf_proto* tp, u32 handle);
    void (*put)(tcf_proto* tp, void* f);
    int (*change)(struct net* net, sk_buff* in_skb, tcf_proto* tp, unsigned long base, u32 handle, nlattr** tca,
                  void** arg, u32 flags, netlink_ext_ack* extack);
    int (*delete_)(tcf_proto* tp, void* arg, bool* last, bool rtnl_held, netlink_ext_ack* extack);
    bool (*delete_empty)(tcf_proto* tp);
    void (*walk)(tcf_proto* tp, tcf_walker* arg, bool rtnl_held);
    int (*reoffload)(tcf_proto* tp, bool add, flow_setup_cb_t cb, void* cb_priv, netlink_ext_ack* extack);
    void (*hw_add)(tcf_proto* tp, void* type_data);
    void (*hw_del)(tcf_proto* tp, void* type_data);
    void (*bind_class)(void* fh, u32 classid, unsigned long cl, void* q, unsigned long base);
    void* (*tmplt_create)(struct net* net, tcf_chain* chain, nlattr** tca, netlink_ext_ack* extack);
    void (*tmplt_destroy)(void* tmplt_priv);
    void (*tmplt_reoffload)(tcf_chain* chain, bool add, flow_setup_cb_t cb, void* cb_priv);
    void* (*unused_slot)(tcf_proto* tp, u32 handle);
    int (*dump)(struct net* net, tcf_proto* tp, void* fh, sk_buff* skb, tcmsg* t, bool rtnl_held);
    int (*terse_dump)(struct net* net, tcf_proto* tp, void* fh, sk_buff* skb, tcmsg* t, bool rtnl_held);
    int (*tmplt_dump)(sk_buff* skb, struct net* net, void* tmplt_priv);
    module* owner;
    int flags;
};

// One use of a kind at one (priority, protocol) position of a chain.
struct tcf_proto {
    tcf_proto* next;  // RCU
    void* root;       // the kind's own
    int (*classify)(sk_buff* skb, const tcf_proto* tp, tcf_result* res);
    u16 protocol;  // network order; 0x0003 matches every packet
    u32 prio;      // upper 16 bits only
    const tcf_proto_ops* ops;
    tcf_chain* chain;
    bool deleting;
    bool sw_counted;
    bool uses_sw;
    refcount_t refcnt;
    rcu_head rcu;
    hlist_node destroy_node;
};

// One chain of a block. filter_chain_lock guards the instance list (the
// classifier reads it under RCU); the block's lock guards the chain's place
// in the block and its reference counts.
struct tcf_chain {
    mutex filter_chain_lock;
    tcf_proto* filter_chain;  // filter_chain_lock for writers, RCU; ascending priority
    list_head list;           // in the block's chain_list, block lock
    tcf_block* block;
    u32 index;
    unsigned int refcnt;         // block lock
    unsigned int action_refcnt;  // block lock: the references goto actions hold
    bool explicitly_created;     // block lock
    bool flushing;               // set under filter_chain_lock, cleared under the block lock
    const tcf_proto_ops* tmplt_ops;  // RTNL: set with the chain by a chain request
    void* tmplt_priv;
    rcu_head rcu;
};

// A filter block: the chains one qdisc (or, shared by index, several) runs.
// lock guards the chain list, chain 0's head-change callbacks and the
// chains' reference counts; cb_lock, taken for writing, the offload
// callbacks and the device counts, which readers of the callbacks read with
// it taken for reading; proto_destroy_lock the instances being destroyed.
// The owners change under RTNL with the qdiscs that bind the block.
struct tcf_block {
    mutex lock;
    list_head chain_list;  // lock
    u32 block_index;
    u32 parent_classid;  // the parent the last new filter was given for
    refcount_t refcnt;
    struct net* net;
    Qdisc* q;  // a private block's qdisc; null when shared
    rwsem cb_lock;
    flow_block flow_block_head;  // cb_lock: the offload callbacks bound to this block
    list_head owner_list;        // RTNL
    bool keep_dst;               // RTNL
    atomic_t sw_user_count;
    atomic_t offload_count;
    unsigned int nooffload_dev_count;  // cb_lock
    unsigned int locked_dev_count;     // cb_lock: bound drivers that need RTNL
    struct {
        tcf_chain* chain;
        list_head filter_chain_list;
    } chain0;  // lock
    rcu_head rcu;
    hlist_head proto_destroy_ht[1u << TCF_BLOCK_DESTROY_BITS];  // proto_destroy_lock
    mutex proto_destroy_lock;
};

using tcf_chain_head_change_t = void (*)(tcf_proto* tp_head, void* priv);

struct tcf_block_ext_info {
    u32 binder_type;  // flow_block_binder_type, or a queue event's own
    tcf_chain_head_change_t chain_head_change;
    void* chain_head_change_priv;
    u32 block_index;
};

// The action extension of a kind's filter.
struct tcf_exts {
    u32 type;
    int nr_actions;
    tc_action** actions;
    struct net* net;
    void* miss_cookie_node;  // always none
    int action;              // attribute carrying the action list, 0 for none
    int police;              // attribute of the old police action, 0 for none
};

// A queue event of a qdisc: a shared block it hands packets to.
struct tcf_qevent {
    tcf_block* block;
    tcf_block_ext_info info;
    tcf_proto* filter_chain;  // RCU
};

ORVEK_C_BEGIN
// Counts the filter instances of every block that need the software path;
// the tc hooks of the receive and transmit paths classify only while it is
// above 0.
extern atomic_t tcf_sw_enabled;
// A per-packet extension switch kinds may turn on; nothing reads it.
extern atomic_t tc_skb_ext_tc;

// ---- Blocks ----
int tcf_block_get_ext(tcf_block** p_block, Qdisc* q, tcf_block_ext_info* ei, netlink_ext_ack* extack);
int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc* q, netlink_ext_ack* extack);
void tcf_chain_head_change_dflt(tcf_proto* tp_head, void* priv);
void tcf_block_put_ext(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei);
void tcf_block_put(tcf_block* block);
void tcf_block_netif_keep_dst(tcf_block* block);
tcf_block* tcf_block_refcnt_get(struct net* net, u32 block_index);
int __tcf_qdisc_find(struct net* net, Qdisc** q, u32* parent, int ifindex, bool rtnl_held,
                     netlink_ext_ack* extack);
int __tcf_qdisc_cl_find(Qdisc* q, u32 parent, unsigned long* cl, int ifindex, netlink_ext_ack* extack);
tcf_block* __tcf_block_find(struct net* net, Qdisc* q, unsigned long cl, int ifindex, u32 block_index,
                            netlink_ext_ack* extack);
void tcf_block_release(Qdisc* q, tcf_block* block, bool rtnl_held);
// Drops a block reference; with a qdisc, its attachment's offload side too.
void __tcf_block_put(tcf_block* block, Qdisc* q, tcf_block_ext_info* ei, bool rtnl_held);
inline bool tcf_block_shared(const tcf_block* block) { return block->block_index != 0; }
inline bool tcf_block_non_null_shared(const tcf_block* block) { return block && block->block_index; }

// ---- Chains ----
tcf_chain* tcf_chain_create(tcf_block* block, u32 chain_index);
tcf_chain* __tcf_chain_get(tcf_block* block, u32 chain_index, bool create, bool by_act);
inline tcf_chain* tcf_chain_get(tcf_block* block, u32 chain_index, bool create)
{
    return __tcf_chain_get(block, chain_index, create, false);
}
tcf_chain* tcf_chain_get_by_act(tcf_block* block, u32 chain_index);
void __tcf_chain_put(tcf_chain* chain, bool by_act, bool explicitly_created);
inline void tcf_chain_put(tcf_chain* chain) { __tcf_chain_put(chain, false, false); }
void tcf_chain_put_by_act(tcf_chain* chain);
tcf_chain* __tcf_get_next_chain(tcf_block* block, tcf_chain* chain);
tcf_chain* tcf_get_next_chain(tcf_block* block, tcf_chain* chain);
void tcf_chain_flush(tcf_chain* chain, bool rtnl_held);
void tcf_chain0_head_change(tcf_chain* chain, tcf_proto* tp_head);
void tcf_chain0_head_change_cb_del(tcf_block* block, tcf_block_ext_info* ei);
// True when only goto-chain actions hold the chain.
inline bool tcf_chain_held_by_acts_only(const tcf_chain* chain) { return chain->refcnt == chain->action_refcnt; }
// Both under the block lock.
tcf_chain* tcf_chain_lookup(tcf_block* block, u32 chain_index);
bool tcf_queue_work(rcu_work* rwork, work_func_t func);
int tc_filter_init();

// ---- Kinds and instances ----
int register_tcf_proto_ops(tcf_proto_ops* ops);
void unregister_tcf_proto_ops(tcf_proto_ops* ops);
const tcf_proto_ops* __tcf_proto_lookup_ops(const char* kind);
const tcf_proto_ops* tcf_proto_lookup_ops(const char* kind, bool rtnl_held, netlink_ext_ack* extack);
int tcf_proto_check_kind(nlattr* kind, char* name);
bool tcf_proto_is_unlocked(const char* kind);
tcf_proto* tcf_proto_create(const char* kind, u32 protocol, u32 prio, tcf_chain* chain, bool rtnl_held,
                            netlink_ext_ack* extack);
void tcf_proto_get(tcf_proto* tp);
void tcf_proto_put(tcf_proto* tp, bool rtnl_held, netlink_ext_ack* extack);
void tcf_proto_destroy(tcf_proto* tp, bool rtnl_held, bool sig_destroy, netlink_ext_ack* extack);
void tcf_proto_signal_destroying(tcf_chain* chain, tcf_proto* tp);
bool tcf_proto_exists_destroying(tcf_chain* chain, tcf_proto* tp);
bool tcf_proto_check_delete(tcf_proto* tp);
// The caller holds the chain's filter_chain_lock. *chain_info receives the
// link at which a new instance goes (pprev) and its successor (next).
struct tcf_chain_info {
    tcf_proto** pprev;
    tcf_proto* next;
};
tcf_proto* tcf_chain_tp_find(tcf_chain* chain, tcf_chain_info* chain_info, u32 protocol, u32 prio,
                             bool prio_allocate);
tcf_proto* tcf_chain_tp_insert_unique(tcf_chain* chain, tcf_proto* tp_new, u32 protocol, u32 prio,
                                      bool rtnl_held);
void tcf_chain_tp_delete_empty(tcf_chain* chain, tcf_proto* tp, bool rtnl_held, netlink_ext_ack* extack);
// Unlinks an instance (caller holds filter_chain_lock), telling chain-0
// owners when it was the head.
void tcf_chain_tp_remove(tcf_chain* chain, tcf_chain_info* chain_info, tcf_proto* tp);
tcf_proto* __tcf_get_next_proto(tcf_chain* chain, tcf_proto* tp);
tcf_proto* tcf_get_next_proto(tcf_chain* chain, tcf_proto* tp);
u32 destroy_obj_hashfn(const tcf_proto* tp);
// The software-path accounting of a new filter.
void tcf_proto_count_usesw(tcf_proto* tp, bool add);
// The namespace of a filter instance's block.
struct net* tcf_proto_net(const tcf_proto* tp);

// ---- Classification ----
int tcf_classify(sk_buff* skb, const tcf_block* block, const tcf_proto* tp, tcf_result* res, bool compat_mode);

// ---- Extensions ----
int tcf_exts_init_ex(tcf_exts* exts, struct net* net, int action, int police);
inline int tcf_exts_init(tcf_exts* exts, struct net* net, int action, int police)
{
    return tcf_exts_init_ex(exts, net, action, police);
}
int tcf_exts_validate_ex(struct net* net, tcf_proto* tp, nlattr** tb, nlattr* rate_tlv, tcf_exts* exts, u32 flags,
                         u32 fl_flags, netlink_ext_ack* extack);
int tcf_exts_validate(struct net* net, tcf_proto* tp, nlattr** tb, nlattr* rate_tlv, tcf_exts* exts, u32 flags,
                      netlink_ext_ack* extack);
void tcf_exts_change(tcf_exts* dst, tcf_exts* src);
void tcf_exts_destroy(tcf_exts* exts);
int tcf_exts_dump(sk_buff* skb, tcf_exts* exts);
int tcf_exts_terse_dump(sk_buff* skb, tcf_exts* exts);
int tcf_exts_dump_stats(sk_buff* skb, tcf_exts* exts);
unsigned int tcf_exts_num_actions(tcf_exts* exts);
void tc_skb_ext_tc_enable();
void tc_skb_ext_tc_disable();

// ---- Block offload: pushing filters to the block's callbacks ----
// The number of callbacks that accepted, or with err_stop the first error.
int tc_setup_cb_call(tcf_block* block, int type, void* type_data, bool err_stop, bool rtnl_held);
// These keep the filter's in-hardware flag (in *flags) and its count of
// accepting callbacks, and the block's count of offloaded filters.
int tc_setup_cb_add(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                    unsigned int* in_hw_count, bool rtnl_held);
int tc_setup_cb_replace(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* old_flags,
                        unsigned int* old_in_hw_count, u32* new_flags, unsigned int* new_in_hw_count,
                        bool rtnl_held);
int tc_setup_cb_destroy(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                        unsigned int* in_hw_count, bool rtnl_held);
// One callback, from a kind's reoffload: a failure counts only when adding
// a filter that skips the software path.
int tc_setup_cb_reoffload(tcf_block* block, tcf_proto* tp, bool add, flow_setup_cb_t cb, int type, void* type_data,
                          void* cb_priv, u32* flags, unsigned int* in_hw_count);
// The actions of an extension as offload entries (none without one).
int tc_setup_offload_action(flow_action* flow_action, const tcf_exts* exts, netlink_ext_ack* extack);

// ---- Queue events ----
int tcf_qevent_init(tcf_qevent* qe, Qdisc* sch, u32 binder_type, nlattr* block_index_attr,
                    netlink_ext_ack* extack);
void tcf_qevent_destroy(tcf_qevent* qe, Qdisc* sch);
int tcf_qevent_validate_change(tcf_qevent* qe, nlattr* block_index_attr, netlink_ext_ack* extack);
sk_buff* tcf_qevent_handle(tcf_qevent* qe, Qdisc* sch, sk_buff* skb, sk_buff** to_free, int* ret);
int tcf_qevent_dump(sk_buff* skb, int attr_name, tcf_qevent* qe);
ORVEK_C_END

}  // namespace orvek
