// QCA8K forwarding offload: bridge membership and isolation, spanning-tree
// states and learning, the address table, the VLAN table, mirroring, and the
// hardware counters with their names, and link aggregation over the trunk
// registers.
#include "qca8k.h"

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/netlink.h>
#include <orvek/if_bridge.h>
#include <orvek/netdevice.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>

namespace orvek {

// Carries out the switch core's requests by programming QCA8K registers, mostly as
// read-modify-write on per-port fields. The address and VLAN tables are reached indirectly: data
// registers are filled, a command with a busy bit goes to a function register, the code waits for
// the bit to clear, and results come back through the same data registers. Because those registers
// are shared, callers of the two access helpers hold reg_mutex over the whole sequence. Isolation,
// mirroring and the trunk hash mode are also remembered in the driver context, since later
// requests depend on them.
const qca8k_mib_desc ar8327_mib[41] = {
    {1, 0x00, "RxBroad"},     {1, 0x04, "RxPause"},     {1, 0x08, "RxMulti"},      {1, 0x0c, "RxFcsErr"},
    {1, 0x10, "RxAlignErr"},  {1, 0x14, "RxRunt"},      {1, 0x18, "RxFragment"},   {1, 0x1c, "Rx64Byte"},
    {1, 0x20, "Rx128Byte"},   {1, 0x24, "Rx256Byte"},   {1, 0x28, "Rx512Byte"},    {1, 0x2c, "Rx1024Byte"},
    {1, 0x30, "Rx1518Byte"},  {1, 0x34, "RxMaxByte"},   {1, 0x38, "RxTooLong"},    {2, 0x3c, "RxGoodByte"},
    {2, 0x44, "RxBadByte"},   {1, 0x4c, "RxOverFlow"},  {1, 0x50, "Filtered"},     {1, 0x54, "TxBroad"},
    {1, 0x58, "TxPause"},     {1, 0x5c, "TxMulti"},     {1, 0x60, "TxUnderRun"},   {1, 0x64, "Tx64Byte"},
    {1, 0x68, "Tx128Byte"},   {1, 0x6c, "Tx256Byte"},   {1, 0x70, "Tx512Byte"},    {1, 0x74, "Tx1024Byte"},
    {1, 0x78, "Tx1518Byte"},  {1, 0x7c, "TxMaxByte"},   {1, 0x80, "TxOverSize"},   {2, 0x84, "TxByte"},
    {1, 0x8c, "TxCollision"}, {1, 0x90, "TxAbortCol"},  {1, 0x94, "TxMultiCol"},   {1, 0x98, "TxSingleCol"},
    {1, 0x9c, "TxExcDefer"},  {1, 0xa0, "TxDefer"},     {1, 0xa4, "TxLateCol"},    {1, 0xa8, "RXUnicast"},
    {1, 0xac, "TXUnicast"},
};

namespace {

constexpr u32 ATU_BUSY = 1u << 31, ATU_PORT_EN = 1u << 14, ATU_FULL = 1u << 12;
// Commands for the low bits of the address table's function register. FDB_NEXT and FDB_SEARCH
// return an entry through the data registers, while FDB_LOAD and FDB_PURGE act on the entry placed
// there.
enum : u32 { FDB_FLUSH = 1, FDB_LOAD = 2, FDB_PURGE = 3, FDB_FLUSH_PORT = 5, FDB_NEXT = 6, FDB_SEARCH = 7 };
// The largest value the four-bit aging field can hold marks a static entry. Zero is read as "no
// entry" by the dump and multicast code, so a live entry must never be written with it.
constexpr u8 FDB_STATIC = 15;
constexpr u32 VTU_BUSY = 1u << 31, VTU_FULL = 1u << 4, VTU_VALID = 1u << 20, VTU_IVL = 1u << 19;
enum : u32 { VLAN_LOAD = 2, VLAN_PURGE = 3, VLAN_READ = 6 };
constexpr u32 BRPORT_LEARNING = 0x20, BRPORT_ISOLATED = 0x10000;

// One address table entry in unpacked form. The key is mac plus vid; port_mask has one bit per
// port, and aging is 0 for absent or FDB_STATIC for permanent.
struct qca8k_fdb {
    u16 vid;
    u8 port_mask;
    u8 aging;
    u8 mac[6];
};

// Unpacks the three data registers, the exact inverse of qca8k_fdb_write, so a change to one
// layout must be made in both. It is meaningful only after a command that returns an entry, with
// reg_mutex still held. On a failed read fdb is left untouched.
int qca8k_fdb_read(qca8k_ctx* priv, qca8k_fdb* fdb)
{
    u32 reg[3];
    int ret = regmap_bulk_read(priv->map, QCA8K_REG_ATU_DATA0, reg, 3);
    if (ret)
        return ret;
    fdb->vid = u16(reg[2] >> 8 & 0xfff);
    fdb->aging = u8(reg[2] & 0xf);
    fdb->port_mask = u8(reg[1] >> 16 & 0x7f);
    fdb->mac[0] = u8(reg[1] >> 8);
    fdb->mac[1] = u8(reg[1]);
    fdb->mac[2] = u8(reg[0] >> 24);
    fdb->mac[3] = u8(reg[0] >> 16);
    fdb->mac[4] = u8(reg[0] >> 8);
    fdb->mac[5] = u8(reg[0]);
    return 0;
}

// Only fills the data registers; the table changes when qca8k_fdb_access issues a command. For
// example, vid 1 with aging 15 gives reg[2] = 0x10f, and port mask 0x04 with a MAC starting 02:11
// gives reg[1] = 0x00040211.
int qca8k_fdb_write(qca8k_ctx* priv, u16 vid, u8 port_mask, const u8* mac, u8 aging)
{
    u32 reg[3];
    reg[2] = u32(vid & 0xfff) << 8 | (aging & 0xf);
    reg[1] = u32(port_mask & 0x7f) << 16 | u32(mac[0]) << 8 | mac[1];
    reg[0] = u32(mac[2]) << 24 | u32(mac[3]) << 16 | u32(mac[4]) << 8 | mac[5];
    return regmap_bulk_write(priv->map, QCA8K_REG_ATU_DATA0, reg, 3);
}

// Starts a table command and waits for it to finish. A negative port leaves the command
// unrestricted; otherwise the port goes into bits 11:8 with its enable bit, so flushing port 3
// writes 0x80004305. The caller holds reg_mutex.
int qca8k_fdb_access(qca8k_ctx* priv, u32 cmd, int port)
{
    u32 reg = ATU_BUSY | cmd;
    if (port >= 0)
        reg |= ATU_PORT_EN | (u32(port) << 8 & 0xf00);
    int ret = qca8k_write(priv, QCA8K_REG_ATU_FUNC, reg);
    if (ret)
        return ret;
    ret = qca8k_busy_wait(priv, QCA8K_REG_ATU_FUNC, ATU_BUSY);
    if (ret)
        return ret;
    // A load can complete without storing anything, so the function register is read again for the
    // full bit once the busy bit has cleared.
    if (cmd == FDB_LOAD) {
        ret = qca8k_read(priv, QCA8K_REG_ATU_FUNC, &reg);
        if (ret)
            return ret;
        if (reg & ATU_FULL)
            return -1;
    }
    return 0;
}

int qca8k_fdb_add(qca8k_ctx* priv, const u8* mac, u8 port_mask, u16 vid, u8 aging)
{
    // The lock spans both the data write and the command; otherwise another table operation could
    // replace the entry between the two steps.
    mutex_guard guard(&priv->reg_mutex);
    qca8k_fdb_write(priv, vid, port_mask, mac, aging);
    int ret = qca8k_fdb_access(priv, FDB_LOAD, -1);
    return ret;
}

int qca8k_fdb_del(qca8k_ctx* priv, const u8* mac, u8 port_mask, u16 vid)
{
    mutex_guard guard(&priv->reg_mutex);
    qca8k_fdb_write(priv, vid, port_mask, mac, 0);
    int ret = qca8k_fdb_access(priv, FDB_PURGE, -1);
    return ret;
}

// Finds the entry of (mac, vid) into fdb; 0 with aging 0 when absent.
int qca8k_fdb_search(qca8k_ctx* priv, qca8k_fdb* fdb, const u8* mac, u16 vid)
{
    // The key alone selects the entry, so port mask and aging are sent as zero. A hit leaves the
    // found entry in the data registers as well as in fdb, which the multicast functions use to
    // purge it without another write.
    int ret = qca8k_fdb_write(priv, vid, 0, mac, 0);
    if (ret)
        return ret;
    ret = qca8k_fdb_access(priv, FDB_SEARCH, -1);
    if (ret)
        return ret;
    return qca8k_fdb_read(priv, fdb);
}

// VLAN counterpart of qca8k_fdb_access: the vid goes into bits 27:16, so reading VLAN 100 writes
// 0x80640006. Entry contents travel through QCA8K_REG_VTU_FUNC0, which must be filled before
// VLAN_LOAD and is valid after VLAN_READ. The caller holds reg_mutex.
int qca8k_vlan_access(qca8k_ctx* priv, u32 cmd, u16 vid)
{
    int ret = qca8k_write(priv, QCA8K_REG_VTU_FUNC1, VTU_BUSY | cmd | u32(vid & 0xfff) << 16);
    if (ret)
        return ret;
    ret = qca8k_busy_wait(priv, QCA8K_REG_VTU_FUNC1, VTU_BUSY);
    if (ret)
        return ret;
    if (cmd == VLAN_LOAD) {
        u32 reg;
        ret = qca8k_read(priv, QCA8K_REG_VTU_FUNC1, &reg);
        if (ret)
            return ret;
        if (reg & VTU_FULL)
            return -ENOMEM;
    }
    return 0;
}

bool is_cpu(dsa_switch* ds, int p)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(p));
    return dp && dp->type == DSA_PORT_TYPE_CPU;
}

