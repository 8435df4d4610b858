// The "devlink" generic netlink family: its attribute and command tables,
// the request plumbing that finds and locks the addressed instance (and
// port) around every handler, the shared dump driver and the reply helper.
#include <orvek/devlink.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include <array>
#include <initializer_list>

#include "devl_internal.h"

namespace orvek {

namespace {

// ---- Table builders -----------------------------------------------------------

constexpr nla_policy pol(u8 kind)
{
    // Value-initialising first leaves the other members zero, so a rule built here constrains only
    // the kind of the payload.
    nla_policy p{};
    p.kind = kind;
    return p;
}

// The mask lists the bits a request may use. With 0x3, as the family table passes, bits 0 and 1
// are accepted and a request that selects or sets bit 2 fails validation before its handler runs.
constexpr nla_policy pol_bitfield(u32 valid)
{
    nla_policy p{};
    p.kind = nla_kind_bitfield32;
    p.bitfield32_valid = valid;
    return p;
}

// One sparse table entry. policy_table uses the type as an array index, so rules can be listed in
// any order, but two rules with the same type would leave only the later one in force.
struct devlink_attr_rule {
    u16 type;
    nla_policy policy;
};

// Builds a dense array indexed by attribute type, with slots 0 to Max; Max = 17 gives 18 entries.
// Types without a rule keep an all-zero policy. Because the tables are constexpr, a rule whose
// type is above Max stops the build instead of writing past the array.
template <unsigned Max>
constexpr std::array<nla_policy, Max + 1> policy_table(u16 strict_start, std::initializer_list<devlink_attr_rule> rules)
{
    std::array<nla_policy, Max + 1> t{};
    // Slot 0 has no attribute of its own, so netlink uses it to hold the type from which strict
    // checking starts. A rule for type 0 would overwrite this value in the loop below, and so none
    // may be listed. Passing 0 sets no such threshold.
    t[0].strict_start_type = strict_start;
    for (const devlink_attr_rule& r : rules)
        t[r.type] = r.policy;
    return t;
}

// Declared ahead of their bodies because split_do stores devlink_nl_post_doit and the constexpr
// operation table needs the addresses of the pre hooks.
int devlink_nl_pre_doit(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
int devlink_nl_pre_doit_port(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
int devlink_nl_pre_doit_port_optional(const genl_split_ops* ops, sk_buff* skb, genl_info* info);
void devlink_nl_post_doit(const genl_split_ops* ops, sk_buff* skb, genl_info* info);

// Makes the "do" entry of a command. The policy array is taken by reference and only its address
// is kept, so it must have static storage, as the namespace-scope tables below do.
template <size_t N>
constexpr genl_split_ops split_do(u8 cmd, int (*pre)(const genl_split_ops*, sk_buff*, genl_info*),
                                  int (*doit)(sk_buff*, genl_info*), const std::array<nla_policy, N>& policy)
{
    genl_split_ops o{};
    o.pre_doit = pre;
    o.doit = doit;
    // Every do entry shares this post hook, which unlocks and puts the instance. Whatever pre hook
    // is passed in must therefore return 0 only with the instance locked and a reference held.
    o.post_doit = devlink_nl_post_doit;
    o.policy = policy.data();
    // The highest attribute type is one less than the array length: an 18-entry table gives
    // maxattr 17. Deriving it from N keeps the parser's limit in step with the table.
    o.maxattr = N - 1;
    o.cmd = cmd;
    o.flags = GENL_CMD_CAP_DO;
    // A get request is read leniently: attributes its table does not list
    // are ignored.
    o.validate = GENL_DONT_VALIDATE_STRICT;
    return o;
}

// Makes the "dump" entry of a command. It has no pre or post hook, so nothing is locked when
// dumpit starts; the locking is done per instance inside the dump, as the helpers behind
// devlink_nl_dumpit do. The validate field stays zero, so unlike a do request, a dump request gets
// full strict validation against its policy.
template <size_t N>
constexpr genl_split_ops split_dump(u8 cmd, int (*dumpit)(sk_buff*, netlink_callback*),
                                    const std::array<nla_policy, N>& policy)
{
    genl_split_ops o{};
    // The dump half of the union is the active one: every member set.
    o.start = nullptr;
    o.dumpit = dumpit;
    o.done = nullptr;
    o.policy = policy.data();
    o.maxattr = N - 1;
    o.cmd = cmd;
    o.flags = GENL_CMD_CAP_DUMP;
    return o;
}

// A dump entry whose request attributes are not parsed.
constexpr genl_split_ops split_dump(u8 cmd, int (*dumpit)(sk_buff*, netlink_callback*))
{
    genl_split_ops o{};
    // The dump half of the union is the active one: every member set.
    o.start = nullptr;
    o.dumpit = dumpit;
    o.done = nullptr;
    o.cmd = cmd;
    o.flags = GENL_CMD_CAP_DUMP;
    return o;
}

// ---- Tables ----------------------------------------------------------------------

// The family's attribute table (compact operations); attributes from
// the trap policer id on are always validated strictly.
constexpr auto devlink_nl_policy = policy_table<DEVLINK_ATTR_MAX>(DEVLINK_ATTR_TRAP_POLICER_ID, {
    {1, pol(nla_kind_nul_string)},
    {2, pol(nla_kind_nul_string)},
    {3, pol(nla_kind_u32)},
    {4, nla_policy_range(nla_kind_u16, 1, 3)},
    {9, pol(nla_kind_u32)},
    {11, pol(nla_kind_u32)},
    {17, pol(nla_kind_u16)},
    {18, pol(nla_kind_u8)},
    {19, pol(nla_kind_u32)},
    {20, pol(nla_kind_u8)},
    {21, pol(nla_kind_u32)},
    {22, pol(nla_kind_u16)},
    {25, nla_policy_range(nla_kind_u16, 0, 1)},
    {26, pol(nla_kind_u8)},
    {29, pol(nla_kind_nul_string)},
    {33, pol(nla_kind_u8)},
    {62, pol(nla_kind_u8)},
    {66, pol(nla_kind_u64)},
    {67, pol(nla_kind_u64)},
    {77, pol(nla_kind_u16)},
    {81, pol(nla_kind_nul_string)},
    {83, pol(nla_kind_u8)},
    {87, pol(nla_kind_u8)},
    {88, pol(nla_kind_nul_string)},
    {92, pol(nla_kind_u32)},
    {96, pol(nla_kind_u64)},
    {97, pol(nla_kind_u64)},
    {115, pol(nla_kind_nul_string)},
    {120, pol(nla_kind_u64)},
    {121, pol(nla_kind_u8)},
    {122, pol(nla_kind_nul_string)},
    {123, pol(nla_kind_nul_string)},
    {127, pol(nla_kind_u16)},
    {130, pol(nla_kind_nul_string)},
    {131, pol(nla_kind_u8)},
    {135, pol(nla_kind_nul_string)},
    {138, pol(nla_kind_u32)},
    {139, pol(nla_kind_u32)},
    {140, pol(nla_kind_u32)},
    {141, pol(nla_kind_u8)},
    {142, pol(nla_kind_u32)},
    {143, pol(nla_kind_u64)},
    {144, pol(nla_kind_u64)},
    {145, pol(nla_kind_nested)},
    {150, pol(nla_kind_u32)},
    {152, pol_bitfield(0x3)},
    {153, nla_policy_range(nla_kind_u8, 1, 2)},
    {155, pol_bitfield(0x3)},
    {164, pol(nla_kind_u32)},
    {165, pol(nla_kind_u16)},
    {166, pol(nla_kind_u64)},
    {167, pol(nla_kind_u64)},
    {168, pol(nla_kind_nul_string)},
    {169, pol(nla_kind_nul_string)},
    {171, pol(nla_kind_u32)},
    {173, pol(nla_kind_nul_string)},
    {176, pol(nla_kind_nested)},
    {177, pol(nla_kind_u32)},
    {178, pol(nla_kind_u32)},
    {179, pol(nla_kind_flag)},
});

// Each split operation's own table.
constexpr auto devlink_get_do_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_port_get_do_nl_policy = policy_table<3>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}
});
// The dump tables mostly stop at type 2: the two names are there to narrow the dump to one
// instance, and an attribute for a particular object, such as the port index of the do table, lies
// beyond maxattr.
constexpr auto devlink_port_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_sb_get_do_nl_policy = policy_table<11>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {11, pol(nla_kind_u32)}
});
constexpr auto devlink_sb_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_sb_pool_get_do_nl_policy = policy_table<17>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {11, pol(nla_kind_u32)}, {17, pol(nla_kind_u16)}
});
constexpr auto devlink_sb_pool_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_sb_port_pool_get_do_nl_policy = policy_table<17>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}, {11, pol(nla_kind_u32)}, {17, pol(nla_kind_u16)}
});
constexpr auto devlink_sb_port_pool_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
// Type 18 is limited to 0 or 1 here, so a value of 2 is refused before the handler runs. The
// family table checks only the width of the same attribute, so operations using that table get no
// range check from it.
constexpr auto devlink_sb_tc_pool_bind_get_do_nl_policy = policy_table<22>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}, {11, pol(nla_kind_u32)}, {18, nla_policy_range(nla_kind_u8, 0, 1)}, {22, pol(nla_kind_u16)}
});
constexpr auto devlink_sb_tc_pool_bind_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_param_get_do_nl_policy = policy_table<81>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {81, pol(nla_kind_nul_string)}
});
constexpr auto devlink_param_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_region_get_do_nl_policy = policy_table<88>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}, {88, pol(nla_kind_nul_string)}
});
constexpr auto devlink_region_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_info_get_do_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_health_reporter_get_do_nl_policy = policy_table<115>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}, {115, pol(nla_kind_nul_string)}
});
// Unlike the other dump tables, this one also accepts the port index, type 3. devlink_nl_dumpit
// itself does not look at it, so any filtering by port is up to the per-instance callback or the
// dump handler.
constexpr auto devlink_health_reporter_get_dump_nl_policy = policy_table<3>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}
});
constexpr auto devlink_trap_get_do_nl_policy = policy_table<130>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {130, pol(nla_kind_nul_string)}
});
constexpr auto devlink_trap_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_trap_group_get_do_nl_policy = policy_table<135>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {135, pol(nla_kind_nul_string)}
});
constexpr auto devlink_trap_group_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_trap_policer_get_do_nl_policy = policy_table<142>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {142, pol(nla_kind_u32)}
});
constexpr auto devlink_trap_policer_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
// The port index and the type 168 string are both accepted, but the command is wired to the plain
// pre hook. No port is looked up in advance, and the handler starts with user_ptr[1] null.
constexpr auto devlink_rate_get_do_nl_policy = policy_table<168>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {3, pol(nla_kind_u32)}, {168, pol(nla_kind_nul_string)}
});
constexpr auto devlink_rate_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_linecard_get_do_nl_policy = policy_table<171>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}, {171, pol(nla_kind_u32)}
});
constexpr auto devlink_linecard_get_dump_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});
constexpr auto devlink_selftests_get_do_nl_policy = policy_table<2>(0, {
    {1, pol(nla_kind_nul_string)}, {2, pol(nla_kind_nul_string)}
});

