// Traffic-control actions: the common head of every action, the kind
// record that a module registers, the per-namespace index of each kind,
// creation from netlink attributes, the run of a filter's action list on a
// packet, the action messages and the hardware offload of standalone
// actions. No kind is built in; kinds arrive as modules ("act_%s").
#pragma once

#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/flow_offload.h>
#include <orvek/idr.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/tc_act_abi.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct net;
struct nlattr;
struct netlink_ext_ack;
struct netlink_callback;
struct nlmsghdr;
struct pernet_operations;
struct rate_estimator;
struct sk_buff;
struct tcf_chain;
struct tcf_proto;
struct tc_action_ops;

// Kernel-set creation flags (above the 16 bits user space sets).
constexpr u32 TCA_ACT_FLAGS_USER_MASK = 0xffff;
constexpr u32 ACTF_POLICE = 1u << 16;
constexpr u32 ACTF_BIND = 1u << 17;
constexpr u32 ACTF_REPLACE = 1u << 18;
constexpr u32 ACTF_NO_RTNL = 1u << 19;
constexpr u32 ACTF_AT_INGRESS = 1u << 20;
constexpr u32 ACTF_AT_INGRESS_OR_CLSACT = 1u << 21;

// The verdict opcode of an extended verdict.
constexpr int TC_ACT_EXT_OPCODE_MAX = TC_ACT_GOTO_CHAIN;
constexpr bool TC_ACT_EXT_CMP(int v, int opcode) { return (v & ~TC_ACT_EXT_VAL_MASK) == opcode; }

// Install, last use, expiry and first use, in jiffies.
struct tcf_t {
    u64 install;
    u64 lastuse;
    u64 expires;
    u64 firstuse;
};

// Opaque bytes user space attached to an action.
struct tc_cookie {
    u8* data;
    u32 len;
    rcu_head rcu;
};

// The index of one kind in one namespace. A slot holds an action or, while
// its action is being created, the placeholder ERR_PTR(-EBUSY).
struct tcf_idrinfo {
    mutex lock;
    idr action_idr;  // lock for writers and walks; single lookups under RCU
    struct net* net;
};

// The kind's per-namespace data, found by the kind's net_id.
struct tc_action_net {
    tcf_idrinfo* idrinfo;
    const tc_action_ops* ops;
};

// The common head of every action; the kind's private fields follow it.
struct tc_action {
    const tc_action_ops* ops;
    u32 type;
    tcf_idrinfo* idrinfo;
    u32 index;
    refcount_t refcnt;   // the index's own, every lookup, every binding filter
    atomic_t bindcnt;    // filters bound to the action
    int action;          // control verdict
    tcf_t tm;
    gnet_stats_basic_sync bstats;
    gnet_stats_basic_sync bstats_hw;
    gnet_stats_queue qstats;
    rate_estimator* rate_est;
    spinlock_t lock;     // parameter changes and offload setup
    gnet_stats_basic_sync* cpu_bstats;     // null with TCA_ACT_FLAGS_NO_PERCPU_STATS
    gnet_stats_basic_sync* cpu_bstats_hw;
    gnet_stats_queue* cpu_qstats;
    tc_cookie* user_cookie;  // RCU
    tcf_chain* goto_chain;   // RCU
    u32 flags;
    rcu_head rcu;
    u8 hw_stats;             // requested: bit 0 immediate, bit 1 delayed
    u8 used_hw_stats;
    bool used_hw_stats_valid;
    u32 in_hw_count;         // hardware devices holding the action
};

// The kind record; slots in this order.
struct tc_action_ops {
    list_head head;
    char kind[16];
    u32 id;
    unsigned int net_id;
    size_t size;
    module* owner;
    int (*act)(sk_buff* skb, const tc_action* a, tcf_result* res);
    int (*dump)(sk_buff* skb, tc_action* a, int bind, int ref);
    void (*cleanup)(tc_action* a);
    int (*lookup)(struct net* net, tc_action** a, u32 index);
    int (*init)(struct net* net, nlattr* nla, nlattr* est, tc_action** a, tcf_proto* tp, u32 flags,
                netlink_ext_ack* extack);
    int (*walk)(struct net* net, sk_buff* skb, netlink_callback* cb, int type, const tc_action_ops* ops,
                netlink_ext_ack* extack);
    void (*stats_update)(tc_action* a, u64 bytes, u64 packets, u64 drops, u64 lastuse, bool hw);
    size_t (*get_fill_size)(const tc_action* act);
    // Two hooks offloading kinds keep for their drivers; the core never
    // calls them.
    void* (*offload_aux[2])(const tc_action* a, void (**destructor)(void* priv));
    int (*offload_act_setup)(tc_action* act, void* entry_data, u32* index_inc, bool bind,
                             netlink_ext_ack* extack);
};

// The packet-editing kind's id: one offload entry per key of its edit list.
constexpr u32 TCA_ID_PEDIT = 7;
// The setup type of action offload requests to indirect callbacks.
constexpr int TC_SETUP_ACT = 20;

// Offload request commands.
constexpr u32 FLOW_ACT_REPLACE = 0;
constexpr u32 FLOW_ACT_DESTROY = 1;
constexpr u32 FLOW_ACT_STATS = 2;

inline bool tc_act_skip_hw(u32 flags) { return flags & TCA_ACT_FLAGS_SKIP_HW; }
inline bool tc_act_skip_sw(u32 flags) { return flags & TCA_ACT_FLAGS_SKIP_SW; }