// Recomputes which ports may forward to each other, in both directions: each peer gains or loses
// this port's bit, then this port's whole member field is replaced. If port 1 joins ports 2 and 3
// with CPU port 0, its mask becomes 0x0d and both peers gain bit 0x02. When leaving, only the CPU
// bit remains.
int qca8k_update_port_member(qca8k_ctx* priv, int port, const net_device* bridge, bool join)
{
    dsa_port* dp = dsa_to_port(priv->ds, unsigned(port));
    // The port's own CPU port is always put in the mask when there is one, because the final write
    // replaces the full field and would otherwise cut the port off from the host.
    u32 port_mask = dp && dp->cpu_dp ? 1u << dp->cpu_dp->index : 0;
    for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
        if (i == port || is_cpu(priv->ds, i))
            continue;
        dsa_port* other = dsa_to_port(priv->ds, unsigned(i));
        if (!other || !other->bridge || other->bridge->dev != bridge)
            continue;
        // Traffic is blocked only when both ends are isolated; an isolated port still reaches
        // non-isolated ones. Such a pair takes the clearing branch even on a join, which removes a
        // bit set before isolation was turned on.
        bool isolated = (priv->port_isolated_map & (1u << port)) && (priv->port_isolated_map & (1u << i));
        int ret;
        if (join && !isolated) {
            port_mask |= 1u << i;
            ret = qca8k_reg_set(priv, QCA8K_PORT_LOOKUP_CTRL(i), 1u << port);
        } else {
            ret = qca8k_reg_clear(priv, QCA8K_PORT_LOOKUP_CTRL(i), 1u << port);
        }
        if (ret)
            return ret;
    }
    return qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_MEMBER, port_mask);
}