// Entries are sorted by command number, with the do entry directly before the dump entry of the
// same command; generic netlink expects this order, so a new pair has to go in its numeric place.
// A command listed here must not also appear in the small table. The pre hook chosen in each do
// entry decides whether a port is required, optional or not looked up, because internal_flags
// stays zero in these entries.
constexpr genl_split_ops devlink_nl_split_ops[] = {
    split_do(1, devlink_nl_pre_doit, devlink_nl_get_doit, devlink_get_do_nl_policy),
    split_dump(1, devlink_nl_get_dumpit),
    split_do(5, devlink_nl_pre_doit_port, devlink_nl_port_get_doit, devlink_port_get_do_nl_policy),
    split_dump(5, devlink_nl_port_get_dumpit, devlink_port_get_dump_nl_policy),
    split_do(11, devlink_nl_pre_doit, devlink_nl_sb_get_doit, devlink_sb_get_do_nl_policy),
    split_dump(11, devlink_nl_sb_get_dumpit, devlink_sb_get_dump_nl_policy),
    split_do(15, devlink_nl_pre_doit, devlink_nl_sb_pool_get_doit, devlink_sb_pool_get_do_nl_policy),
    split_dump(15, devlink_nl_sb_pool_get_dumpit, devlink_sb_pool_get_dump_nl_policy),
    split_do(19, devlink_nl_pre_doit_port, devlink_nl_sb_port_pool_get_doit, devlink_sb_port_pool_get_do_nl_policy),
    split_dump(19, devlink_nl_sb_port_pool_get_dumpit, devlink_sb_port_pool_get_dump_nl_policy),
    split_do(23, devlink_nl_pre_doit_port, devlink_nl_sb_tc_pool_bind_get_doit, devlink_sb_tc_pool_bind_get_do_nl_policy),
    split_dump(23, devlink_nl_sb_tc_pool_bind_get_dumpit, devlink_sb_tc_pool_bind_get_dump_nl_policy),
    split_do(38, devlink_nl_pre_doit, devlink_nl_param_get_doit, devlink_param_get_do_nl_policy),
    split_dump(38, devlink_nl_param_get_dumpit, devlink_param_get_dump_nl_policy),
    split_do(42, devlink_nl_pre_doit_port_optional, devlink_nl_region_get_doit, devlink_region_get_do_nl_policy),
    split_dump(42, devlink_nl_region_get_dumpit, devlink_region_get_dump_nl_policy),
    split_do(51, devlink_nl_pre_doit, devlink_nl_info_get_doit, devlink_info_get_do_nl_policy),
    split_dump(51, devlink_nl_info_get_dumpit),
    split_do(52, devlink_nl_pre_doit_port_optional, devlink_nl_health_reporter_get_doit, devlink_health_reporter_get_do_nl_policy),
    split_dump(52, devlink_nl_health_reporter_get_dumpit, devlink_health_reporter_get_dump_nl_policy),
    split_do(61, devlink_nl_pre_doit, devlink_nl_trap_get_doit, devlink_trap_get_do_nl_policy),
    split_dump(61, devlink_nl_trap_get_dumpit, devlink_trap_get_dump_nl_policy),
    split_do(65, devlink_nl_pre_doit, devlink_nl_trap_group_get_doit, devlink_trap_group_get_do_nl_policy),
    split_dump(65, devlink_nl_trap_group_get_dumpit, devlink_trap_group_get_dump_nl_policy),
    split_do(69, devlink_nl_pre_doit, devlink_nl_trap_policer_get_doit, devlink_trap_policer_get_do_nl_policy),
    split_dump(69, devlink_nl_trap_policer_get_dumpit, devlink_trap_policer_get_dump_nl_policy),
    split_do(74, devlink_nl_pre_doit, devlink_nl_rate_get_doit, devlink_rate_get_do_nl_policy),
    split_dump(74, devlink_nl_rate_get_dumpit, devlink_rate_get_dump_nl_policy),
    split_do(78, devlink_nl_pre_doit, devlink_nl_linecard_get_doit, devlink_linecard_get_do_nl_policy),
    split_dump(78, devlink_nl_linecard_get_dumpit, devlink_linecard_get_dump_nl_policy),
    split_do(82, devlink_nl_pre_doit, devlink_nl_selftests_get_doit, devlink_selftests_get_do_nl_policy),
    split_dump(82, devlink_nl_selftests_get_dumpit),
};

