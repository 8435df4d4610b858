// Arbitrary "devlink" generic-netlink requests against one registered
// instance "fuzzbus/sw0" whose driver fills the hooks over a small model:
// four ports (one splittable, one PCI VF with a function behind it), a
// shared buffer, a resource tree, a line card slot, parameters, rate
// objects, a region, two dpipe tables (one streaming entries) with the
// global headers, traps of each type in two groups with two policers,
// reload and eswitch hooks. Every answer is a
// well-formed message, a request gets at most one acknowledgement, dumps run
// to their end, and the board's memory stays flat: no lock, reference or
// buffer is left behind.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "fuzz_boot.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

// Drives the devlink family over a netlink socket against an instance that lives as long as the
// process. setup registers the instance once, with the hook tables and descriptions defined here,
// and opens the socket. For each input, run stamps the family id into the messages, sends them,
// reads the answers back and compares the acknowledgements with the requests. The hooks keep what
// they are told in this model, in trap_actions and in param_values, none of which is reset between
// inputs, so a value set by one input can be read by a later one.
struct fz_model {
    u16 mode = DEVLINK_ESWITCH_MODE_LEGACY;
    u8 inline_mode = 0;
    u8 hw_addr[6] = {2, 0, 0, 0, 0, 1};
    u8 state = 0;
    bool roce = false;
    bool counters = false;
    u32 pool_size = 4096;
    u32 threshold = 10;
};
fz_model mdl;

int reload_down(devlink*, bool, u32, u32, netlink_ext_ack*) { return 0; }
// performed is a bit mask with one bit for each action carried out. Only the requested action is
// reported: action 2 gives 1 << 2, which is 4.
int reload_up(devlink*, u32 action, u32, u32* performed, netlink_ext_ack*)
{
    *performed = 1u << action;
    return 0;
}
int mode_get(devlink*, u16* mode)
{
    *mode = mdl.mode;
    return 0;
}
// Keeps the mode as passed in, so the next mode_get answers with it.
int mode_set(devlink*, u16 mode, netlink_ext_ack*)
{
    mdl.mode = mode;
    return 0;
}
int inline_get(devlink*, u8* v)
{
    *v = mdl.inline_mode;
    return 0;
}
int inline_set(devlink*, u8 v, netlink_ext_ack*)
{
    mdl.inline_mode = v;
    return 0;
}
// The version is added only if the serial number went in, and the first error is what the caller
// gets.
int info_get(devlink*, devlink_info_req* req, netlink_ext_ack*)
{
    int err = devlink_info_serial_number_put(req, "FZ1");
    if (!err)
        err = devlink_info_version_running_put(req, "fw", "1.0");
    return err;
}
// Clearing the structure first gives the fields not set below a defined value. The pool index is
// ignored, so a size set through one pool shows up in all of them.
int sb_pool_get(devlink*, unsigned, u16, devlink_sb_pool_info* info)
{
    std::memset(info, 0, sizeof(*info));
    info->size = mdl.pool_size;
    info->cell_size = 96;
    return 0;
}
int sb_pool_set(devlink*, unsigned, u16, u32 size, devlink_sb_threshold_type, netlink_ext_ack*)
{
    mdl.pool_size = size;
    return 0;
}
// One threshold stands for every port and pool: setting it through one port changes what the
// others report.
int sb_port_pool_get(devlink_port*, unsigned, u16, u32* threshold)
{
    *threshold = mdl.threshold;
    return 0;
}
int sb_port_pool_set(devlink_port*, unsigned, u16, u32 threshold, netlink_ext_ack*)
{
    mdl.threshold = threshold;
    return 0;
}

