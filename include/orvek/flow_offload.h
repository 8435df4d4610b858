// Flow offload: classifier rules in a neutral form (match keys in the flow
// dissector's records plus an action list) handed to drivers through block
// callbacks, and the registry of indirect callbacks that drivers offloading
// for other devices register. The registry is guarded by one mutex and runs
// in process context; block callback lists are changed by the packet
// scheduler under its own locks.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flow_dissector.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct net_device;
struct netlink_ext_ack;
struct Qdisc;

struct flow_match {
    flow_dissector* dissector;
    void* mask;
    void* key;
};

// Hardware-statistics choices of an action (bits): any kind, don't care.
constexpr u8 FLOW_ACTION_HW_STATS_IMMEDIATE = 1u << 0;
constexpr u8 FLOW_ACTION_HW_STATS_DELAYED = 1u << 1;
constexpr u8 FLOW_ACTION_HW_STATS_DISABLED = 1u << 2;
constexpr u8 FLOW_ACTION_HW_STATS_DONT_CARE = 7;

struct flow_action_cookie {
    u32 cookie_len;
    u8 cookie[];
};

// Kinds of action. The receive-classification conversion of ethtool makes
// the first three; switch drivers offload mirroring and policing.
enum flow_action_id : u32 {
    FLOW_ACTION_DROP = 1,
    FLOW_ACTION_WAKE = 2,
    FLOW_ACTION_RX_QUEUE_MAPPING = 3,
    FLOW_ACTION_MIRRED = 5,
    FLOW_ACTION_POLICE = 23,
};

// One action of a rule.
struct flow_action_entry {
    u32 id;        // the kind of action
    u32 hw_index;
    unsigned long cookie;  // the action's identity
    u64 miss_cookie;
    u8 hw_stats;
    // Set by the kind when the entry holds something of its own to drop.
    void (*destructor)(void* priv);
    void* destructor_priv;
    flow_action_cookie* user_cookie;  // a copy of the action's user cookie
    union {
        // FLOW_ACTION_RX_QUEUE_MAPPING: the receive queue, the virtual
        // function, and the RSS context (0 for none).
        struct {
            u32 ctx;
            u32 index;
            u8 vf;
        } rx_queue;
        // FLOW_ACTION_MIRRED: the device that receives the copies.
        net_device* dev;
        // FLOW_ACTION_POLICE: the burst in bytes and the rate.
        struct {
            u32 burst;
            u64 rate_bytes_ps;
        } police;
    };
};

struct flow_action {
    unsigned int num_entries;
    flow_action_entry entries[];
};

struct flow_rule {
    flow_match match;
    flow_action action;  // last: its entries follow
};

struct flow_stats {
    u64 pkts;
    u64 bytes;
    u64 drops;
    u64 lastused;
    u8 used_hw_stats;
    bool used_hw_stats_valid;
};

struct flow_offload_action {
    netlink_ext_ack* extack;
    u32 command;
    u32 id;
    u32 index;
    unsigned long cookie;
    flow_stats stats;
    flow_action action;  // last: its entries follow
};

// Matches: the key and mask records of one key id.
struct flow_match_control { flow_dissector_key_control *key, *mask; };
struct flow_match_basic { flow_dissector_key_basic *key, *mask; };
struct flow_match_ipv4_addrs { flow_dissector_key_ipv4_addrs *key, *mask; };
struct flow_match_ipv6_addrs { flow_dissector_key_ipv6_addrs *key, *mask; };
struct flow_match_ports { flow_dissector_key_ports *key, *mask; };
struct flow_match_icmp { flow_dissector_key_icmp *key, *mask; };
struct flow_match_eth_addrs { flow_dissector_key_eth_addrs *key, *mask; };
struct flow_match_arp { flow_dissector_key_arp *key, *mask; };
struct flow_match_vlan { flow_dissector_key_vlan *key, *mask; };
struct flow_match_enc_keyid { flow_dissector_key_keyid *key, *mask; };
struct flow_match_mpls { flow_dissector_key_mpls *key, *mask; };
struct flow_match_tcp { flow_dissector_key_tcp *key, *mask; };
struct flow_match_ip { flow_dissector_key_ip *key, *mask; };
struct flow_match_enc_opts { flow_dissector_key_enc_opts *key, *mask; };
struct flow_match_meta { flow_dissector_key_meta *key, *mask; };
struct flow_match_ct { flow_dissector_key_ct *key, *mask; };
struct flow_match_pppoe { flow_dissector_key_pppoe *key, *mask; };
struct flow_match_l2tpv3 { flow_dissector_key_l2tpv3 *key, *mask; };
struct flow_match_ipsec { flow_dissector_key_ipsec *key, *mask; };
struct flow_match_ports_range { flow_dissector_key_ports *key, *mask; };