ORVEK_C_BEGIN
// A kind's per-namespace init and exit: the index of the kind in net, and
// its release (tcf_idrinfo_destroy) when the namespace goes.
int tc_action_net_init(struct net* net, tc_action_net* tn, const tc_action_ops* ops);
void tc_action_net_exit(tc_action_net* tn);

// ---- Index (objects) ----
int tcf_idr_check_alloc(tc_action_net* tn, u32* index, tc_action** a, int bind);
int tcf_idr_create(tc_action_net* tn, u32 index, nlattr* est, tc_action** a, const tc_action_ops* ops, int bind,
                   bool cpustats, u32 flags);
int tcf_idr_create_from_flags(tc_action_net* tn, u32 index, nlattr* est, tc_action** a, const tc_action_ops* ops,
                              int bind, u32 flags);
void tcf_idr_insert_many(tc_action* actions[]);
void tcf_idr_cleanup(tc_action_net* tn, u32 index);
int tcf_idr_search(tc_action_net* tn, tc_action** a, u32 index);
int tcf_idr_release(tc_action* a, bool bind);
int tcf_idr_release_unsafe(tc_action* p);
int __tcf_action_put(tc_action* p, bool bind);
int tcf_action_destroy(tc_action* actions[], int bind);
void tcf_action_put_many(tc_action* actions[]);
void tcf_idrinfo_destroy(const tc_action_ops* ops, tcf_idrinfo* idrinfo);
void tcf_action_update_stats(tc_action* a, u64 bytes, u64 packets, u64 drops, bool hw);

// ---- Kinds, creation, execution ----
int tcf_register_action(tc_action_ops* ops, pernet_operations* ops_pernet);
int tcf_unregister_action(tc_action_ops* ops, pernet_operations* ops_pernet);
void tcf_pernet_del_id_list(unsigned int id);
const tc_action_ops* tc_lookup_action_n(const char* kind);
const tc_action_ops* tc_lookup_action(const nlattr* kind);
const tc_action_ops* tc_action_load_ops(nlattr* nla, bool police, bool rtnl_held, netlink_ext_ack* extack);
tc_action* tcf_action_init_1(struct net* net, tcf_proto* tp, nlattr* nla, nlattr* est, const tc_action_ops* a_o,
                             int* init_res, u32 flags, netlink_ext_ack* extack);
int tcf_action_check_ctrlact(int action, tcf_proto* tp, tcf_chain** newchain, netlink_ext_ack* extack);
tcf_chain* tcf_action_set_ctrlact(tc_action* a, int action, tcf_chain* goto_chain);
int tcf_action_exec(sk_buff* skb, tc_action** actions, int nr_actions, tcf_result* res);
int tcf_dev_queue_xmit(sk_buff* skb, int (*xmit)(sk_buff* skb));
extern int tcf_frag_xmit_count;

// ---- Requests ----
int tc_action_init();
int tcf_action_init(struct net* net, tcf_proto* tp, nlattr* nla, nlattr* est, tc_action* actions[],
                    int init_res[], size_t* attr_size, u32 flags, u32 fl_flags, netlink_ext_ack* extack);
int tcf_generic_walker(tc_action_net* tn, sk_buff* skb, netlink_callback* cb, int type,
                       const tc_action_ops* ops, netlink_ext_ack* extack);

// ---- Messages ----
int tcf_action_dump_terse(sk_buff* skb, tc_action* a, bool from_act);
int tcf_action_dump_1(sk_buff* skb, tc_action* a, int bind, int ref);
int tcf_action_dump_old(sk_buff* skb, tc_action* a, int bind, int ref);
int tcf_action_dump(sk_buff* skb, tc_action* actions[], int bind, int ref, bool terse);
int tcf_action_copy_stats(sk_buff* skb, tc_action* a, int compat_mode);
int tca_get_fill(sk_buff* skb, tc_action* actions[], u32 portid, u32 seq, u16 flags, int event, int ref,
                 netlink_ext_ack* extack);
size_t tcf_action_fill_size(const tc_action* act);

// ---- Hardware offload ----
int tcf_action_offload_add_ex(tc_action* action, netlink_ext_ack* extack, flow_indr_block_bind_cb_t cb,
                              void* cb_priv);
int tcf_action_offload_del_ex(tc_action* action, flow_indr_block_bind_cb_t cb, void* cb_priv);
int tcf_action_update_hw_stats(tc_action* action);
// The key count of a packet-editing action, read by the offload path; a
// packet-editing kind sets it when it registers (no such kind is built in).
extern int (*tcf_pedit_nkeys)(const tc_action* a);
// The offload entries an action takes: a packet-editing action's edit
// keys, one for any other.
unsigned int tcf_offload_act_num_entries(const tc_action* act);

// ---- Filter side: translation of actions into offload entries ----
int tc_setup_action(flow_action* flow_action, tc_action* actions[], u32 miss_cookie_base,
                    netlink_ext_ack* extack);
void tc_cleanup_offload_action(flow_action* flow_action);
ORVEK_C_END

// The placeholder of a number whose action is being created.
inline bool tcf_idr_is_placeholder(const void* p) { return p == ERR_PTR(-EBUSY); }

inline void tcf_lastuse_update(tcf_t* tm)
{
    unsigned long now = jiffies;
    if (tm->lastuse != now)
        tm->lastuse = now;
    if (!tm->firstuse)
        tm->firstuse = now;
}

}  // namespace orvek