int qca8k_port_configure_learning(qca8k_ctx* priv, int port, bool learning)
{
    return learning ? qca8k_reg_set(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_LEARN)
                    : qca8k_reg_clear(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_LEARN);
}

}  // namespace

int qca8k_fdb_flush(qca8k_ctx* priv)
{
    mutex_guard guard(&priv->reg_mutex);
    int ret = qca8k_fdb_access(priv, FDB_FLUSH, -1);
    return ret;
}

int qca8k_mib_init(qca8k_ctx* priv)
{
    mutex_guard guard(&priv->reg_mutex);
    // The written value sets bit 17, the same bit the next step polls, so the counter unit must
    // finish this operation before bit 20 and the module enable are written. Each step runs only
    // if the one before succeeded.
    int ret = qca8k_rmw(priv, QCA8K_REG_MIB, 0x7020000, 0x1020000);
    if (!ret)
        ret = qca8k_busy_wait(priv, QCA8K_REG_MIB, 1u << 17);
    if (!ret)
        ret = qca8k_reg_set(priv, QCA8K_REG_MIB, 1u << 20);
    if (!ret)
        ret = qca8k_write(priv, QCA8K_REG_MODULE_EN, 1);
    return ret;
}

// ---- Switch hooks ---------------------------------------------------------------------------------

void qca8k_get_strings(dsa_switch* ds, int, u32 stringset, u8* data)
{
    if (stringset != ETH_SS_STATS)
        return;
    for (unsigned i = 0; i < ctx_of(ds)->info->mib_count; i++) {
        char* slot = reinterpret_cast<char*>(data) + i * ETH_GSTRING_LEN;
        // Clearing the slot and copying at most ETH_GSTRING_LEN - 1 bytes guarantees a terminating
        // zero and leaves no stale bytes after a short name. Slot i must match data[i] in
        // qca8k_get_ethtool_stats, so both walk the table in the same order.
        memset(slot, 0, ETH_GSTRING_LEN);
        strncpy(slot, ar8327_mib[i].name, ETH_GSTRING_LEN - 1);
    }
}