// ---- Classifier offload requests ----

// What every classifier request carries: the rule's chain, protocol
// (network order) and priority.
struct flow_cls_common_offload {
    u32 chain_index;
    be16 protocol;
    u32 prio;
    netlink_ext_ack* extack;
};

// Commands of a flower classifier request.
enum flow_cls_command : u32 {
    FLOW_CLS_REPLACE = 0,
    FLOW_CLS_DESTROY = 1,
    FLOW_CLS_STATS = 2,
};

// A flower classifier request: its rule, identified by its cookie.
struct flow_cls_offload {
    flow_cls_common_offload common;
    flow_cls_command command;
    unsigned long cookie;
    flow_rule* rule;
    flow_stats stats;
    u32 classid;
};

// ---- Blocks and their callbacks ----

enum flow_block_command : u32 {
    FLOW_BLOCK_BIND = 0,
    FLOW_BLOCK_UNBIND = 1,
};

enum flow_block_binder_type : u32 {
    FLOW_BLOCK_BINDER_TYPE_UNSPEC = 0,
    FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS = 1,
    FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS = 2,
    FLOW_BLOCK_BINDER_TYPE_RED_EARLY_DROP = 3,
    FLOW_BLOCK_BINDER_TYPE_RED_MARK = 4,
};

struct flow_block {
    list_head cb_list;
};

// A classifier call into a driver: (type, type_data, cb_priv) -> 0 or error.
using flow_setup_cb_t = int (*)(int type, void* type_data, void* cb_priv);

struct flow_block_offload {
    flow_block_command command;
    flow_block_binder_type binder_type;
    bool block_shared;
    bool unlocked_driver_cb;
    struct net* net;
    flow_block* block;
    list_head cb_list;      // callbacks to add (bind) or removed (unbind)
    list_head* driver_block_list;
    netlink_ext_ack* extack;
    Qdisc* sch;
    list_head* cb_list_head;
};

struct flow_block_indr {
    list_head list;
    net_device* dev;
    Qdisc* sch;
    flow_block_binder_type binder_type;
    void* data;
    void* cb_priv;
    void (*cleanup)(struct flow_block_cb* block_cb);
};

struct flow_block_cb {
    list_head driver_list;
    list_head list;
    flow_setup_cb_t cb;
    void* cb_ident;
    void* cb_priv;
    void (*release)(void* cb_priv);
    flow_block_indr indr;
    unsigned int refcnt;
};

// The bind callback of an indirect device: offered every block set-up.
using flow_indr_block_bind_cb_t = int (*)(net_device* dev, Qdisc* sch, void* cb_priv, int type, void* type_data,
                                          void* data, void (*cleanup)(flow_block_cb* block_cb));

inline void flow_block_init(flow_block* block) { INIT_LIST_HEAD(&block->cb_list); }
inline void flow_block_cb_add(flow_block_cb* block_cb, flow_block_offload* offload)
{
    list_add_tail(&block_cb->list, &offload->cb_list);
}
inline void flow_block_cb_remove(flow_block_cb* block_cb, flow_block_offload* offload)
{
    list_move(&block_cb->list, &offload->cb_list);
}
inline bool flow_rule_match_key(const flow_rule* rule, flow_dissector_key_id key)
{
    return dissector_uses_key(rule->match.dissector, key);
}

ORVEK_C_BEGIN
// A zeroed rule (or offload action) with room for num_actions entries,
// each with the statistics choice "don't care"; null without memory.
flow_rule* flow_rule_alloc(unsigned int num_actions);
flow_offload_action* offload_action_alloc(unsigned int num_actions);

