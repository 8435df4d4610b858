// The test module devlinktest, for the devlink boot test
// (tests/user/devlink_check.c): a devlink instance "dltest/sw0" whose driver
// fills the hooks over a small model of a switch: four ports (physical
// port 1 behind the network device dl0, a splittable physical port 2 of
// four lanes, a PCI VF port 3 with a function behind it and a CPU port 4),
// a shared buffer with two pools, a resource tree, a dpipe table of three
// entries with the global headers, reload (driver re-initialisation and
// firmware activation), the eswitch mode, versions and a flash update that
// reports its progress. Beside these: a driverinit parameter that reload
// brings into force (and a runtime one that shows what is in force), a
// 600-byte memory region with snapshots, a firmware health reporter
// with large diagnose and dump output (an MTU of 1234 on dl0 is what its
// firmware fails to take, raising a report), traps (every frame sent on
// dl0 is reported to the VLAN-filter trap), a trap group with a policer, a
// rate leaf on the VF port with nodes, and a line card whose provisioning
// the driver completes at once.
#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/firmware.h>
#include <orvek/module.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sprintf.h>

namespace orvek {

namespace {

// Keeps the switch model in one global state, st, which the devlink hooks read and write, so that
// a pool size or eswitch mode set by a request is what the next query returns. dltest_init builds
// the instance under the devlink lock, then adds the network device, and registers the instance
// last. Frames and MTU changes on that device reach the trap and the health reporter through the
// globals dl, vlan_trap_ctx and fw_reporter. dltest_teardown serves both a failed start and
// dltest_exit, and uses pointers, flags and the ports' registered marks to tell what to undo.
struct dltest_state {
    u16 mode = DEVLINK_ESWITCH_MODE_LEGACY;
    u32 pool_size[2] = {8192, 4096};
    // One value for all ports and pools: the port-pool hooks ignore which of them is asked for.
    u32 threshold = 10;
    u8 fn_addr[6] = {0x02, 0, 0, 0, 0, 3};
    u8 fn_state = 0;
    bool counters = false;
    u32 reloads = 0;
    u32 flashed = 0;  // bytes of the last flashed image
    // Starts at 16, changes only in reload_up and is read back through queue_depth_now.
    u32 depth = 16;   // the driverinit parameter in force
    u32 trap_action = 1;
};
// There is a single instance, so the hooks use this object and ignore the devlink pointer where
// they need nothing else from it.
dltest_state st;
devlink* dl;

constexpr u32 DEPTH_PARAM = 100;
constexpr u32 DEPTH_NOW_PARAM = 101;

int reload_down(devlink*, bool, u32, u32, netlink_ext_ack*) { return 0; }
// Fetches the staged queue depth and makes it the one in force; if the fetch fails, the old depth
// stays. The actions performed are reported as a bit mask, not as a number: action 2 gives 1 << 2
// = 4.
int reload_up(devlink* d, u32 action, u32, u32* performed, netlink_ext_ack*)
{
    devlink_param_value v;
    if (!devl_param_driverinit_value_get(d, DEPTH_PARAM, &v))
        st.depth = v.vu32;
    st.reloads++;
    *performed = 1u << action;
    return 0;
}
int mode_get(devlink*, u16* mode)
{
    *mode = st.mode;
    return 0;
}
int mode_set(devlink*, u16 mode, netlink_ext_ack*)
{
    st.mode = mode;
    return 0;
}
int info_get(devlink*, devlink_info_req* req, netlink_ext_ack*)
{
    int err = devlink_info_serial_number_put(req, "DL0001");
    if (!err)
        err = devlink_info_version_fixed_put(req, "asic.id", "0x42");
    if (!err)
        err = devlink_info_version_running_put(req, "fw", "1.2.3");
    if (!err)
        err = devlink_info_version_running_put_ext(req, "fw.boot", "7.0", DEVLINK_INFO_VERSION_TYPE_COMPONENT);
    if (!err)
        err = devlink_info_version_stored_put(req, "fw", "1.2.4");
    return err;
}
// Progress is sent as done and total, here 0 of 2 and then 2 of 2. The image itself is not kept,
// only its size, since the firmware belongs to the caller.
int flash_update(devlink* dl, devlink_flash_update_params* p, netlink_ext_ack*)
{
    devlink_flash_update_status_notify(dl, "Erasing", p->component, 0, 2);
    devlink_flash_update_status_notify(dl, "Writing", p->component, 2, 2);
    st.flashed = u32(p->fw->size);
    return 0;
}
int sb_pool_get(devlink*, unsigned, u16 pool, devlink_sb_pool_info* info)
{
    // Pool 0 is the ingress pool and pool 1 the egress pool, which agrees with the one pool of
    // each kind given to devl_sb_register.
    info->pool_type = pool ? DEVLINK_SB_POOL_TYPE_EGRESS : DEVLINK_SB_POOL_TYPE_INGRESS;
    // The mask keeps the index inside the two-element array whatever pool number arrives; pool 3
    // would use element 1.
    info->size = st.pool_size[pool & 1];
    info->threshold_type = DEVLINK_SB_THRESHOLD_TYPE_STATIC;
    info->cell_size = 96;
    return 0;
}
int sb_pool_set(devlink*, unsigned, u16 pool, u32 size, devlink_sb_threshold_type, netlink_ext_ack*)
{
    st.pool_size[pool & 1] = size;
    return 0;
}
int sb_port_pool_get(devlink_port*, unsigned, u16, u32* threshold)
{
    *threshold = st.threshold;
    return 0;
}
int sb_port_pool_set(devlink_port*, unsigned, u16, u32 threshold, netlink_ext_ack*)
{
    st.threshold = threshold;
    return 0;
}

// Traps: the VLAN-filter drop trap in group l2_drops, limited by policer 1.
void* vlan_trap_ctx;
// Keeps the context devlink hands out for the trap, because dltest_xmit must pass the same pointer
// back when it reports a frame. The pointer is valid until trap_fini clears it.
int trap_init(devlink*, const devlink_trap*, void* ctx)
{
    vlan_trap_ctx = ctx;
    return 0;
}
void trap_fini(devlink*, const devlink_trap*, void*) { vlan_trap_ctx = nullptr; }
int trap_action_set(devlink*, const devlink_trap*, devlink_trap_action action, netlink_ext_ack*)
{
    st.trap_action = action;
    return 0;
}
int trap_group_set(devlink*, const devlink_trap_group*, const devlink_trap_policer*, netlink_ext_ack*) { return 0; }
int trap_policer_set(devlink*, const devlink_trap_policer*, u64, u64, netlink_ext_ack*) { return 0; }
// The three tables refer to each other by number: the trap names group 0, and the group names
// policer 1. They are therefore registered in the order policers, groups, traps, and removed in
// reverse.
const devlink_trap_policer trap_policers[] = {{1, 1000, 100, 10000, 10, 1000, 10}};
const devlink_trap_group trap_groups[] = {{"l2_drops", 0, true, 1}};
// The initial action 1 equals the starting value of st.trap_action, so the model and devlink begin
// in agreement.
const devlink_trap dl_traps[] = {{DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(1), true, 2, "ingress_vlan_filter", 0,
                                  DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT}};

// Rates: the hooks accept every value.
int rate_u64_set(devlink_rate*, void*, u64, netlink_ext_ack*) { return 0; }
int rate_node_new(devlink_rate*, void**, netlink_ext_ack*) { return 0; }
int rate_node_del(devlink_rate*, void*, netlink_ext_ack*) { return 0; }
int rate_parent_set(devlink_rate*, devlink_rate*, void*, void*, netlink_ext_ack*) { return 0; }

// Starts from a zeroed structure and assigns hooks by name, so an operation not listed here stays
// null.
constexpr devlink_ops make_ops()
{
    devlink_ops o{};
    // A mask with one bit per supported action, in the same form reload_up uses for its answer.
    o.reload_actions = (1ul << DEVLINK_RELOAD_ACTION_DRIVER_REINIT) | (1ul << DEVLINK_RELOAD_ACTION_FW_ACTIVATE);
    o.reload_down = reload_down;
    o.reload_up = reload_up;
    o.eswitch_mode_get = mode_get;
    o.eswitch_mode_set = mode_set;
    o.info_get = info_get;
    o.flash_update = flash_update;
    o.sb_pool_get = sb_pool_get;
    o.sb_pool_set = sb_pool_set;
    o.sb_port_pool_get = sb_port_pool_get;
    o.sb_port_pool_set = sb_port_pool_set;
    o.trap_init = trap_init;
    o.trap_fini = trap_fini;
    o.trap_action_set = trap_action_set;
    o.trap_group_set = trap_group_set;
    o.trap_policer_set = trap_policer_set;
    o.rate_leaf_tx_share_set = rate_u64_set;
    o.rate_leaf_tx_max_set = rate_u64_set;
    o.rate_node_tx_share_set = rate_u64_set;
    o.rate_node_tx_max_set = rate_u64_set;
    o.rate_node_new = rate_node_new;
    o.rate_node_del = rate_node_del;
    o.rate_leaf_parent_set = rate_parent_set;
    o.rate_node_parent_set = rate_parent_set;
    return o;
}
const devlink_ops dltest_ops = make_ops();

// Accepts the request without changing the model: the set of ports stays at four.
int port_split(devlink*, devlink_port*, unsigned, netlink_ext_ack*) { return 0; }
int fn_hw_addr_get(devlink_port*, u8* a, int* len, netlink_ext_ack*)
{
    for (int i = 0; i < 6; i++)
        a[i] = st.fn_addr[i];
    *len = 6;
    return 0;
}
int fn_hw_addr_set(devlink_port*, const u8* a, int len, netlink_ext_ack*)
{
    // Checked before anything is copied, so an address of another length leaves the stored one
    // whole.
    if (len != 6)
        return -EINVAL;
    for (int i = 0; i < 6; i++)
        st.fn_addr[i] = a[i];
    return 0;
}
// The operational state is the requested state, as if the function followed a change at once.
int fn_state_get(devlink_port*, u8* state, u8* opstate, netlink_ext_ack*)
{
    *state = st.fn_state;
    *opstate = st.fn_state;
    return 0;
}
int fn_state_set(devlink_port*, u8 state, netlink_ext_ack*)
{
    st.fn_state = state;
    return 0;
}
constexpr devlink_port_ops make_port_ops()
{
    devlink_port_ops o{};
    o.port_split = port_split;
    o.port_fn_hw_addr_get = fn_hw_addr_get;
    o.port_fn_hw_addr_set = fn_hw_addr_set;
    o.port_fn_state_get = fn_state_get;
    o.port_fn_state_set = fn_state_set;
    return o;
}
// Shared by all four ports, so the function hooks do not look at which port they were called for.
const devlink_port_ops dltest_port_ops = make_port_ops();

// An exact match on field 0 of the Ethernet header. Both the table's match description and its
// entries point at this object, so they describe the same key.
const devlink_dpipe_match mac_match = {DEVLINK_DPIPE_MATCH_TYPE_FIELD_EXACT, 0, &devlink_dpipe_header_ethernet, 0};
const devlink_dpipe_header* header_list[] = {&devlink_dpipe_header_ethernet, &devlink_dpipe_header_ipv4,
                                             &devlink_dpipe_header_ipv6};
devlink_dpipe_headers headers = {header_list, 3};

u64 table_size(void*) { return 512; }
int matches_dump(void*, sk_buff* skb) { return devlink_dpipe_match_put(skb, &mac_match); }
// Records the setting only; entries_dump goes by the counters_enabled argument it is given.
int counters_update(void*, bool on)
{
    st.counters = on;
    return 0;
}
// Three entries: MAC 02:00:00:00:00:0i, hit counters 10 * i when counting.
// The values live in the module (which allocates nothing), so the entries
// are not cleared after the reply.
u8 entry_macs[3][6];
devlink_dpipe_value entry_values[3];
devlink_dpipe_entry entries[3];
int entries_dump(void*, bool counters_enabled, devlink_dpipe_dump_ctx* ctx)
{
    // The calls must come in the order prepare, append for each entry, close.
    int err = devlink_dpipe_entry_ctx_prepare(ctx);
    if (err)
        return err;
    for (unsigned i = 0; i < 3; i++) {
        // Only the first and last bytes are written; the four between are zero from static
        // storage.
        entry_macs[i][0] = 2;
        entry_macs[i][5] = u8(i + 1);
        devlink_dpipe_value& v = entry_values[i];
        v.match = &mac_match;
        v.value_size = 6;
        v.value = entry_macs[i];
        devlink_dpipe_entry& e = entries[i];
        // Entry indexes start at 1 while the arrays start at 0, so the last entry has i = 2 and
        // index 3.
        e.index = i + 1;
        e.match_values = &v;
        e.match_values_count = 1;
        // The count is filled in either way; this flag tells devlink whether it means anything.
        e.counter_valid = counters_enabled;
        e.counter = 10 * (i + 1);
        err = devlink_dpipe_entry_ctx_append(ctx, &e);
        if (err)
            return err;
    }
    return devlink_dpipe_entry_ctx_close(ctx);
}
// Filled by position: the first slot, for actions, is null as the table describes only matches.
const devlink_dpipe_table_ops host_table = {nullptr, matches_dump, entries_dump, counters_update, table_size};

// Parameters: the queue depth, staged until reload, and what is in force.
int depth_now_get(devlink*, u32, devlink_param_gset_ctx* ctx)
{
    ctx->val.vu32 = st.depth;
    return 0;
}
// Refuses every write: the depth in force can only change by staging queue_depth and reloading.
int depth_now_set(devlink*, u32, devlink_param_gset_ctx*) { return -EPERM; }
// The driverinit parameter has no get or set hook because devlink itself holds the staged value,
// which reload_up fetches. The runtime one reads st.depth through its hook.
const devlink_param dl_params[] = {
    {DEPTH_PARAM, "queue_depth", false, DEVLINK_PARAM_TYPE_U32, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr,
     nullptr, nullptr},
    {DEPTH_NOW_PARAM, "queue_depth_now", false, DEVLINK_PARAM_TYPE_U32, 1ul << DEVLINK_PARAM_CMODE_RUNTIME,
     depth_now_get, depth_now_set, nullptr},
};

// The memory region: byte i is (7 * i + 3) mod 256. Every snapshot shares
// the module's one copy, which never changes.
constexpr u32 REGION_SIZE = 600;
u8 region_mem[REGION_SIZE];
int region_snapshot(devlink*, const devlink_region_ops*, netlink_ext_ack*, u8** data)
{
    // The cast does the mod 256: i = 36 gives 255, and i = 37 gives 262, stored as 6. Refilling
    // writes the same bytes each time, so snapshots already taken do not change.
    for (u32 i = 0; i < REGION_SIZE; i++)
        region_mem[i] = u8(7 * i + 3);
    *data = region_mem;
    return 0;
}
// Snapshots point at the static region_mem, so there is nothing to free when one is dropped.
void region_free(const void*) {}
const devlink_region_ops region_ops = {"dltest_mem", region_free, region_snapshot, nullptr, nullptr};
devlink_region* region;

// The firmware reporter: recovery always works; diagnose and dump give
// more than one message can carry.
int fw_recover(devlink_health_reporter*, void*, netlink_ext_ack*) { return 0; }
// Writes n pairs named by prefix and number, each with the value 3 * i, so a reader can check
// every pair by its name: "w5" holds 15. The longest name, "w1199", fits the buffer with room to
// spare. The first failed put ends the output and is returned.
int fw_words(devlink_fmsg* fmsg, const char* prefix, u32 n)
{
    char name[16];
    for (u32 i = 0; i < n; i++) {
        snprintf(name, sizeof name, "%s%u", prefix, i);
        int err = devlink_fmsg_u32_pair_put(fmsg, name, i * 3);
        if (err)
            return err;
    }
    return 0;
}
int fw_dump(devlink_health_reporter*, devlink_fmsg* fmsg, void*, netlink_ext_ack*) { return fw_words(fmsg, "w", 1200); }
int fw_diagnose(devlink_health_reporter*, devlink_fmsg* fmsg, netlink_ext_ack*) { return fw_words(fmsg, "d", 400); }
const devlink_health_reporter_ops fw_ops = {"dltest_fw", fw_recover, fw_dump, fw_diagnose, nullptr};
devlink_health_reporter* fw_reporter;

// The line card: one type; the driver reports the end of provisioning and
// unprovisioning from its hooks (the card's state lock is free there).
devlink_linecard* card;
const char* const card_type = "16x100G";
// Reports completion before returning, so the card does not wait for a later event to become
// provisioned.
int card_provision_hook(devlink_linecard* lc, void*, const char*, const void*, netlink_ext_ack*)
{
    devlink_linecard_provision_set(lc, card_type);
    return 0;
}
int card_unprovision_hook(devlink_linecard* lc, void*, netlink_ext_ack*)
{
    devlink_linecard_provision_clear(lc);
    return 0;
}
unsigned card_types_count(devlink_linecard*, void*) { return 1; }
// The index is ignored because card_types_count offers just one type. It hands out the same string
// that provisioning reports, so the two names agree.
void card_types_get(devlink_linecard*, void*, unsigned, const char** type, const void** type_priv)
{
    *type = card_type;
    *type_priv = nullptr;
}
const devlink_linecard_ops card_ops = {card_provision_hook, card_unprovision_hook, nullptr, card_types_count,
                                       card_types_get};

bus_type dltest_bus;
device dltest_dev;
// Static, so every port starts zeroed; dltest_teardown relies on that when it tests registered on
// ports that were never reached.
devlink_port ports[4];
// Set once the matching registration has succeeded in full, and tested by dltest_teardown before
// it undoes it.
bool params_in, traps_in, rate_in;
// For ports[0], ports[1] and ports[3]; the VF port gets its attributes from
// devlink_port_attrs_pci_vf_set.
devlink_port_attrs port_attrs[3];
net_device* ndev;

// Nothing is transmitted: each frame is reported as if it had come in on ports[0], then freed. The
// report has to come first, as it reads the frame. NETDEV_TX_OK tells the stack that the frame was
// consumed and must not be sent again.
int dltest_xmit(sk_buff* skb, net_device*)
{
    if (vlan_trap_ctx)
        devlink_trap_report(dl, skb, vlan_trap_ctx, &ports[0], nullptr);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
// The firmware refuses an MTU of 1234 and the reporter hears of it (in
// process context, under the routing-netlink lock).
int dltest_change_mtu(net_device* dev, int mtu)
{
    if (mtu == 1234) {
        // The reporter exists whenever this can run: it is created before the device is registered
        // and destroyed after the device is gone. The MTU keeps its old value.
        devlink_health_report(fw_reporter, "firmware refused the MTU", nullptr);
        return -EIO;
    }
    dev->mtu = unsigned(mtu);
    return 0;
}
void dltest_get_drvinfo(net_device*, ethtool_drvinfo* info)
{
    const char name[] = "devlinktest";
    // sizeof counts the terminating zero, so 12 bytes are copied and the name ends properly.
    for (unsigned i = 0; i < sizeof(name); i++)
        info->driver[i] = name[i];
}
constexpr ethtool_ops make_ethtool_ops()
{
    ethtool_ops o{};
    o.get_drvinfo = dltest_get_drvinfo;
    return o;
}
const ethtool_ops dltest_ethtool_ops = make_ethtool_ops();

constexpr net_device_ops make_netdev_ops()
{
    net_device_ops o{};
    o.ndo_start_xmit = dltest_xmit;
    o.ndo_change_mtu = dltest_change_mtu;
    return o;
}
const net_device_ops dltest_netdev_ops = make_netdev_ops();

// Undoes what dltest_init set up, including a start that stopped half way. It takes the devlink
// lock itself, so the caller must not hold it, and it leaves dl allocated for the caller to free.
void dltest_teardown()
{
    // The device goes first, since its transmit and MTU hooks use the trap context, the reporter
    // and ports[0], all of which are taken down below.
    if (ndev) {
        unregister_netdev(ndev);
        free_netdev(ndev);
        ndev = nullptr;
    }
    devl_lock(dl);
    // A failed create leaves an error pointer in the global, which must not be passed to the
    // destroy call; the same holds for the reporter and the region.
    if (card && !IS_ERR(card))
        devl_linecard_destroy(card);
    card = nullptr;
    if (fw_reporter && !IS_ERR(fw_reporter))
        devl_health_reporter_destroy(fw_reporter);
    fw_reporter = nullptr;
    if (region && !IS_ERR(region))
        devl_region_destroy(region);
    region = nullptr;
    if (params_in)
        devl_params_unregister(dl, dl_params, 2);
    params_in = false;
    if (traps_in) {
        devl_traps_unregister(dl, dl_traps, 1);
        devl_trap_groups_unregister(dl, trap_groups, 1);
        devl_trap_policers_unregister(dl, trap_policers, 1);
    }
    traps_in = false;
    if (rate_in) {
        // Nodes are made by user requests, not by dltest_init, and may be the leaf's parent, so
        // they go before the leaf. The leaf in turn goes before its port is unregistered.
        devl_rate_nodes_destroy(dl);
        devl_rate_leaf_destroy(&ports[2]);
    }
    rate_in = false;
    devl_dpipe_table_unregister(dl, "host");
    devl_dpipe_headers_unregister(dl);
    devl_resources_unregister(dl);
    devl_sb_unregister(dl, 0);
    // The registration loop stops at the first failure, so ports after that one were never
    // registered.
    for (devlink_port& p : ports)
        if (p.registered)
            devl_port_unregister(&p);
    devl_unlock(dl);
}

int dltest_init()
{
    // Bus name and device name together form the handle dltest/sw0.
    dltest_bus.name = "dltest";
    dltest_dev.bus = &dltest_bus;
    dltest_dev.initial_name = "sw0";
    // No private area is asked for, as the model lives in globals.
    dl = devlink_alloc(&dltest_ops, 0, &dltest_dev);
    if (!dl)
        return -ENOMEM;
    devlink_port_attrs& a = port_attrs[0];
    a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    a.phys.port_number = 1;
    // Gives all three attribute sets the same switch id, 0a 0b 0c 0d, marking the ports as parts
    // of one switch. It has to run before the devlink_port_attrs_set calls that take them.
    for (devlink_port_attrs& p : port_attrs) {
        p.switch_id.id_len = 4;
        for (u8 i = 0; i < 4; i++)
            p.switch_id.id[i] = u8(0x0a + i);
    }
    devlink_port_attrs_set(&ports[0], &a);
    devlink_port_attrs& b = port_attrs[1];
    b.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
    b.phys.port_number = 2;
    b.splittable = true;
    b.lanes = 4;
    devlink_port_attrs_set(&ports[1], &b);
    // Virtual function 5 of physical function 0 on controller 0, not external.
    devlink_port_attrs_pci_vf_set(&ports[2], 0, 0, 5, false);
    devlink_port_attrs& cpu = port_attrs[2];
    cpu.flavour = DEVLINK_PORT_FLAVOUR_CPU;
    cpu.phys.port_number = 4;
    devlink_port_attrs_set(&ports[3], &cpu);
    devlink_resource_size_params params{0, 4096, 64, DEVLINK_RESOURCE_UNIT_ENTRY};
    // From here each step runs only while err is 0, so the first failure skips the rest and
    // reaches the single cleanup near the end.
    int err = 0;
    devl_lock(dl);
    // Port indexes are one more than the array position: ports[0] becomes port 1 and ports[3] port
    // 4.
    for (unsigned i = 0; i < 4 && !err; i++)
        err = devl_port_register_with_ops(dl, &ports[i], i + 1, &dltest_port_ops);
    if (!err)
        err = devl_sb_register(dl, 0, 65536, 1, 1, 2, 2);
    // Resource 1 is the parent of 2 and 3, whose sizes 1024 and 2048 add up to 3072 of its 4096
    // entries.
    if (!err)
        err = devl_resource_register(dl, "kvd", 4096, 1, DEVLINK_RESOURCE_ID_PARENT_TOP, &params);
    if (!err)
        err = devl_resource_register(dl, "linear", 1024, 2, 1, &params);
    if (!err)
        err = devl_resource_register(dl, "hash", 2048, 3, 1, &params);
    if (!err)
        err = devl_dpipe_table_register(dl, "host", &host_table, nullptr, false);
    // Ties the table to resource 3, "hash", at one unit per entry; the table must be registered
    // already.
    if (!err)
        err = devl_dpipe_table_resource_set(dl, "host", 3, 1);
    if (!err)
        devl_dpipe_headers_register(dl, &headers);
    if (!err) {
        // Needs ports[2] to be registered, which the loop above has done.
        err = devl_rate_leaf_create(&ports[2], nullptr, nullptr);
        rate_in = !err;
    }
    if (!err) {
        err = devl_params_register(dl, dl_params, 2);
        params_in = !err;
    }
    if (!err) {
        // Gives the staged parameter its first value, 16, so that a query before any reload shows
        // the depth in force. The parameter has to be registered before it can be set.
        devlink_param_value v;
        v.vu32 = st.depth;
        devl_param_driverinit_value_set(dl, DEPTH_PARAM, v);
        region = devl_region_create(dl, &region_ops, 4, REGION_SIZE);
        if (IS_ERR(region))
            err = int(PTR_ERR(region));
    }
    if (!err) {
        fw_reporter = devl_health_reporter_create(dl, &fw_ops, 0, nullptr);
        if (IS_ERR(fw_reporter))
            err = int(PTR_ERR(fw_reporter));
    }
    if (!err) {
        card = devl_linecard_create(dl, 1, &card_ops, nullptr);
        if (IS_ERR(card))
            err = int(PTR_ERR(card));
    }
    if (!err)
        err = devl_trap_policers_register(dl, trap_policers, 1);
    if (!err) {
        err = devl_trap_groups_register(dl, trap_groups, 1);
        // traps_in is still false here, so dltest_teardown would not remove the policers; a
        // failure in the trap steps undoes its own part.
        if (err)
            devl_trap_policers_unregister(dl, trap_policers, 1);
    }
    if (!err) {
        err = devl_traps_register(dl, dl_traps, 1, nullptr);
        if (err) {
            devl_trap_groups_unregister(dl, trap_groups, 1);
            devl_trap_policers_unregister(dl, trap_policers, 1);
        }
        traps_in = !err;
    }
    // Released before the network device is registered and before a failure can reach
    // dltest_teardown, which takes this lock again.
    devl_unlock(dl);
    if (!err) {
        ndev = alloc_netdev_mqs(0, "dl%d", NET_NAME_ENUM, ether_setup, 1, 1);
        if (!ndev) {
            err = -ENOMEM;
        } else {
            ndev->netdev_ops = &dltest_netdev_ops;
            ndev->ethtool_ops = &dltest_ethtool_ops;
            // Set before register_netdev, so the device is tied to port 1 from the moment it
            // appears.
            ndev->devlink_port = &ports[0];
            static const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
            dev_addr_mod(ndev, 0, mac, 6);
            err = register_netdev(ndev);
            if (err) {
                // Never registered, so it is freed here and the pointer cleared; otherwise
                // dltest_teardown would try to unregister it.
                free_netdev(ndev);
                ndev = nullptr;
            }
        }
    }
    // Comes last because it opens the instance to user space, which should find every object in
    // place.
    if (!err)
        err = devlink_register(dl);
    if (err) {
        dltest_teardown();
        devlink_free(dl);
        return err;
    }
    pr_info("devlinktest: dltest/sw0 registered with four ports and dl0\n");
    return 0;
}

// Reverses the start: the instance is closed to user space first, then its parts are removed, and
// the memory they hang on is freed last.
void dltest_exit()
{
    devlink_unregister(dl);
    dltest_teardown();
    devlink_free(dl);
}

}  // namespace

module_init(dltest_init)
module_exit(dltest_exit)

}  // namespace orvek