void qca8k_get_ethtool_stats(dsa_switch* ds, int port, u64* data)
{
    qca8k_ctx* priv = ctx_of(ds);
    // A positive result means the management path has filled data for this port. Any other result,
    // or no such path, falls back to reading the counters one register at a time.
    if (priv->mgmt_master && priv->info->ops->autocast_mib &&
        priv->info->ops->autocast_mib(ds, port, data) > 0)
        return;
    for (unsigned i = 0; i < priv->info->mib_count; i++) {
        const qca8k_mib_desc* m = &ar8327_mib[i];
        // Each port has its own 0x100-byte block. A counter of size 2 takes two registers, low
        // word first: RxGoodByte of port 2 is read at base + 0x23c and base + 0x240. A counter
        // whose read fails keeps whatever value data[i] already had.
        u32 reg = QCA8K_MIB_BASE + 0x100 * u32(port) + m->offset;
        u32 lo, hi = 0;
        if (qca8k_read(priv, reg, &lo) < 0)
            continue;
        if (m->size == 2 && qca8k_read(priv, reg + 4, &hi) < 0)
            continue;
        data[i] = u64(hi) << 32 | lo;
    }
}

int qca8k_get_sset_count(dsa_switch* ds, int, int sset)
{
    return sset == ETH_SS_STATS ? int(ctx_of(ds)->info->mib_count) : 0;
}

int qca8k_set_ageing_time(dsa_switch* ds, unsigned int msecs)
{
    unsigned secs = msecs / 1000;
    // The register counts in steps of seven seconds, rounded down, so 300000 ms gives 300 / 7 = 42
    // steps. Anything below 7000 ms is raised to one step, since the division would give zero.
    unsigned steps = msecs < 7000 ? 1 : secs / 7;
    return qca8k_rmw(ctx_of(ds), QCA8K_REG_ATU_CTRL, 0xffff, steps & 0xffff);
}

int qca8k_port_bridge_join(dsa_switch* ds, int port, dsa_bridge bridge, bool*, netlink_ext_ack*)
{
    return qca8k_update_port_member(ctx_of(ds), port, bridge.dev, true);
}

void qca8k_port_bridge_leave(dsa_switch* ds, int port, dsa_bridge bridge)
{
    int ret = qca8k_update_port_member(ctx_of(ds), port, bridge.dev, false);
    if (ret)
        dev_err(ds->dev, "Failed to update switch config for bridge leave: %d\n", ret);
}

void qca8k_port_stp_state_set(dsa_switch* ds, int port, u8 state)
{
    qca8k_ctx* priv = ctx_of(ds);
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    u32 stp;
    // The bridge and the switch number the states differently, so they are mapped one by one;
    // bridge state 1 (listening) becomes 2 in the register, for instance.
    switch (state) {
    case 0: stp = 0; break;  // disabled
    case 4: stp = 1; break;  // blocking
    case 1: stp = 2; break;  // listening
    case 2: stp = 3; break;  // learning
    default: stp = 4; break;  // forwarding and anything else
    }
    qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), 7u << 16, stp << 16);
    // Learning is switched on only in the learning and forwarding states, and only if the port is
    // configured for it. Every state change rewrites the bit, so leaving those states also stops
    // address learning.
    bool learning = (stp == 3 || stp == 4) && dp && dp->learning;
    qca8k_port_configure_learning(priv, port, learning);
}

void qca8k_port_fast_age(dsa_switch* ds, int port)
{
    qca8k_ctx* priv = ctx_of(ds);
    mutex_guard guard(&priv->reg_mutex);
    qca8k_fdb_access(priv, FDB_FLUSH_PORT, port);
}

int qca8k_port_pre_bridge_flags(dsa_switch*, int, switchdev_brport_flags flags, netlink_ext_ack*)
{
    // Refuses a request that touches any flag other than learning and isolation, the two that
    // qca8k_port_bridge_flags handles.
    return flags.mask & ~(BRPORT_LEARNING | BRPORT_ISOLATED) ? -EINVAL : 0;
}

int qca8k_port_bridge_flags(dsa_switch* ds, int port, switchdev_brport_flags flags, netlink_ext_ack*)
{
    qca8k_ctx* priv = ctx_of(ds);
    if (flags.mask & BRPORT_LEARNING) {
        int ret = qca8k_port_configure_learning(priv, port, flags.val & BRPORT_LEARNING);
        if (ret)
            return ret;
    }
    if (flags.mask & BRPORT_ISOLATED) {
        // The map must be updated before membership is rebuilt, because qca8k_update_port_member
        // reads it to decide which pairs to separate.
        if (flags.val & BRPORT_ISOLATED)
            priv->port_isolated_map = u8(priv->port_isolated_map | 1u << port);
        else
            priv->port_isolated_map = u8(priv->port_isolated_map & ~(1u << port));
        dsa_port* dp = dsa_to_port(ds, unsigned(port));
        // Passing join as true rebuilds the port's links in its current bridge rather than
        // removing them. For a port outside a bridge the null device selects no bridged peers,
        // which leaves just the CPU port in the mask.
        return qca8k_update_port_member(priv, port, dp && dp->bridge ? dp->bridge->dev : nullptr, true);
    }
    return 0;
}

