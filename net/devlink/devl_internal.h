// Shared by the devlink sources: the registry, the dump scratch state, the
// request plumbing and the command handlers of the family table.
#pragma once

#include <orvek/devlink.h>

namespace orvek {

extern xarray devlinks;
extern u32 devlinks_next;
constexpr xa_mark_t DEVLINK_REGISTERED = XA_MARK_1;

// The default size of a reply message.
constexpr size_t DEVLINK_NL_MSG_SIZE = 3840;

// A dump's position, kept in the callback's scratch area.
struct devlink_nl_dump_state {
    unsigned long instance;
    u32 idx;
    // One 64-bit word: the region read's start offset or the health
    // reporter dump's timestamp (the two never share a dump). Kept as bytes:
    // the scratch area is only word-aligned.
    u8 word64[8];
};
static_assert(sizeof(devlink_nl_dump_state) <= sizeof(netlink_callback::ctx));

inline devlink_nl_dump_state* devlink_dump_state(netlink_callback* cb)
{
    return reinterpret_cast<devlink_nl_dump_state*>(cb->ctx);
}

using devlink_nl_dump_one_func_t = int (*)(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags);

devlink* devlink_get_from_attrs_lock(net* net, nlattr** attrs);
int devlink_nl_dumpit(sk_buff* msg, netlink_callback* cb, devlink_nl_dump_one_func_t dump_one);
int devlink_nl_msg_reply_and_new(sk_buff** msg, genl_info* info);
int devlink_nl_put_handle(sk_buff* msg, devlink* dl);
devlink_port* devlink_port_get_by_index(devlink* dl, u32 port_index);
// The port named by attribute 3 (port index): -EINVAL without it, -ENODEV
// for an index the instance has no port at.
devlink_port* devlink_port_get_from_attrs(devlink* dl, nlattr** attrs);
devlink_port* devlink_port_get_from_info(devlink* dl, genl_info* info);
void devlink_pernet_pre_exit(net* net);
void devlink_linecards_notify_register(devlink* dl);
void devlink_params_notify_register(devlink* dl);
void devlink_rates_notify_register(devlink* dl);
void devlink_regions_notify_register(devlink* dl);
void devlink_regions_notify_unregister(devlink* dl);
void devlink_rates_notify_unregister(devlink* dl);
int devlink_rate_nodes_check(devlink* dl, u16 mode, netlink_ext_ack* extack);
void devlink_params_notify_unregister(devlink* dl);
void devlink_linecards_notify_unregister(devlink* dl);
int devlink_port_netdevice_event(notifier_block* nb, unsigned long event, void* ptr);
void devlink_ports_notify_register(devlink* dl);
void devlink_ports_notify_unregister(devlink* dl);
void devlink_traps_notify_register(devlink* dl);
void devlink_traps_notify_unregister(devlink* dl);
void devlink_trap_groups_notify_register(devlink* dl);
void devlink_trap_groups_notify_unregister(devlink* dl);
void devlink_trap_policers_notify_register(devlink* dl);
void devlink_trap_policers_notify_unregister(devlink* dl);

// A u64 attribute's value; attributes are only 4-byte aligned.
inline u64 devlink_nla_get_u64(const nlattr* a)
{
    u64 v;
    __builtin_memcpy(&v, nla_data(a), sizeof(v));
    return v;
}

// Announces something of a registered instance on the "config" group in
// the instance's namespace: fill builds the message (port id 0, sequence
// 0, flags 0) and returns 0 or an error. Nothing is sent for an
// unregistered instance, nor when the message cannot be allocated or built.
inline void devlink_nl_notify_send(devlink* dl, sk_buff* msg)
{
    genlmsg_multicast_netns(&devlink_nl_family, devlink_net(dl), msg, 0, DEVLINK_MCGRP_CONFIG, GFP_KERNEL);
}
template <typename Fill>
void devlink_nl_notify(devlink* dl, Fill&& fill)
{
    if (!devl_is_registered(dl))
        return;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return;
    if (fill(msg)) {
        nlmsg_free(msg);
        return;
    }
    devlink_nl_notify_send(dl, msg);
}

inline devlink* devlink_of(genl_info* info) { return static_cast<devlink*>(info->user_ptr[0]); }
inline devlink_port* devlink_port_of(genl_info* info) { return static_cast<devlink_port*>(info->user_ptr[1]); }

// Handlers of the family table.
#define DEVLINK_DO(name) int name(sk_buff* skb, genl_info* info);
#define DEVLINK_DUMP(name) int name(sk_buff* skb, netlink_callback* cb);
DEVLINK_DO(devlink_nl_get_doit)
DEVLINK_DUMP(devlink_nl_get_dumpit)
DEVLINK_DO(devlink_nl_port_get_doit)
DEVLINK_DUMP(devlink_nl_port_get_dumpit)
DEVLINK_DO(devlink_nl_sb_get_doit)
DEVLINK_DUMP(devlink_nl_sb_get_dumpit)
DEVLINK_DO(devlink_nl_sb_pool_get_doit)
DEVLINK_DUMP(devlink_nl_sb_pool_get_dumpit)
DEVLINK_DO(devlink_nl_sb_port_pool_get_doit)
DEVLINK_DUMP(devlink_nl_sb_port_pool_get_dumpit)
DEVLINK_DO(devlink_nl_sb_tc_pool_bind_get_doit)
DEVLINK_DUMP(devlink_nl_sb_tc_pool_bind_get_dumpit)
DEVLINK_DO(devlink_nl_param_get_doit)
DEVLINK_DUMP(devlink_nl_param_get_dumpit)
DEVLINK_DO(devlink_nl_region_get_doit)
DEVLINK_DUMP(devlink_nl_region_get_dumpit)
DEVLINK_DO(devlink_nl_info_get_doit)
DEVLINK_DUMP(devlink_nl_info_get_dumpit)
DEVLINK_DO(devlink_nl_health_reporter_get_doit)
DEVLINK_DUMP(devlink_nl_health_reporter_get_dumpit)
DEVLINK_DO(devlink_nl_trap_get_doit)
DEVLINK_DUMP(devlink_nl_trap_get_dumpit)
DEVLINK_DO(devlink_nl_trap_group_get_doit)
DEVLINK_DUMP(devlink_nl_trap_group_get_dumpit)
DEVLINK_DO(devlink_nl_trap_policer_get_doit)
DEVLINK_DUMP(devlink_nl_trap_policer_get_dumpit)
DEVLINK_DO(devlink_nl_rate_get_doit)
DEVLINK_DUMP(devlink_nl_rate_get_dumpit)
DEVLINK_DO(devlink_nl_linecard_get_doit)
DEVLINK_DUMP(devlink_nl_linecard_get_dumpit)
DEVLINK_DO(devlink_nl_selftests_get_doit)
DEVLINK_DUMP(devlink_nl_selftests_get_dumpit)
DEVLINK_DO(devlink_nl_cmd_port_set_doit)
DEVLINK_DO(devlink_nl_cmd_port_new_doit)
DEVLINK_DO(devlink_nl_cmd_port_del_doit)
DEVLINK_DO(devlink_nl_cmd_port_split_doit)
DEVLINK_DO(devlink_nl_cmd_port_unsplit_doit)
DEVLINK_DO(devlink_nl_cmd_sb_pool_set_doit)
DEVLINK_DO(devlink_nl_cmd_sb_port_pool_set_doit)
DEVLINK_DO(devlink_nl_cmd_sb_tc_pool_bind_set_doit)
DEVLINK_DO(devlink_nl_cmd_sb_occ_snapshot_doit)
DEVLINK_DO(devlink_nl_cmd_sb_occ_max_clear_doit)
DEVLINK_DO(devlink_nl_cmd_eswitch_get_doit)
DEVLINK_DO(devlink_nl_cmd_eswitch_set_doit)
DEVLINK_DO(devlink_nl_cmd_dpipe_table_get)
DEVLINK_DO(devlink_nl_cmd_dpipe_entries_get)
DEVLINK_DO(devlink_nl_cmd_dpipe_headers_get)
DEVLINK_DO(devlink_nl_cmd_dpipe_table_counters_set)
DEVLINK_DO(devlink_nl_cmd_resource_set)
DEVLINK_DO(devlink_nl_cmd_resource_dump)
DEVLINK_DO(devlink_nl_cmd_reload)
DEVLINK_DO(devlink_nl_cmd_param_set_doit)
DEVLINK_DO(devlink_nl_cmd_region_new)
DEVLINK_DO(devlink_nl_cmd_region_del)
DEVLINK_DUMP(devlink_nl_cmd_region_read_dumpit)
DEVLINK_DO(devlink_nl_cmd_port_param_get_doit)
DEVLINK_DUMP(devlink_nl_cmd_port_param_get_dumpit)
DEVLINK_DO(devlink_nl_cmd_port_param_set_doit)
DEVLINK_DO(devlink_nl_cmd_health_reporter_set_doit)
DEVLINK_DO(devlink_nl_cmd_health_reporter_recover_doit)
DEVLINK_DO(devlink_nl_cmd_health_reporter_diagnose_doit)
DEVLINK_DUMP(devlink_nl_cmd_health_reporter_dump_get_dumpit)
DEVLINK_DO(devlink_nl_cmd_health_reporter_dump_clear_doit)
DEVLINK_DO(devlink_nl_cmd_flash_update)
DEVLINK_DO(devlink_nl_cmd_trap_set_doit)
DEVLINK_DO(devlink_nl_cmd_trap_group_set_doit)
DEVLINK_DO(devlink_nl_cmd_trap_policer_set_doit)
DEVLINK_DO(devlink_nl_cmd_health_reporter_test_doit)
DEVLINK_DO(devlink_nl_cmd_rate_set_doit)
DEVLINK_DO(devlink_nl_cmd_rate_new_doit)
DEVLINK_DO(devlink_nl_cmd_rate_del_doit)
DEVLINK_DO(devlink_nl_cmd_linecard_set_doit)
DEVLINK_DO(devlink_nl_cmd_selftests_run)
#undef DEVLINK_DO
#undef DEVLINK_DUMP

}  // namespace orvek