// Turns off strict checking for do requests and skips validation of dump requests altogether.
// Entries with 0 in this column get full strict checking instead, so moving an entry from one to
// the other changes which requests are accepted.
constexpr u8 LEGACY = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
// Dump requests are still validated here, but not strictly. It is used by the two entries that
// have only a dump handler.
constexpr u8 LEGACY_DUMP_LAX = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP_STRICT;
// PORT and PORT_OPT go into the internal flags column, which devlink_nl_pre_doit reads. ADMIN goes
// into the next column, which generic netlink itself checks before calling the handler. All are
// u8, so a value placed in the wrong column would still compile.
constexpr u8 PORT = DEVLINK_NL_FLAG_NEED_PORT;
constexpr u8 PORT_OPT = DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT;
constexpr u8 ADMIN = GENL_ADMIN_PERM;

// These operations have no policy or hooks of their own: they use the family's attribute table and
// its pre_doit and post_doit. The fourth column tells the pre hook about ports. Command 9 has
// PORT, so its handler runs only once a port has been found, while command 7 has 0 and starts with
// just the instance.
constexpr genl_small_ops devlink_nl_small_ops[] = {
    {devlink_nl_cmd_port_set_doit, nullptr, 6, PORT, ADMIN, LEGACY},
    {devlink_nl_cmd_port_new_doit, nullptr, 7, 0, ADMIN, 0},
    {devlink_nl_cmd_port_del_doit, nullptr, 8, PORT, ADMIN, 0},
    {devlink_nl_cmd_port_split_doit, nullptr, 9, PORT, ADMIN, LEGACY},
    {devlink_nl_cmd_port_unsplit_doit, nullptr, 10, PORT, ADMIN, LEGACY},
    {devlink_nl_cmd_sb_pool_set_doit, nullptr, 16, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_sb_port_pool_set_doit, nullptr, 20, PORT, ADMIN, LEGACY},
    {devlink_nl_cmd_sb_tc_pool_bind_set_doit, nullptr, 24, PORT, ADMIN, LEGACY},
    {devlink_nl_cmd_sb_occ_snapshot_doit, nullptr, 27, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_sb_occ_max_clear_doit, nullptr, 28, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_eswitch_get_doit, nullptr, 29, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_eswitch_set_doit, nullptr, 30, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_dpipe_table_get, nullptr, 31, 0, 0, LEGACY},
    {devlink_nl_cmd_dpipe_entries_get, nullptr, 32, 0, 0, LEGACY},
    {devlink_nl_cmd_dpipe_headers_get, nullptr, 33, 0, 0, LEGACY},
    {devlink_nl_cmd_dpipe_table_counters_set, nullptr, 34, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_resource_set, nullptr, 35, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_resource_dump, nullptr, 36, 0, 0, LEGACY},
    {devlink_nl_cmd_reload, nullptr, 37, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_param_set_doit, nullptr, 39, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_region_new, nullptr, 44, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_region_del, nullptr, 45, 0, ADMIN, LEGACY},
    {nullptr, devlink_nl_cmd_region_read_dumpit, 46, 0, ADMIN, LEGACY_DUMP_LAX},
    {devlink_nl_cmd_port_param_get_doit, devlink_nl_cmd_port_param_get_dumpit, 47, PORT, 0, LEGACY},
    {devlink_nl_cmd_port_param_set_doit, nullptr, 48, PORT, ADMIN, LEGACY},
    {devlink_nl_cmd_health_reporter_set_doit, nullptr, 53, PORT_OPT, ADMIN, LEGACY},
    {devlink_nl_cmd_health_reporter_recover_doit, nullptr, 54, PORT_OPT, ADMIN, LEGACY},
    {devlink_nl_cmd_health_reporter_diagnose_doit, nullptr, 55, PORT_OPT, ADMIN, LEGACY},
    {nullptr, devlink_nl_cmd_health_reporter_dump_get_dumpit, 56, 0, ADMIN, LEGACY_DUMP_LAX},
    {devlink_nl_cmd_health_reporter_dump_clear_doit, nullptr, 57, PORT_OPT, ADMIN, LEGACY},
    {devlink_nl_cmd_flash_update, nullptr, 58, 0, ADMIN, LEGACY},
    {devlink_nl_cmd_trap_set_doit, nullptr, 62, 0, ADMIN, 0},
    {devlink_nl_cmd_trap_group_set_doit, nullptr, 66, 0, ADMIN, 0},
    {devlink_nl_cmd_trap_policer_set_doit, nullptr, 70, 0, ADMIN, 0},
    {devlink_nl_cmd_health_reporter_test_doit, nullptr, 73, PORT_OPT, ADMIN, LEGACY},
    {devlink_nl_cmd_rate_set_doit, nullptr, 75, 0, ADMIN, 0},
    {devlink_nl_cmd_rate_new_doit, nullptr, 76, 0, ADMIN, 0},
    {devlink_nl_cmd_rate_del_doit, nullptr, 77, 0, ADMIN, 0},
    {devlink_nl_cmd_linecard_set_doit, nullptr, 79, 0, ADMIN, 0},
    {devlink_nl_cmd_selftests_run, nullptr, 83, 0, ADMIN, 0},
};