int qca8k_port_vlan_filtering(dsa_switch* ds, int port, bool on, netlink_ext_ack*)
{
    // Both bits of the field at 9:8 are switched together, leaving the port's membership, state
    // and learning bits in the same register alone.
    return qca8k_rmw(ctx_of(ds), QCA8K_PORT_LOOKUP_CTRL(port), 3u << 8, on ? 3u << 8 : 0);
}

int qca8k_port_vlan_add(dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan, netlink_ext_ack*)
{
    qca8k_ctx* priv = ctx_of(ds);
    bool untagged = vlan->flags & BRIDGE_VLAN_INFO_UNTAGGED;
    bool pvid = vlan->flags & BRIDGE_VLAN_INFO_PVID;
    // VLAN 0 gets no table entry, but the port's default VLAN below is still programmed if the
    // request asks for it.
    if (vlan->vid) {
        mutex_lock(&priv->reg_mutex);
        u32 reg;
        int ret = qca8k_vlan_access(priv, VLAN_READ, vlan->vid);
        if (!ret)
            ret = qca8k_read(priv, QCA8K_REG_VTU_FUNC0, &reg);
        if (!ret) {
            // Each port has a two-bit field starting at bit 4: 1 sends untagged, 2 sends tagged,
            // and 3 means not a member. Port 2 thus uses bits 9:8. Only this field is replaced, so
            // the other ports keep their tagging.
            unsigned shift = 4 + 2 * unsigned(port);
            // A new entry starts with no port in it: only the ports added
            // are members.
            if (!(reg & VTU_VALID)) {
                reg = 0;
                for (int i = 0; i < QCA8K_NUM_PORTS; i++)
                    reg |= 3u << (4 + 2 * i);
            }
            reg |= VTU_VALID | VTU_IVL;
            reg = (reg & ~(3u << shift)) | (untagged ? 1u : 2u) << shift;
            ret = qca8k_write(priv, QCA8K_REG_VTU_FUNC0, reg);
        }
        if (!ret)
            ret = qca8k_vlan_access(priv, VLAN_LOAD, vlan->vid);
        mutex_unlock(&priv->reg_mutex);
        if (ret) {
            dev_err(priv->dev, "Failed to add VLAN to port %d (%d)", port, ret);
            return ret;
        }
    }
    if (pvid) {
        // Two ports share one egress register, the even one in the low half and the odd one in the
        // high half, so port 3 uses bits 27:16. The register written next belongs to one port and
        // takes the vid in both halves: VLAN 5 gives 0x00050005.
        unsigned shift = 16 * unsigned(port % 2);
        int ret = qca8k_rmw(priv, QCA8K_EGRESS_VLAN(port), 0xfffu << shift, u32(vlan->vid) << shift);
        if (ret)
            return ret;
        ret = qca8k_write(priv, QCA8K_REG_PORT_VLAN_CTRL0(port), u32(vlan->vid) | u32(vlan->vid) << 16);
        if (ret)
            return ret;
    }
    return 0;
}

int qca8k_port_vlan_del(dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan)
{
    qca8k_ctx* priv = ctx_of(ds);
    mutex_lock(&priv->reg_mutex);
    u32 reg;
    int ret = qca8k_vlan_access(priv, VLAN_READ, vlan->vid);
    if (!ret)
        ret = qca8k_read(priv, QCA8K_REG_VTU_FUNC0, &reg);
    // A VLAN the table does not hold has nothing to remove: loading the
    // cleared read-back would create it with every other port a member.
    if (!ret && !(reg & VTU_VALID)) {
        mutex_unlock(&priv->reg_mutex);
        return 0;
    }
    if (!ret) {
        // Marks the port as not a member, then checks whether every port now reads 3. The last
        // member leaving purges the whole entry; otherwise the reduced entry is loaded back.
        reg |= 3u << (4 + 2 * unsigned(port));
        bool empty = true;
        for (int i = 0; i < QCA8K_NUM_PORTS; i++)
            if ((reg >> (4 + 2 * i) & 3) != 3)
                empty = false;
        if (empty) {
            ret = qca8k_vlan_access(priv, VLAN_PURGE, vlan->vid);
        } else {
            ret = qca8k_write(priv, QCA8K_REG_VTU_FUNC0, reg);
            if (!ret)
                ret = qca8k_vlan_access(priv, VLAN_LOAD, vlan->vid);
        }
    }
    mutex_unlock(&priv->reg_mutex);
    if (ret)
        dev_err(priv->dev, "Failed to delete VLAN from port %d (%d)", port, ret);
    return ret;
}