// The rate hooks accept any value and store nothing. Share and maximum, of leaves and nodes alike,
// use rate_u64; priority and weight use rate_u32.
int rate_u64(devlink_rate*, void*, u64, netlink_ext_ack*) { return 0; }
int rate_u32(devlink_rate*, void*, u32, netlink_ext_ack*) { return 0; }
// Nodes have no driver data, so the private pointer is null and the other rate hooks never look at
// it.
int rate_node_new(devlink_rate*, void** priv, netlink_ext_ack*)
{
    *priv = nullptr;
    return 0;
}
int rate_node_del(devlink_rate*, void*, netlink_ext_ack*) { return 0; }
int rate_parent(devlink_rate*, devlink_rate*, void*, void*, netlink_ext_ack*) { return 0; }

// Traps: the model keeps each trap's action and each policer's values;
// trap 101's action hook refuses action 2, and the counters of policer 2
// fail.
u32 trap_actions[4];
// Gives a trap its slot in trap_actions, in the order of fz_traps: id 101 is slot 3, id 100 slot
// 2, generic id 29 slot 1, and the rest, here id 2, slot 0. A new trap needs a branch here, a
// larger trap_actions and a new count in setup.
int trap_index(const devlink_trap* t) { return t->id == 101 ? 3 : t->id == 100 ? 2 : t->generic && t->id == 29; }
int trap_init(devlink*, const devlink_trap*, void*) { return 0; }
void trap_fini(devlink*, const devlink_trap*, void*) {}
int trap_action_set(devlink*, const devlink_trap* t, devlink_trap_action action, netlink_ext_ack*)
{
    // The refusal comes before the store, so a refused action leaves the trap's old one in place.
    if (t->id == 101 && action == 2)
        return -EOPNOTSUPP;
    trap_actions[trap_index(t)] = action;
    return 0;
}
int trap_group_set(devlink*, const devlink_trap_group*, const devlink_trap_policer*, netlink_ext_ack*) { return 0; }
// Group 30, "fz", refuses a change for the whole group, while "l2_drops" and "stp" accept it, so
// both outcomes can be reached.
int trap_group_action_set(devlink*, const devlink_trap_group* g, devlink_trap_action, netlink_ext_ack*)
{
    return g->id == 30 ? -EBUSY : 0;
}
// The shift puts the count above 32 bits, so a path that cut it to 32 bits would report zero. Trap
// 100 reports 100 << 32.
int trap_drop_counter_get(devlink*, const devlink_trap* t, u64* drops)
{
    *drops = u64(t->id) << 32;
    return 0;
}
int trap_policer_set(devlink*, const devlink_trap_policer*, u64, u64, netlink_ext_ack*) { return 0; }
int trap_policer_counter_get(devlink*, const devlink_trap_policer* p, u64* drops)
{
    *drops = 5;
    return p->id == 2 ? -EIO : 0;
}
const devlink_trap_policer fz_policers[] = {{1, 1000, 100, 10000, 10, 1000, 10}, {2, 64, 8, 128, 1, 16, 1}};
const devlink_trap_group fz_groups[] = {{"l2_drops", 0, true, 1}, {"stp", 6, true, 0}, {"fz", 30, false, 2}};
// The group ids 0, 6 and 30 used here must exist in fz_groups.
const devlink_trap fz_traps[] = {
    {DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(0), true, 2, "ingress_vlan_filter", 0,
     DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT},
    {DEVLINK_TRAP_TYPE_CONTROL, devlink_trap_action(1), true, 29, "stp", 6, 0},
    {DEVLINK_TRAP_TYPE_EXCEPTION, devlink_trap_action(1), false, 100, "fz_exception", 30,
     DEVLINK_TRAP_METADATA_TYPE_F_FA_COOKIE},
    {DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(1), false, 101, "fz_drop", 30, 0},
};