constexpr genl_multicast_group devlink_nl_mcgrps[] = {
    {"config", 0},
};

// ---- Request plumbing ------------------------------------------------------------

int devlink_nl_pre_doit_flags(genl_info* info, u8 flags)
{
    // On success this returns the instance locked and with a reference, and both are kept until
    // the post hook runs. On failure nothing is held, so the error can be returned directly.
    devlink* dl = devlink_get_from_attrs_lock(genl_info_net(info), info->attrs);
    if (IS_ERR(dl))
        return int(PTR_ERR(dl));
    info->user_ptr[0] = dl;
    // Cleared up front so that a handler can tell "no port" from a real one; the optional case
    // below relies on it.
    info->user_ptr[1] = nullptr;
    if (flags & DEVLINK_NL_FLAG_NEED_PORT) {
        devlink_port* port = devlink_port_get_from_info(dl, info);
        if (IS_ERR(port)) {
            // Generic netlink does not call post_doit when pre_doit fails, so the lock and
            // reference have to be dropped here. The error code is held in the port pointer's own
            // value, so reading it after the unlock touches no port memory.
            devl_unlock(dl);
            devlink_put(dl);
            return int(PTR_ERR(port));
        }
        info->user_ptr[1] = port;
    } else if (flags & DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT) {
        // Neither a missing index nor an unknown one is an error here: the first keeps the null
        // set above, the second stores the null returned by the lookup. The handler sees the same
        // state for both and works on the whole instance or decides for itself.
        if (info->attrs[DEVLINK_ATTR_PORT_INDEX])
            info->user_ptr[1] = devlink_port_get_by_index(dl, nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]));
    }
    return 0;
}