void flow_rule_match_meta(const flow_rule* rule, flow_match_meta* out);
void flow_rule_match_basic(const flow_rule* rule, flow_match_basic* out);
void flow_rule_match_control(const flow_rule* rule, flow_match_control* out);
void flow_rule_match_eth_addrs(const flow_rule* rule, flow_match_eth_addrs* out);
void flow_rule_match_vlan(const flow_rule* rule, flow_match_vlan* out);
void flow_rule_match_cvlan(const flow_rule* rule, flow_match_vlan* out);
void flow_rule_match_arp(const flow_rule* rule, flow_match_arp* out);
void flow_rule_match_ipv4_addrs(const flow_rule* rule, flow_match_ipv4_addrs* out);
void flow_rule_match_ipv6_addrs(const flow_rule* rule, flow_match_ipv6_addrs* out);
void flow_rule_match_ip(const flow_rule* rule, flow_match_ip* out);
void flow_rule_match_ports(const flow_rule* rule, flow_match_ports* out);
void flow_rule_match_ports_range(const flow_rule* rule, flow_match_ports_range* out);
void flow_rule_match_tcp(const flow_rule* rule, flow_match_tcp* out);
void flow_rule_match_ipsec(const flow_rule* rule, flow_match_ipsec* out);
void flow_rule_match_icmp(const flow_rule* rule, flow_match_icmp* out);
void flow_rule_match_mpls(const flow_rule* rule, flow_match_mpls* out);
void flow_rule_match_enc_control(const flow_rule* rule, flow_match_control* out);
void flow_rule_match_enc_ipv4_addrs(const flow_rule* rule, flow_match_ipv4_addrs* out);
void flow_rule_match_enc_ipv6_addrs(const flow_rule* rule, flow_match_ipv6_addrs* out);
void flow_rule_match_enc_ip(const flow_rule* rule, flow_match_ip* out);
void flow_rule_match_enc_ports(const flow_rule* rule, flow_match_ports* out);
void flow_rule_match_enc_keyid(const flow_rule* rule, flow_match_enc_keyid* out);
void flow_rule_match_enc_opts(const flow_rule* rule, flow_match_enc_opts* out);
void flow_rule_match_ct(const flow_rule* rule, flow_match_ct* out);
void flow_rule_match_pppoe(const flow_rule* rule, flow_match_pppoe* out);
void flow_rule_match_l2tpv3(const flow_rule* rule, flow_match_l2tpv3* out);

flow_action_cookie* flow_action_cookie_create(void* data, unsigned int len, gfp_t gfp);
void flow_action_cookie_destroy(flow_action_cookie* cookie);

// A zeroed callback record (may sleep); an error pointer (-ENOMEM) on failure.
flow_block_cb* flow_block_cb_alloc(flow_setup_cb_t cb, void* cb_ident, void* cb_priv, void (*release)(void* cb_priv));
// Calls the release function with the private data, then frees the record.
void flow_block_cb_free(flow_block_cb* block_cb);
flow_block_cb* flow_block_cb_lookup(flow_block* block, flow_setup_cb_t cb, void* cb_ident);
void* flow_block_cb_priv(flow_block_cb* block_cb);
void flow_block_cb_incref(flow_block_cb* block_cb);
unsigned int flow_block_cb_decref(flow_block_cb* block_cb);
bool flow_block_cb_is_busy(flow_setup_cb_t cb, void* cb_ident, list_head* driver_block_list);
int flow_block_cb_setup_simple(flow_block_offload* f, list_head* driver_block_list, flow_setup_cb_t cb,
                               void* cb_ident, void* cb_priv, bool ingress_only);

// The indirect registry (process context, under its mutex).
int flow_indr_dev_register(flow_indr_block_bind_cb_t cb, void* cb_priv);
void flow_indr_dev_unregister(flow_indr_block_bind_cb_t cb, void* cb_priv, void (*release)(void* cb_priv));
bool flow_indr_dev_exists();
// Takes an indirect record off the registry's list of indirect records:
// for a record freed without its driver being asked to let it go (a block
// bind whose replay to it failed).
void flow_indr_block_cb_unlink(flow_block_cb* block_cb);
flow_block_cb* flow_indr_block_cb_alloc(flow_setup_cb_t cb, void* cb_ident, void* cb_priv,
                                        void (*release)(void* cb_priv), flow_block_offload* bo, net_device* dev,
                                        Qdisc* sch, void* data, void* indr_cb_priv,
                                        void (*cleanup)(flow_block_cb* block_cb));
// Offers a block set-up to every indirect device: the number that took it,
// or -EOPNOTSUPP when a request was given and no callback was added.
int flow_indr_dev_setup_offload(net_device* dev, Qdisc* sch, int type, void* data, flow_block_offload* bo,
                                void (*cleanup)(flow_block_cb* block_cb));
ORVEK_C_END

}  // namespace orvek