// o{} leaves each hook that is not assigned below at its empty default, so an operation is offered
// by adding its line here.
constexpr devlink_ops make_ops()
{
    devlink_ops o{};
    // One bit for each supported reload action, the same encoding reload_up uses for its answer.
    o.reload_actions = (1ul << DEVLINK_RELOAD_ACTION_DRIVER_REINIT) | (1ul << DEVLINK_RELOAD_ACTION_FW_ACTIVATE);
    o.reload_down = reload_down;
    o.reload_up = reload_up;
    o.eswitch_mode_get = mode_get;
    o.eswitch_mode_set = mode_set;
    o.eswitch_inline_mode_get = inline_get;
    o.eswitch_inline_mode_set = inline_set;
    o.info_get = info_get;
    o.sb_pool_get = sb_pool_get;
    o.sb_pool_set = sb_pool_set;
    o.sb_port_pool_get = sb_port_pool_get;
    o.sb_port_pool_set = sb_port_pool_set;
    o.rate_leaf_tx_share_set = rate_u64;
    o.rate_leaf_tx_max_set = rate_u64;
    o.rate_leaf_tx_priority_set = rate_u32;
    o.rate_leaf_tx_weight_set = rate_u32;
    o.rate_node_tx_share_set = rate_u64;
    o.rate_node_tx_max_set = rate_u64;
    o.rate_node_tx_priority_set = rate_u32;
    o.rate_node_tx_weight_set = rate_u32;
    o.rate_node_new = rate_node_new;
    o.rate_node_del = rate_node_del;
    o.rate_leaf_parent_set = rate_parent;
    o.rate_node_parent_set = rate_parent;
    o.trap_init = trap_init;
    o.trap_fini = trap_fini;
    o.trap_action_set = trap_action_set;
    o.trap_group_set = trap_group_set;
    o.trap_group_action_set = trap_group_action_set;
    o.trap_drop_counter_get = trap_drop_counter_get;
    o.trap_policer_set = trap_policer_set;
    o.trap_policer_counter_get = trap_policer_counter_get;
    return o;
}
const devlink_ops fz_ops = make_ops();

int port_split(devlink*, devlink_port*, unsigned, netlink_ext_ack*) { return 0; }
int port_unsplit(devlink*, devlink_port*, netlink_ext_ack*) { return 0; }
int port_type_set(devlink_port*, devlink_port_type) { return 0; }
// Writes six bytes, so the caller's buffer must have room for that many. Until an input sets
// another address, the answer is 02:00:00:00:00:01.
int fn_hw_addr_get(devlink_port*, u8* a, int* len, netlink_ext_ack*)
{
    std::memcpy(a, mdl.hw_addr, 6);
    *len = 6;
    return 0;
}
int fn_hw_addr_set(devlink_port*, const u8* a, int len, netlink_ext_ack*)
{
    // The copy below reads exactly six bytes, so any other length must be turned away first.
    if (len != 6)
        return -EINVAL;
    std::memcpy(mdl.hw_addr, a, 6);
    return 0;
}
int fn_roce_get(devlink_port*, bool* on, netlink_ext_ack*)
{
    *on = mdl.roce;
    return 0;
}
int fn_roce_set(devlink_port*, bool on, netlink_ext_ack*)
{
    mdl.roce = on;
    return 0;
}
// The requested and the operational state come from the same byte, so a state change looks
// complete at once.
int fn_state_get(devlink_port*, u8* state, u8* opstate, netlink_ext_ack*)
{
    *state = mdl.state;
    *opstate = mdl.state;
    return 0;
}
int fn_state_set(devlink_port*, u8 state, netlink_ext_ack*)
{
    mdl.state = state;
    return 0;
}
constexpr devlink_port_ops make_port_ops()
{
    devlink_port_ops o{};
    o.port_split = port_split;
    o.port_unsplit = port_unsplit;
    o.port_type_set = port_type_set;
    o.port_fn_hw_addr_get = fn_hw_addr_get;
    o.port_fn_hw_addr_set = fn_hw_addr_set;
    o.port_fn_roce_get = fn_roce_get;
    o.port_fn_roce_set = fn_roce_set;
    o.port_fn_state_get = fn_state_get;
    o.port_fn_state_set = fn_state_set;
    return o;
}
// All four ports share these hooks and the one model behind them; an address or state set through
// one port is the answer for each.
const devlink_port_ops fz_port_ops = make_port_ops();