// Serves both tables. Generic netlink copies a small operation's internal flags into ops, so the
// port columns take effect here; for split entries the flags are zero and only the instance is
// looked up.
int devlink_nl_pre_doit(const genl_split_ops* ops, sk_buff*, genl_info* info)
{
    return devlink_nl_pre_doit_flags(info, ops->internal_flags);
}

// Ignores ops and passes the port requirement itself, since split_do sets no internal flags.
int devlink_nl_pre_doit_port(const genl_split_ops*, sk_buff*, genl_info* info)
{
    return devlink_nl_pre_doit_flags(info, DEVLINK_NL_FLAG_NEED_PORT);
}

int devlink_nl_pre_doit_port_optional(const genl_split_ops*, sk_buff*, genl_info* info)
{
    return devlink_nl_pre_doit_flags(info, DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT);
}

void devlink_nl_post_doit(const genl_split_ops*, sk_buff*, genl_info* info)
{
    // The lock is released before the reference, because the put may drop the last one and the
    // lock belongs to the instance.
    devlink* dl = devlink_of(info);
    devl_unlock(dl);
    devlink_put(dl);
}

}  // namespace

// Not const, because registration fills in the id and the multicast offset. With parallel_ops set,
// generic netlink does not serialise requests under its own mutex, so handlers depend on the
// instance lock taken in the pre hook. Commands from resv_start_op on, here those after
// DEVLINK_CMD_SELFTESTS_RUN, also have the reserved header fields checked. The counts are narrowed
// to u8, so no table may exceed 255 entries.
genl_family devlink_nl_family = {
    .hdrsize = 0,
    .name = "devlink",
    .version = 1,
    .maxattr = DEVLINK_ATTR_MAX,
    .netnsok = true,
    .parallel_ops = true,
    .n_ops = 0,
    .n_small_ops = u8(ARRAY_SIZE(devlink_nl_small_ops)),
    .n_split_ops = u8(ARRAY_SIZE(devlink_nl_split_ops)),
    .n_mcgrps = u8(ARRAY_SIZE(devlink_nl_mcgrps)),
    .resv_start_op = DEVLINK_CMD_SELFTESTS_RUN + 1,
    .policy = devlink_nl_policy.data(),
    .pre_doit = devlink_nl_pre_doit,
    .post_doit = devlink_nl_post_doit,
    .small_ops = devlink_nl_small_ops,
    .split_ops = devlink_nl_split_ops,
    .mcgrps = devlink_nl_mcgrps,
    .id = 0,
    .mcgrp_offset = 0,
};