int qca8k_port_fdb_add(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db)
{
    // Requests without a VLAN are stored under VLAN 1. Deletion applies the same substitution, so
    // it finds the entry that the add created.
    return qca8k_fdb_add(ctx_of(ds), addr, u8(1u << port), vid ? vid : 1, FDB_STATIC);
}

int qca8k_port_fdb_del(dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db)
{
    return qca8k_fdb_del(ctx_of(ds), addr, u8(1u << port), vid ? vid : 1);
}

int qca8k_port_fdb_dump(dsa_switch* ds, int port, dsa_fdb_dump_cb_t cb, void* data)
{
    qca8k_ctx* priv = ctx_of(ds);
    qca8k_fdb fdb{};
    mutex_guard guard(&priv->reg_mutex);
    // Starts from an all-zero entry and writes the last one found back before each FDB_NEXT, so
    // the walk continues from there. An entry with aging 0 marks the end, and the count bounds the
    // loop if that never comes. A nonzero callback result stops the walk too, yet the function
    // still returns 0.
    for (int cnt = 0; cnt < 2048; cnt++) {
        qca8k_fdb_write(priv, fdb.vid, fdb.port_mask, fdb.mac, fdb.aging);
        if (qca8k_fdb_access(priv, FDB_NEXT, port) < 0)
            break;
        if (qca8k_fdb_read(priv, &fdb) || !fdb.aging)
            break;
        if (cb(fdb.mac, fdb.vid, fdb.aging == FDB_STATIC, data))
            break;
    }
    return 0;
}

// Builds the mask of this switch's ports in the LAG, so a static address points at all of them.
// Ports on other switches of the tree are skipped because their indexes would collide with local
// ones.
static u8 lag_port_map(dsa_switch* ds, dsa_lag lag)
{
    u8 map = 0;
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports))
        if (dp.ds == ds && dp.lag && dp.lag->dev == lag.dev)
            map = u8(map | 1u << dp.index);
    return map;
}

int qca8k_lag_fdb_add(dsa_switch* ds, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db)
{
    return qca8k_fdb_add(ctx_of(ds), addr, lag_port_map(ds, lag), vid ? vid : 1, FDB_STATIC);
}

int qca8k_lag_fdb_del(dsa_switch* ds, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db)
{
    return qca8k_fdb_del(ctx_of(ds), addr, lag_port_map(ds, lag), vid ? vid : 1);
}

// A multicast group is one table entry whose mask lists its ports, so adding a port means search,
// purge, then load with a wider mask. If the group has mask 0x04 and port 3 joins, the entry
// becomes 0x0c. The lock covers the whole sequence, so no other change to the group can slip in
// between.
int qca8k_port_mdb_add(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db)
{
    qca8k_ctx* priv = ctx_of(ds);
    u16 vid = mdb->vid ? mdb->vid : 1;
    qca8k_fdb fdb{};
    mutex_guard guard(&priv->reg_mutex);
    int ret = qca8k_fdb_search(priv, &fdb, mdb->addr, vid);
    if (!ret) {
        u8 aging = FDB_STATIC;
        if (fdb.aging) {
            // No data write is needed here: the search has left the matching entry in the data
            // registers. The entry's own aging value is carried over to the replacement.
            ret = qca8k_fdb_access(priv, FDB_PURGE, -1);
            aging = fdb.aging;
        } else {
            fdb.port_mask = 0;
        }
        if (!ret) {
            qca8k_fdb_write(priv, vid, u8(fdb.port_mask | 1u << port), mdb->addr, aging);
            ret = qca8k_fdb_access(priv, FDB_LOAD, -1);
        }
    }
    return ret;
}

int qca8k_port_mdb_del(dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db)
{
    qca8k_ctx* priv = ctx_of(ds);
    u16 vid = mdb->vid ? mdb->vid : 1;
    qca8k_fdb fdb{};
    mutex_guard guard(&priv->reg_mutex);
    int ret = qca8k_fdb_search(priv, &fdb, mdb->addr, vid);
    if (!ret && !fdb.aging)
        ret = -EINVAL;
    if (!ret)
        ret = qca8k_fdb_access(priv, FDB_PURGE, -1);
    // If this port was the only member, the purge has already finished the job. Otherwise the
    // entry is loaded again without the port, so 0x0c minus port 3 becomes 0x04.
    if (!ret && fdb.port_mask != (1u << port)) {
        qca8k_fdb_write(priv, vid, u8(fdb.port_mask & ~(1u << port)), mdb->addr, fdb.aging);
        ret = qca8k_fdb_access(priv, FDB_LOAD, -1);
    }
    return ret;
}