const devlink_dpipe_match mac_match = {DEVLINK_DPIPE_MATCH_TYPE_FIELD_EXACT, 0, &devlink_dpipe_header_ethernet, 0};
const devlink_dpipe_header* header_list[] = {&devlink_dpipe_header_ethernet, &devlink_dpipe_header_ipv4,
                                             &devlink_dpipe_header_ipv6};
// The count must follow the length of header_list.
devlink_dpipe_headers headers = {header_list, 3};

u64 table_size(void*) { return 512; }
// Describes the same match that the entries of entries_dump point to, so the table's description
// and its entries agree.
int matches_dump(void*, sk_buff* skb) { return devlink_dpipe_match_put(skb, &mac_match); }
int counters_update(void*, bool on)
{
    mdl.counters = on;
    return 0;
}
// Sixty entries, each in a fresh buffer as a driver builds them, streamed
// with the re-prepare on a full message.
int entries_dump(void*, bool counters_enabled, devlink_dpipe_dump_ctx* ctx)
{
    int err = devlink_dpipe_entry_ctx_prepare(ctx);
    if (err)
        return err;
    for (unsigned i = 0; i < 60; i++) {
        devlink_dpipe_value v{};
        v.match = &mac_match;
        v.value_size = 6;
        v.value = kzalloc(6, GFP_KERNEL);
        if (!v.value)
            return -ENOMEM;
        // The last byte tells the entries apart: entry 59 has the value 00:00:00:00:00:3b.
        static_cast<u8*>(v.value)[5] = u8(i);
        devlink_dpipe_entry e{};
        e.index = i;
        e.match_values = &v;
        e.match_values_count = 1;
        e.counter_valid = counters_enabled;
        e.counter = i;
        err = devlink_dpipe_entry_ctx_append(ctx, &e);
        // The entry did not fit, so the full message is closed, a new one is opened and the same
        // entry is appended again; otherwise it would be missing from the dump. There is one retry
        // only: an entry too large even for an empty message ends the dump with the error instead
        // of looping.
        if (err == -EMSGSIZE) {
            devlink_dpipe_entry_ctx_close(ctx);
            err = devlink_dpipe_entry_ctx_prepare(ctx);
            if (!err)
                err = devlink_dpipe_entry_ctx_append(ctx, &e);
        }
        // Runs before the error check, so the entry's value is released on the failing path too.
        devlink_dpipe_entry_clear(&e);
        if (err)
            return err;
    }
    // Closes the last message, which is usually only partly full.
    return devlink_dpipe_entry_ctx_close(ctx);
}
const devlink_dpipe_table_ops host_table = {nullptr, matches_dump, entries_dump, counters_update, table_size};
// Has the size hook alone, so requests about the "route" table meet missing hooks where "host" has
// real ones.
const devlink_dpipe_table_ops plain_table = {nullptr, nullptr, nullptr, nullptr, table_size};

// One line card slot of two types; provisioning completes at once.
const char* const card_types[] = {"16x100G", "8x200G"};
// Reports the result from inside the hook, so the card is provisioned by the time the request is
// answered.
int lc_provision(devlink_linecard* lc, void*, const char* type, const void*, netlink_ext_ack*)
{
    devlink_linecard_provision_set(lc, type);
    return 0;
}
int lc_unprovision(devlink_linecard* lc, void*, netlink_ext_ack*)
{
    devlink_linecard_provision_clear(lc);
    return 0;
}
unsigned lc_types_count(devlink_linecard*, void*) { return 2; }
// index must be below the 2 that lc_types_count returns; the count and card_types have to change
// together.
void lc_types_get(devlink_linecard*, void*, unsigned index, const char** type, const void** type_priv)
{
    *type = card_types[index];
    *type_priv = nullptr;
}
const devlink_linecard_ops lc_ops = {lc_provision, lc_unprovision, nullptr, lc_types_count, lc_types_get};