// Returns null when no port has this index. The result is a plain pointer with no reference taken,
// so it should be used only while the instance lock is held.
devlink_port* devlink_port_get_by_index(devlink* dl, u32 port_index)
{
    return static_cast<devlink_port*>(xa_load(&dl->ports, port_index));
}

// Turns the two ways of failing into separate errors: -EINVAL when the request names no port,
// -ENODEV when the index matches none. It never returns null, so callers test the result with
// IS_ERR.
devlink_port* devlink_port_get_from_attrs(devlink* dl, nlattr** attrs)
{
    if (!attrs[DEVLINK_ATTR_PORT_INDEX])
        return static_cast<devlink_port*>(ERR_PTR(-EINVAL));
    devlink_port* port = devlink_port_get_by_index(dl, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
    return port ? port : static_cast<devlink_port*>(ERR_PTR(-ENODEV));
}

devlink_port* devlink_port_get_from_info(devlink* dl, genl_info* info)
{
    return devlink_port_get_from_attrs(dl, info->attrs);
}

// Writes the two names that identify an instance, the same pair devlink_get_from_attrs_lock
// searches by. If the second put fails, the first attribute is already in the message, so the
// caller has to cancel or discard what it was building.
int devlink_nl_put_handle(sk_buff* msg, devlink* dl)
{
    device* dev = devlink_to_dev(dl);
    // A device may have no bus. The lookup below uses the same fallback, so a handle written here
    // can be matched there.
    const char* bus = dev->bus ? dev->bus->name : "";
    if (nla_put_string(msg, DEVLINK_ATTR_BUS_NAME, bus))
        return -EMSGSIZE;
    if (nla_put_string(msg, DEVLINK_ATTR_DEV_NAME, dev_name(dev)))
        return -EMSGSIZE;
    return 0;
}

// Walks the instances of the namespace and compares both names under each instance's lock. A match
// is returned still locked and referenced, and the caller must call devl_unlock and then
// devlink_put. Failures are error pointers, never null: -EINVAL if either name is missing, -ENODEV
// if nothing matches.
devlink* devlink_get_from_attrs_lock(net* net, nlattr** attrs)
{
    if (!attrs[DEVLINK_ATTR_BUS_NAME] || !attrs[DEVLINK_ATTR_DEV_NAME])
        return static_cast<devlink*>(ERR_PTR(-EINVAL));
    // The payloads are used directly as C strings. This relies on the policies giving both
    // attributes the nul-terminated string kind, so an operation that reaches this function needs
    // that rule for types 1 and 2.
    const char* busname = static_cast<const char*>(nla_data(attrs[DEVLINK_ATTR_BUS_NAME]));
    const char* devname = static_cast<const char*>(nla_data(attrs[DEVLINK_ATTR_DEV_NAME]));
    unsigned long index = 0;
    while (devlink* dl = devlinks_xa_find_get(net, &index)) {
        devl_lock(dl);
        device* dev = devlink_to_dev(dl);
        const char* bus = dev->bus ? dev->bus->name : "";
        // Registration is tested only after locking, since the instance may have been unregistered
        // between the search and the lock.
        if (devl_is_registered(dl) && strcmp(bus, busname) == 0 && strcmp(dev_name(dev), devname) == 0)
            return dl;
        devl_unlock(dl);
        devlink_put(dl);
        // The search moves index to the slot it found, so one more step is needed to avoid finding
        // the same instance again. With instances at 0 and 3 and no match, index goes 0, 1, 3, 4,
        // and then the search ends.
        index++;
    }
    return static_cast<devlink*>(ERR_PTR(-ENODEV));
}

namespace {

// Dumps one named instance. The lookup is repeated on every pass of a long dump, so if the
// instance goes away between two passes the dump ends with -ENODEV. The extra flag tells the
// receiver that the output was filtered.
int devlink_nl_inst_single_dumpit(sk_buff* msg, netlink_callback* cb, int flags,
                                  devlink_nl_dump_one_func_t dump_one, nlattr** attrs)
{
    devlink* dl = devlink_get_from_attrs_lock(sock_net(cb->skb->sk), attrs);
    if (IS_ERR(dl))
        return int(PTR_ERR(dl));
    int err = dump_one(msg, dl, cb, flags | NLM_F_DUMP_FILTERED);
    devl_unlock(dl);
    devlink_put(dl);
    // -EMSGSIZE only means that this buffer is full. Returning the length makes netlink deliver it
    // and call again, whereas 0 ends the dump and any other negative value aborts it.
    if (err != -EMSGSIZE)
        return err;
    return int(msg->len);
}

// Dumps all instances across as many calls as needed, keeping its position in the callback state.
// Say instances sit at 0 and 2: once 0 is done, instance becomes 1 and the search moves it to 2.
// If the buffer fills there, instance stays 2 and idx keeps what dump_one saved, so the next call
// resumes in the same place.
int devlink_nl_inst_iter_dumpit(sk_buff* msg, netlink_callback* cb, int flags, devlink_nl_dump_one_func_t dump_one)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    int err = 0;
    while (devlink* dl = devlinks_xa_find_get(sock_net(msg->sk), &state->instance)) {
        devl_lock(dl);
        // An instance that is no longer registered is skipped; err is reset to 0 so that the walk
        // goes on.
        if (devl_is_registered(dl))
            err = dump_one(msg, dl, cb, flags);
        else
            err = 0;
        devl_unlock(dl);
        devlink_put(dl);
        if (err)
            break;
        // Reached only when the instance was finished. The sub-object index has to restart at 0,
        // otherwise the next instance would be entered at the previous one's position and lose its
        // first objects.
        state->instance++;
        state->idx = 0;
    }
    if (err != -EMSGSIZE)
        return err;
    return int(msg->len);
}

}  // namespace

