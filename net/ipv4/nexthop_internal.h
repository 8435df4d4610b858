// Shared between the nexthop object files.
#pragma once

#include <orvek/nexthop.h>

namespace orvek {

// The room a nexthop notification message is given.
constexpr size_t NH_REPLY_SIZE = 3840;

struct pernet_operations;
extern unsigned int nexthop_net_id;
extern pernet_operations nexthop_net_ops;

// The device-hash bucket of dev's single bodies in its namespace.
hlist_head* nh_dev_bucket(const net_device* dev);
// Under the RTNL: runs the namespace's chain with nh's body; 0 at once with
// an empty chain, else the chain's result as an error number.
int call_nexthop_notifiers(struct net* net, unsigned long event_type, nexthop* nh, netlink_ext_ack* extack);
// Runs one block with nh's body (the replay of a registration).
int call_nexthop_notifier_block(notifier_block* nb, struct net* net, unsigned long event_type, nexthop* nh,
                                netlink_ext_ack* extack);
void nh_hthr_group_rebalance(nh_grp_table* nhg);
// The multipath notifier body of group nh (members with ids and weights).
int nh_notifier_mpath_info_init(nh_notifier_info* info, const nexthop* nh);
// The notifier body of a single's nexthop.
void nh_notifier_single_info_fill(nh_notifier_single_info* out, const nexthop_single* nhi);

// The end of one part of a dump: the bytes written, or the error when
// nothing was; the namespace's sequence number marks an interrupted dump.
int nh_dump_end(sk_buff* skb, netlink_callback* cb, int err);
// Checks a request's length and parses its attributes up to maxtype.
int nh_parse_req(const nlmsghdr* nlh, nlattr** tb, int maxtype, const nla_policy* policy, netlink_ext_ack* extack);
// Starts a message about nh: the header (family 0, scope 0, the given
// flags, nh's protocol) and attribute 1; null when there is no room.
nlmsghdr* nh_msg_start(sk_buff* skb, const nexthop* nh, int event, u32 portid, u32 seq, unsigned int nlflags,
                       u8 nh_flags);
// Dismantles nh: its routes die, its group links and device hash link go.
void __remove_nexthop(struct net* net, nexthop* nh, const nh_nl_info* nlinfo);

// Resilient group parameters of a request; timers in jiffies.
struct nh_res_params {
    u16 num_buckets;
    bool has_num_buckets;
    unsigned long idle_timer;
    bool has_idle_timer;
    unsigned long unbalanced_timer;
    bool has_unbalanced_timer;
};

// What a dump asks for.
struct nh_dump_filter {
    int dev_idx;
    int master_idx;
    bool group_filter;
    bool fdb_filter;
};
bool nh_dump_filtered(const nexthop* nh, const nh_dump_filter* filter, u8 family);
// The device and master filters and the header checks of a dump request.
int nh_valid_dump_filter(const nlmsghdr* nlh, const nlattr* oif, const nlattr* master, nh_dump_filter* filter,
                         netlink_ext_ack* extack);

// ---- Resilient groups ----
// Parses attribute 12 (null: defaults); 0 or -EINVAL with a message.
int rtm_to_nh_config_grp_res(nlattr* res, nh_res_params* p, netlink_ext_ack* extack);
nh_res_table* nh_res_table_alloc(struct net* net, u32 nhg_id, const nh_res_params* p);
void nh_res_table_free(nh_res_table* t);
void nh_res_table_cancel_upkeep(nh_res_table* t);
// A new group's buckets balanced and filled without notifications.
int nh_res_group_insert(nh_grp_table* nhg, bool has_num_buckets, netlink_ext_ack* extack);
void nh_res_group_rebalance(nh_grp_table* nhg, nh_res_table* t);
// One upkeep run at the current time; queues the work while unbalanced.
void nh_res_table_upkeep(nh_res_table* t, bool notify, bool notify_nl);
bool nh_res_bucket_migrate(nh_res_table* t, u16 bucket_index, bool notify, bool notify_nl, bool force);
// Moves the buckets of the table newg shares into newg's entries by member
// id, rebalances against newg and runs the upkeep.
void replace_nexthop_grp_res(nh_grp_table* oldg, nh_grp_table* newg);
// The checks and the pre-replace notification of replacing old's
// resilient group by new_'s; the request's timers are taken over.
int replace_nexthop_grp_res_prepare(struct net* net, nexthop* old, nexthop* new_, const nh_res_params* p,
                                    netlink_ext_ack* extack);
// A forced bucket notification for every bucket of member.
int nh_res_notify_member_buckets(struct net* net, nh_grp_table* nhg, const nexthop* member, netlink_ext_ack* extack);
nexthop* nexthop_select_path_res(nh_grp_table* nhg, int hash);
int nh_notifier_res_table_info_init(nh_notifier_info* info, const nexthop* nh);
int nla_put_nh_res_group(sk_buff* skb, const nh_grp_table* nhg);
size_t nh_res_group_nlmsg_size();

}  // namespace orvek