// Parameters of every type: runtime ones in the model, a driverinit one
// held by the core.
devlink_param_value param_values[3];
// Ids 17, 18 and 19 map to slots 0, 1 and 2. Id 1 has no hooks and so does not come here. The
// configuration mode is not looked at, so the runtime and permanent values of "queues" share a
// slot.
int param_get(devlink*, u32 id, devlink_param_gset_ctx* ctx)
{
    ctx->val = param_values[id - 17];
    return 0;
}
int param_set(devlink*, u32 id, devlink_param_gset_ctx* ctx)
{
    param_values[id - 17] = ctx->val;
    // Ends the string inside its buffer whatever was passed in, so a later read of "name" stops
    // there.
    param_values[id - 17].vstr[DEVLINK_PARAM_MAX_STRING_VALUE - 1] = '\0';
    return 0;
}
constexpr unsigned long RUNTIME = 1ul << DEVLINK_PARAM_CMODE_RUNTIME;
// A new runtime parameter must take the next id after 19, with a larger param_values and a new
// count in setup.
const devlink_param fz_params[] = {
    {1, "max_macs", true, DEVLINK_PARAM_TYPE_U32, 1ul << DEVLINK_PARAM_CMODE_DRIVERINIT, nullptr, nullptr, nullptr},
    {17, "name", false, DEVLINK_PARAM_TYPE_STRING, RUNTIME, param_get, param_set, nullptr},
    {18, "flag", false, DEVLINK_PARAM_TYPE_BOOL, RUNTIME, param_get, param_set, nullptr},
    {19, "queues", false, DEVLINK_PARAM_TYPE_U16, RUNTIME | (1ul << DEVLINK_PARAM_CMODE_PERMANENT), param_get,
     param_set, nullptr},
};

// A 700-byte region read directly or by snapshots of at most 3.
void region_free(const void* data) { kfree(data); }
// On success the caller owns the block, which region_free releases. Its 700 bytes must match the
// size given to devl_region_create, or a snapshot would be read past its end.
int region_snapshot(devlink*, const devlink_region_ops*, netlink_ext_ack*, u8** data)
{
    *data = static_cast<u8*>(kzalloc(700, GFP_KERNEL));
    return *data ? 0 : -ENOMEM;
}
// Each byte depends only on its offset, so reads in pieces of any size agree. Offset 254 with size
// 4 gives 254, 255, 0, 1.
int region_read(devlink*, const devlink_region_ops*, netlink_ext_ack*, u64 offset, u32 size, u8* data)
{
    for (u32 i = 0; i < size; i++)
        data[i] = u8(offset + i);
    return 0;
}
const devlink_region_ops region_ops = {"mem", region_free, region_snapshot, region_read, nullptr};

bus_type fz_bus;
device fz_dev;
devlink* dl;
devlink_port ports[4];
socket* user;