// Common entry for dump handlers, which supply only the per-instance callback. Attributes can be
// absent altogether, hence the null test before indexing.
int devlink_nl_dumpit(sk_buff* msg, netlink_callback* cb, devlink_nl_dump_one_func_t dump_one)
{
    const genl_info* info = genl_info_dump(cb);
    nlattr** attrs = info->attrs;
    int flags = NLM_F_MULTI;
    // A single name is enough to choose the filtered path, where the lookup then fails with
    // -EINVAL. A half-specified request is thus refused instead of dumping every instance.
    if (attrs && (attrs[DEVLINK_ATTR_BUS_NAME] || attrs[DEVLINK_ATTR_DEV_NAME]))
        return devlink_nl_inst_single_dumpit(msg, cb, flags, dump_one, attrs);
    return devlink_nl_inst_iter_dumpit(msg, cb, flags, dump_one);
}

// Lets a handler spread a reply over several messages. With *msg null it only allocates the first
// buffer; later calls send the full one and replace it with a fresh one.
int devlink_nl_msg_reply_and_new(sk_buff** msg, genl_info* info)
{
    if (*msg) {
        // The send takes over the buffer whether or not it succeeds. On an error *msg keeps its
        // old value, so the caller must neither use nor free it.
        int err = genlmsg_reply(*msg, info);
        if (err)
            return err;
    }
    *msg = genlmsg_new(DEVLINK_NL_MSG_SIZE, GFP_KERNEL);
    // Here *msg is null and any earlier buffer has already been sent, so the caller has nothing to
    // free.
    if (!*msg)
        return -ENOMEM;
    return 0;
}

}  // namespace orvek