int qca8k_port_mirror_add(dsa_switch* ds, int port, dsa_mall_mirror_tc_entry* mirror, bool ingress,
                          netlink_ext_ack*)
{
    qca8k_ctx* priv = ctx_of(ds);
    if ((ingress ? priv->mirror_rx : priv->mirror_tx) & (1u << port))
        return -EEXIST;
    u32 val;
    int ret = qca8k_read(priv, QCA8K_REG_GLOBAL_FW_CTRL0, &val);
    if (ret)
        return ret;
    // The switch has a single monitor port for all mirrored ports and both directions, held in
    // bits 7:4, with 0xf meaning none. A second mirror is accepted only if it names the same
    // destination.
    u32 monitor = val >> 4 & 0xf;
    if (monitor != 0xf && monitor != mirror->to_local_port)
        return -EEXIST;
    ret = qca8k_rmw(priv, QCA8K_REG_GLOBAL_FW_CTRL0, 0xf0, u32(mirror->to_local_port) << 4);
    if (ret)
        return ret;
    if (ingress) {
        ret = qca8k_reg_set(priv, QCA8K_PORT_LOOKUP_CTRL(port), 1u << 25);
        // The bit is recorded only after the register write succeeded, since qca8k_port_mirror_del
        // relies on these maps to tell when the monitor port is no longer in use.
        if (!ret)
            priv->mirror_rx = u8(priv->mirror_rx | 1u << port);
    } else {
        ret = qca8k_reg_set(priv, 0x0974 + 8 * u32(port), 1u << 16);
        if (!ret)
            priv->mirror_tx = u8(priv->mirror_tx | 1u << port);
    }
    return ret;
}

void qca8k_port_mirror_del(dsa_switch* ds, int port, dsa_mall_mirror_tc_entry* mirror)
{
    qca8k_ctx* priv = ctx_of(ds);
    int ret;
    if (mirror->ingress) {
        ret = qca8k_reg_clear(priv, QCA8K_PORT_LOOKUP_CTRL(port), 1u << 25);
        if (!ret)
            priv->mirror_rx = u8(priv->mirror_rx & ~(1u << port));
    } else {
        ret = qca8k_reg_clear(priv, 0x0974 + 8 * u32(port), 1u << 16);
        if (!ret)
            priv->mirror_tx = u8(priv->mirror_tx & ~(1u << port));
    }
    // The monitor port is released only when no port mirrors in either direction; clearing it
    // earlier would break the remaining mirrors that share it.
    if (!ret && !priv->mirror_rx && !priv->mirror_tx)
        ret = qca8k_rmw(priv, QCA8K_REG_GLOBAL_FW_CTRL0, 0xf0, 0xf0);
    if (ret)
        dev_err(priv->dev, "Failed to del mirror port from %d", port);
}

// ---- Link aggregation ------------------------------------------------------------------------------