void setup(void*)
{
    // The bus and device names form the handle by which requests find the instance.
    fz_bus.name = "fuzzbus";
    fz_dev.bus = &fz_bus;
    fz_dev.initial_name = "sw0";
    dl = devlink_alloc(&fz_ops, 0, &fz_dev);
    if (!dl || devlink_register(dl))
        std::abort();
    // Array slots 0 to 3 become port indexes 1 to 4. Index 4 is the virtual function, and only
    // index 1 can be split, with 4 lanes.
    for (unsigned i = 0; i < 4; i++) {
        if (i == 3) {
            devlink_port_attrs_pci_vf_set(&ports[i], 0, 0, 1, false);
        } else {
            devlink_port_attrs a{};
            a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
            a.phys.port_number = i + 1;
            a.splittable = i == 0;
            a.lanes = 4;
            devlink_port_attrs_set(&ports[i], &a);
        }
        if (devlink_port_register_with_ops(dl, &ports[i], i + 1, &fz_port_ops))
            std::abort();
    }
    // Sizes run from 0 to 4096 entries in steps of 64. The children "linear" and "hash" take 1024
    // and 2048, which fits in the 4096 of their parent.
    devlink_resource_size_params params{0, 4096, 64, DEVLINK_RESOURCE_UNIT_ENTRY};
    // The devl_ calls expect the instance lock to be held; it is dropped again once the driverinit
    // value is in place.
    devl_lock(dl);
    // The order matters: "kvd", id 1, must exist before its children name it as parent, and the
    // "route" table before it is tied to resource 2.
    if (devl_sb_register(dl, 0, 65536, 2, 2, 4, 4) ||
        devl_resource_register(dl, "kvd", 4096, 1, DEVLINK_RESOURCE_ID_PARENT_TOP, &params) ||
        devl_resource_register(dl, "linear", 1024, 2, 1, &params) ||
        devl_resource_register(dl, "hash", 2048, 3, 1, &params) ||
        devl_dpipe_table_register(dl, "host", &host_table, nullptr, false) ||
        devl_dpipe_table_register(dl, "route", &plain_table, nullptr, true) ||
        devl_dpipe_table_resource_set(dl, "route", 2, 1) || IS_ERR(devl_linecard_create(dl, 1, &lc_ops, nullptr)))
        std::abort();
    devl_dpipe_headers_register(dl, &headers);
    // Policers come before the groups that name them, and groups before their traps. The literal
    // counts must match the lengths of the tables.
    if (devl_params_register(dl, fz_params, 4) || devl_rate_leaf_create(&ports[3], nullptr, nullptr) ||
        IS_ERR(devl_region_create(dl, &region_ops, 3, 700)) || devl_trap_policers_register(dl, fz_policers, 2) ||
        devl_trap_groups_register(dl, fz_groups, 3) || devl_traps_register(dl, fz_traps, 4, nullptr))
        std::abort();
    // "max_macs" has no get hook, so its value has to be handed to the core here.
    devlink_param_value v{};
    v.vu32 = 64;
    devl_param_driverinit_value_set(dl, 1, v);
    devl_unlock(dl);
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &user))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    // Lets error answers carry the extended acknowledgement attributes, so that code is exercised
    // as well.
    int one = 1;
    user->ops->setsockopt(user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));
}

struct fuzz_input {
    u8* data;
    size_t size;
};

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    // Every message the kernel's walk takes goes to the family: the input
    // chooses commands and attributes, not the family id.
    u8* p = input->data;
    size_t n = input->size;
    while (n >= 16) {
        nlmsghdr h;
        std::memcpy(&h, p, 16);
        // The walk ends at the first length that is shorter than a header or runs past the data;
        // the bytes after it stay as they are.
        if (h.nlmsg_len < 16 || h.nlmsg_len > n)
            break;
        u16 type = u16(devlink_nl_family.id);
        // The type field is the two bytes at offset 4 of the header.
        std::memcpy(p + 4, &type, 2);
        // Messages start on 4-byte boundaries, but the last may lack its padding: a length of 18
        // with 18 bytes left rounds up to 20 and is capped at 18, or n would wrap around.
        size_t step = std::min<size_t>((h.nlmsg_len + 3) & ~3u, n);
        p += step;
        n -= step;
    }
    unsigned requests = fuzz::count_requests(input->data, input->size);
    kvec v = {input->data, input->size};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    // The result is ignored because a rejected message is a normal outcome.
    kernel_sendmsg(user, &m, &v, 1, input->size);
    // Also empties the socket's queue, so the next input does not count old answers as its own.
    unsigned acks = fuzz::read_back(user);
    if (acks > requests)
        std::abort();  // more acknowledgements than requests
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    // run writes the family id into the messages, so it needs a copy it may change.
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