namespace {

// Byte id-1 of 0x0700 carries the LAG's member ports (bits 6:0) and its
// enable bit; a member slot holds the in-use bit and a port number.
int qca8k_lag_refresh_portmap(qca8k_ctx* priv, int port, u32 lag_id, bool leaving)
{
    // LAG ids start at 1, while register bytes and slots count from 0. For id 2 holding ports 1
    // and 2, the byte at bits 15:8 becomes the enable bit plus 0x06. The byte is zeroed, enable
    // bit included, when the last member leaves.
    int idx = int(lag_id) - 1;
    unsigned shift = 8 * unsigned(idx);
    u32 val;
    int ret = qca8k_read(priv, QCA8K_REG_GOL_TRUNK_CTRL0, &val);
    if (ret)
        return ret;
    u32 members = val >> shift & QCA8K_PORT_LOOKUP_MEMBER;
    if (leaving)
        members &= ~(1u << port);
    else
        members |= 1u << port;
    u32 byte = members ? QCA8K_TRUNK_BYTE_EN | members : 0;
    ret = qca8k_rmw(priv, QCA8K_REG_GOL_TRUNK_CTRL0, 0xffu << shift, byte << shift);
    if (ret)
        return ret;

    // Each register describes two LAGs, 16 bits apiece, as four slots of four bits. LAG id 2 has
    // index 1 and therefore uses bits 31:16 of the first pair's register.
    u32 reg = QCA8K_REG_GOL_TRUNK_CTRL(idx);
    unsigned base = 16 * unsigned(idx % 2);
    u32 mine = QCA8K_TRUNK_SLOT_EN | u32(port);
    for (unsigned i = 0; i < 4; i++) {
        ret = qca8k_read(priv, reg, &val);
        if (ret)
            return ret;
        unsigned slot_shift = base + 4 * i;
        u32 slot = val >> slot_shift & 0xf;
        // A leaving port looks for the slot that holds exactly its own number; a joining port
        // takes the first one not in use. The first match is rewritten and ends the search.
        if (leaving ? slot != mine : (slot & QCA8K_TRUNK_SLOT_EN) != 0)
            continue;
        return qca8k_rmw(priv, reg, 0xfu << slot_shift, (leaving ? 0 : mine) << slot_shift);
    }
    // A leaving port without a slot has nothing more to undo; a joining
    // one cannot get here while the member limit holds.
    return leaving ? 0 : -ENOSPC;
}

int qca8k_port_lag_join(dsa_switch* ds, int port, dsa_lag lag, netdev_lag_upper_info* info,
                        netlink_ext_ack* extack)
{
    qca8k_ctx* priv = ctx_of(ds);
    if (!lag.id)
        return -EOPNOTSUPP;
    // The limit matches the four member slots per LAG that qca8k_lag_refresh_portmap can fill.
    int members = 0;
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports))
        if (dp.lag && dp.lag->dev == lag.dev)
            members++;
    if (members > 4) {
        nl_set_err_msg(extack, "qca8k: Cannot offload more than 4 LAG ports");
        return -EOPNOTSUPP;
    }
    if (!info || info->tx_type != NETDEV_LAG_TX_TYPE_HASH) {
        nl_set_err_msg(extack, "qca8k: Can only offload LAG using hash TX type");
        return -EOPNOTSUPP;
    }
    u8 mode;
    if (info->hash_type == NETDEV_LAG_HASH_L2) {
        mode = 0x3;
    } else if (info->hash_type == NETDEV_LAG_HASH_L23) {
        mode = 0xf;
    } else {
        nl_set_err_msg(extack, "qca8k: Can only offload L2 or L2+L3 TX hash");
        return -EOPNOTSUPP;
    }
    // The hash mode register serves all trunks, so a new mode may be chosen only when no other LAG
    // exists in the tree. Entry i of the list belongs to id i + 1, which is how the joining LAG is
    // left out of the check.
    bool other = false;
    for (unsigned i = 0; ds->dst->lags && i < ds->dst->lags_len; i++)
        if (ds->dst->lags[i] && i + 1 != lag.id)
            other = true;
    if (other) {
        if (mode != priv->lag_hash_mode) {
            netdev_err(lag.dev, "Error: Mismatched Hash Mode across different lag is not supported\n");
            return -EOPNOTSUPP;
        }
    } else {
        priv->lag_hash_mode = mode;
    }
    int ret = qca8k_rmw(priv, QCA8K_TRUNK_HASH_EN_CTRL, 0xf, mode);
    if (ret)
        return ret;
    return qca8k_lag_refresh_portmap(priv, port, lag.id, false);
}

int qca8k_port_lag_leave(dsa_switch* ds, int port, dsa_lag lag)
{
    return qca8k_lag_refresh_portmap(ctx_of(ds), port, lag.id, true);
}

// User ports whose conduit is the LAG follow its new set of CPU ports.
int qca8k_port_lag_refresh_user_ports(dsa_switch* ds, net_device* lag_dev)
{
    if (!lag_dev || !netif_is_lag_master(lag_dev))
        return 0;
    // Only user ports of this switch whose conduit is this LAG are reassigned, and the first
    // failure ends the walk.
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.ds != ds || dp.type != DSA_PORT_TYPE_USER || !dp.cpu_dp)
            continue;
        if (dsa_port_to_master(&dp) != lag_dev)
            continue;
        int ret = qca8k_port_change_master(ds, int(dp.index), lag_dev, nullptr);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace

int qca8xxx_port_lag_join(dsa_switch* ds, int port, dsa_lag lag, netdev_lag_upper_info* info,
                          netlink_ext_ack* extack)
{
    // The trunk registers are updated first; if that fails, the user ports keep their present
    // conduit setup.
    int ret = qca8k_port_lag_join(ds, port, lag, info, extack);
    if (ret)
        return ret;
    return qca8k_port_lag_refresh_user_ports(ds, lag.dev);
}

int qca8xxx_port_lag_leave(dsa_switch* ds, int port, dsa_lag lag)
{
    // The port is taken out of the trunk before user ports are refreshed, and a failure there is
    // returned without touching them.
    int ret = qca8k_port_lag_leave(ds, port, lag);
    if (ret)
        return ret;
    return qca8k_port_lag_refresh_user_ports(ds, lag.dev);
}

}  // namespace orvek
