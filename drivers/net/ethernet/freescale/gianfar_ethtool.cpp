// The eTSEC's ethtool side as far as built: receive classification (ethtool
// rules turned into receive queue filer entries, hash rules placed into the
// default clusters), the statistics string set, and the interrupt-coalescing
// time conversions.
//
// Rules are kept with their masks inverted, so that a set mask bit means a
// bit to ignore; every change rebuilds the whole filer from the rule list
// into a cache first and writes the hardware only when the cache fits. The
// rule list is walked by its links: its head sits in the controller record,
// which is not aligned as a rule is.
#include <orvek/atomic64.h>
#include <orvek/bitops.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/if_vlan.h>
#include <orvek/socket_abi.h>
#include <orvek/ethtool.h>
#include <orvek/etherdevice.h>
#include <orvek/io.h>
#include <orvek/net_tstamp.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/phy.h>
#include <orvek/platform_device.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "gianfar.h"

namespace orvek {

namespace {

// Flow type of a raw IPv4 rule. gfar_convert_to_filer reads such a rule through usrip4_spec
// instead of one of the port-based specs.
constexpr u32 IP_USER_FLOW = 0x0d;
constexpr u8 ETH_RX_NFC_IP4 = 1;
// Hash field bits as they arrive in the data word of ETHTOOL_SRXFH. gfar_ethflow_to_filer_table
// makes one hash entry per set bit, but two for RXH_L2DA, because the filer compares a MAC address
// in two halves.
constexpr u32 RXH_L2DA = 1u << 1, RXH_VLAN = 1u << 2, RXH_L3_PROTO = 1u << 3, RXH_IP_SRC = 1u << 4,
              RXH_IP_DST = 1u << 5, RXH_L4_B_0_1 = 1u << 6, RXH_L4_B_2_3 = 1u << 7;

// Field widths: masks of narrower attributes are filled with ones above
// their width.
constexpr u32 RQFCR_PID_PRI_MASK = 0xfffffff8, RQFCR_PID_L4P_MASK = 0xffffff00, RQFCR_PID_VID_MASK = 0xfffff000,
              RQFCR_PID_PORT_MASK = 0xffff0000, RQFCR_PID_MAC_MASK = 0xff000000;

// The raw IPv4 rule as the flow union carries it.
struct usrip4_spec {
    u32 ip4src;  // network order
    u32 ip4dst;
    // Compared through the arbitrary property (RQFCR_PID_ARB), which yields these bytes only after
    // gfar_check_filer_hardware has written GFAR_RBIFX.
    u32 l4_4_bytes;
    u8 tos;
    // Makes no filer entry; gfar_check_capability only warns when it is not ETH_RX_NFC_IP4.
    u8 ip_ver;
    u8 proto;
};
// gfar_convert_to_filer casts the union's raw bytes to this struct, so it must not reach past the
// union's end.
static_assert(sizeof(usrip4_spec) <= sizeof(ethtool_flow_union));

// One filer slot. ctrl selects the property to compare, the kind of comparison and the action;
// prop is the value to compare, or the mask itself in an RQFCR_PID_MASK entry.
struct filer_entry {
    u32 ctrl, prop;
};

// Room for the largest rule past the cache limit.
struct filer_table {
    // Number of entries in use, which is also the next free slot.
    u32 index;
    // Fullness is tested only after a whole rule has been appended, so one rule may run past the
    // limit. The largest is SCTP with a VLAN condition: 2 parse entries, 2 for the protocol, 10
    // for addresses, ports and TOS, and 4 for VLAN ID and priority, 18 in all. It starts at
    // MAX_FILER_CACHE_IDX - 1 at the latest, so 20 spare slots hold it. Anyone adding attributes
    // must recount.
    filer_entry fe[MAX_FILER_CACHE_IDX + 20];
};

u32 gfar_reg_read(gfar_ctrl* priv, u32 off) { return in_be32(reinterpret_cast<u32 __iomem*>(priv->regs + off)); }
void gfar_reg_write(gfar_ctrl* priv, u32 off, u32 v) { out_be32(reinterpret_cast<u32 __iomem*>(priv->regs + off), v); }

// Flow specs hold network-order bytes in plain integers, while filer properties are built in host
// order. The same helpers serve values and masks, so the two stay comparable.
u32 be32v(u32 x) { return be32_to_cpu(be32(x)); }
u16 be16v(u16 x) { return be16_to_cpu(be16(x)); }

// Does not check for room; the spare slots of filer_table and the check at the end of
// gfar_convert_to_filer keep the index in bounds.
void gfar_add_entry(filer_table* tab, u32 ctrl, u32 prop)
{
    tab->fe[tab->index].ctrl = ctrl;
    tab->fe[tab->index].prop = prop;
    tab->index++;
}

// The mask applies to the comparison that follows, and RQFCR_AND ties the two together, so a value
// entry has to come right after this one.
void gfar_set_mask(u32 mask, filer_table* tab) { gfar_add_entry(tab, RQFCR_AND | RQFCR_PID_MASK | RQFCR_CMP_EXACT, mask); }

// Parse-result entries: the mask, then the value.
void gfar_set_parse_bits(u32 value, u32 mask, filer_table* tab)
{
    gfar_set_mask(mask, tab);
    gfar_add_entry(tab, RQFCR_CMP_EXACT | RQFCR_PID_PARSE | RQFCR_AND, value);
}

void gfar_set_general_attribute(u32 value, u32 mask, u32 flag, filer_table* tab)
{
    // Both entries carry RQFCR_AND, so attributes can be appended in a row as one long condition.
    // gfar_convert_to_filer clears the bit on the last entry once the rule is complete.
    gfar_set_mask(mask, tab);
    gfar_add_entry(tab, RQFCR_CMP_EXACT | RQFCR_AND | flag, value);
}

// One attribute as a mask entry and a value entry, unless it is ignored
// entirely.
void gfar_set_attribute(u32 value, u32 mask, u32 flag, filer_table* tab)
{
    switch (flag) {
    case RQFCR_PID_PRI:  // 3 bits
        if (!(value | mask))
            return;
        mask |= RQFCR_PID_PRI_MASK;
        break;
    case RQFCR_PID_L4P:  // 8 bits
    case RQFCR_PID_TOS:
        // The mask comes in inverted, so 0xff means ignore: filled up it is 0xffffffff, its
        // complement is 0, and no entry is made. An exact match comes in as 0 and leaves as an
        // all-ones filer mask.
        if (!~(mask | RQFCR_PID_L4P_MASK))
            return;
        mask = mask ? mask | RQFCR_PID_L4P_MASK : ~0u;
        break;
    case RQFCR_PID_VID:  // 12 bits
        if (!(value | mask))
            return;
        mask |= RQFCR_PID_VID_MASK;
        break;
    case RQFCR_PID_DPT:  // 16 bits
    case RQFCR_PID_SPT:
    case RQFCR_PID_ETY:
        // The same test on 16 bits. Destination port 80 with an inverted mask of 0 gives a mask
        // entry of 0xffffffff and a value entry of 80; with 0xffff it gives no entry.
        if (!~(mask | RQFCR_PID_PORT_MASK))
            return;
        mask = mask ? mask | RQFCR_PID_PORT_MASK : ~0u;
        break;
    case RQFCR_PID_DAH:  // 24 bits
    case RQFCR_PID_DAL:
    case RQFCR_PID_SAH:
    case RQFCR_PID_SAL:
        if (!(value | mask))
            return;
        mask |= RQFCR_PID_MAC_MASK;
        break;
    default:  // 32 bits: the addresses and the layer-4 bytes
        // These fields fill the whole word, so there are no upper bits to fill: all ones means
        // ignore, and 0 (exact) turns into all ones.
        if (!~mask)
            return;
        if (!mask)
            mask = ~0u;
        break;
    }
    gfar_set_general_attribute(value, mask, flag, tab);
}

// Also serves UDP and SCTP rules, whose addresses, ports and TOS come in the same spec type. Each
// attribute adds two entries or none, so at most ten are added.
void gfar_set_basic_ip(const ethtool_tcpip4_spec* value, const ethtool_tcpip4_spec* mask, filer_table* tab)
{
    gfar_set_attribute(be32v(value->ip4src), be32v(mask->ip4src), RQFCR_PID_SIA, tab);
    gfar_set_attribute(be32v(value->ip4dst), be32v(mask->ip4dst), RQFCR_PID_DIA, tab);
    gfar_set_attribute(be16v(value->pdst), be16v(mask->pdst), RQFCR_PID_DPT, tab);
    gfar_set_attribute(be16v(value->psrc), be16v(mask->psrc), RQFCR_PID_SPT, tab);
    gfar_set_attribute(value->tos, mask->tos, RQFCR_PID_TOS, tab);
}

// A raw rule names no ports; in their place it can match the protocol number and the first four
// layer-4 bytes.
void gfar_set_user_ip(const usrip4_spec* value, const usrip4_spec* mask, filer_table* tab)
{
    gfar_set_attribute(be32v(value->ip4src), be32v(mask->ip4src), RQFCR_PID_SIA, tab);
    gfar_set_attribute(be32v(value->ip4dst), be32v(mask->ip4dst), RQFCR_PID_DIA, tab);
    gfar_set_attribute(value->tos, mask->tos, RQFCR_PID_TOS, tab);
    gfar_set_attribute(value->proto, mask->proto, RQFCR_PID_L4P, tab);
    gfar_set_attribute(be32v(value->l4_4_bytes), be32v(mask->l4_4_bytes), RQFCR_PID_ARB, tab);
}

// The filer holds a MAC address as two 24-bit properties: 02:11:22:33:44:55 gives 0x021122 here
// and 0x334455 from mac_lower.
u32 mac_upper(const u8* a) { return u32(a[0]) << 16 | u32(a[1]) << 8 | a[2]; }
u32 mac_lower(const u8* a) { return u32(a[3]) << 16 | u32(a[4]) << 8 | a[5]; }

void gfar_set_ether(const ethtool_ether_spec* value, const ethtool_ether_spec* mask, filer_table* tab)
{
    if (!is_broadcast_ether_addr(mask->h_source)) {
        gfar_set_attribute(mac_upper(value->h_source), mac_upper(mask->h_source), RQFCR_PID_SAH, tab);
        gfar_set_attribute(mac_lower(value->h_source), mac_lower(mask->h_source), RQFCR_PID_SAL, tab);
    }
    if (!is_broadcast_ether_addr(mask->h_dest)) {
        // A broadcast destination that must match exactly is a parse bit.
        if (is_broadcast_ether_addr(value->h_dest) && is_zero_ether_addr(mask->h_dest)) {
            // The same bit is value and mask, so nothing else in the parse result is compared, and
            // two entries replace the four that the address halves would take.
            gfar_set_parse_bits(RQFPR_EBC, RQFPR_EBC, tab);
        } else {
            gfar_set_attribute(mac_upper(value->h_dest), mac_upper(mask->h_dest), RQFCR_PID_DAH, tab);
            gfar_set_attribute(mac_lower(value->h_dest), mac_lower(mask->h_dest), RQFCR_PID_DAL, tab);
        }
    }
    gfar_set_attribute(be16v(value->h_proto), be16v(mask->h_proto), RQFCR_PID_ETY, tab);
}

// One rule into the cache: 0, -EBUSY when the cache is full, -1 for a flow
// type the filer cannot express.
int gfar_convert_to_filer(ethtool_rx_flow_spec* rule, filer_table* tab)
{
    u32 vlan = 0, vlan_mask = 0, id = 0, id_mask = 0, prio = 0, prio_mask = 0;
    // Start of this rule's entries, needed at the end to see whether any were added and to find
    // the entry that opens the cluster.
    u32 old_index = tab->index;

    // An inverted mask of 0xffff ignores the whole tag, and then not even the presence of a tag is
    // demanded.
    if ((rule->flow_type & FLOW_EXT) && be16v(rule->m_ext.vlan_tci) != 0xffff) {
        // A mask of 0 stands for 0xFFFF here; the rule itself keeps what it
        // was given, so that it reads back unchanged.
        u16 tci = be16v(rule->h_ext.vlan_tci), tci_mask = be16v(rule->m_ext.vlan_tci);
        if (!tci_mask)
            tci_mask = 0xffff;
        // Value and mask both carry RQFPR_VLN, so the frame must be tagged. From here on vlan is
        // non-zero, and the code below uses that as the sign that a VLAN condition exists.
        vlan = RQFPR_VLN;
        vlan_mask = RQFPR_VLN;
        // For an exact match on TCI 0x6064, id is 0x064 (100), prio is 3, and both masks become
        // all ones once gfar_set_attribute has filled them up.
        id = tci & VLAN_VID_MASK;
        id_mask = tci_mask & VLAN_VID_MASK;
        prio = (tci & VLAN_PRIO_MASK) >> VLAN_PRIO_SHIFT;
        prio_mask = (tci_mask & VLAN_PRIO_MASK) >> VLAN_PRIO_SHIFT;
        // CFI is compared as a parse bit, not as a property of its own. The mask bit goes in
        // whenever CFI counts, the value bit only when it must be set; for TCI 0x6064 the CFI bit
        // is clear, so a frame that has it set does not match.
        if (tci_mask & VLAN_CFI_MASK) {
            vlan_mask |= RQFPR_CFI;
            if (tci & VLAN_CFI_MASK)
                vlan |= RQFPR_CFI;
        }
    }

    // FLOW_EXT only says that the extension fields count, so it is removed before the type is
    // compared.
    switch (rule->flow_type & ~u32(FLOW_EXT)) {
    case TCP_V4_FLOW:
        gfar_set_parse_bits(RQFPR_IPV4 | RQFPR_TCP | vlan, RQFPR_IPV4 | RQFPR_TCP | vlan_mask, tab);
        gfar_set_basic_ip(&rule->h_u.tcp_ip4_spec, &rule->m_u.tcp_ip4_spec, tab);
        break;
    case UDP_V4_FLOW:
        gfar_set_parse_bits(RQFPR_IPV4 | RQFPR_UDP | vlan, RQFPR_IPV4 | RQFPR_UDP | vlan_mask, tab);
        gfar_set_basic_ip(&rule->h_u.udp_ip4_spec, &rule->m_u.udp_ip4_spec, tab);
        break;
    case SCTP_V4_FLOW:
        gfar_set_parse_bits(RQFPR_IPV4 | vlan, RQFPR_IPV4 | vlan_mask, tab);
        // SCTP is told by its IP protocol number, 132, where TCP and UDP have a parse bit. The
        // mask of 0 asks for an exact match.
        gfar_set_attribute(132, 0, RQFCR_PID_L4P, tab);
        gfar_set_basic_ip(&rule->h_u.tcp_ip4_spec, &rule->m_u.tcp_ip4_spec, tab);
        break;
    case IP_USER_FLOW:
        gfar_set_parse_bits(RQFPR_IPV4 | vlan, RQFPR_IPV4 | vlan_mask, tab);
        gfar_set_user_ip(reinterpret_cast<const usrip4_spec*>(rule->h_u.hdata),
                         reinterpret_cast<const usrip4_spec*>(rule->m_u.hdata), tab);
        break;
    // No layer-3 or layer-4 protocol is demanded here, so a parse entry is needed only to carry a
    // VLAN condition.
    case ETHER_FLOW:
        if (vlan)
            gfar_set_parse_bits(vlan, vlan_mask, tab);
        gfar_set_ether(&rule->h_u.ether_spec, &rule->m_u.ether_spec, tab);
        break;
    // gfar_process_filer_changes compares against exactly this value to choose its message.
    default: return -1;
    }

    if (vlan) {
        gfar_set_attribute(id, id_mask, RQFCR_PID_VID, tab);
        gfar_set_attribute(prio, prio_mask, RQFCR_PID_PRI, tab);
    }

    // A rule without a condition matches everything.
    if (tab->index == old_index) {
        // The queue or reject action needs an entry to sit on. An Ethernet rule whose masks ignore
        // both addresses and the type gets here with nothing added, and takes an unconditional
        // match.
        gfar_set_mask(0xffffffff, tab);
        gfar_add_entry(tab, RQFCR_CMP_MATCH, 0);
    }

    filer_entry& last = tab->fe[tab->index - 1];
    // Ends the chain. With RQFCR_AND left on, the first entry of the next rule would become one
    // more condition of this one. The action goes on the same entry, as it may only take effect
    // once the whole chain has matched.
    last.ctrl &= ~RQFCR_AND;
    if (rule->ring_cookie == RX_CLS_FLOW_DISC)
        last.ctrl |= RQFCR_RJE;
    else
        last.ctrl |= u32(rule->ring_cookie) << RQFCR_QUEUE_SHIFT;
    // Rules of more than two entries become a cluster, opened at the second entry and closed at
    // the last. A TCP rule with only a destination port has four entries (mask, parse bits, mask,
    // port), so RQFCR_CLE goes on the second and fourth. A rule of two entries stays unclustered.
    if (tab->index > old_index + 2) {
        tab->fe[old_index + 1].ctrl |= RQFCR_CLE;
        last.ctrl |= RQFCR_CLE;
    }
    // This is the limit of the cache alone; gfar_write_filer_table tests the size of the hardware
    // table separately.
    if (tab->index > MAX_FILER_CACHE_IDX - 1)
        return -EBUSY;
    return 0;
}

// The cache into the hardware: its entries, pass-through entries up to
// the last one, and the accept-all last entry.
int gfar_write_filer_table(gfar_ctrl* priv, const filer_table* tab)
{
    // Tested before the first write, so a table that does not fit leaves the hardware as it was.
    // The slot at MAX_FILER_IDX is kept free for the closing accept-all entry.
    if (tab->index > MAX_FILER_IDX - 1)
        return -EBUSY;
    // The copy ends at the first entry whose two words are both zero, which is the untouched part
    // of the cache behind the last rule.
    u32 i = 0;
    for (; i < MAX_FILER_IDX && (tab->fe[i].ctrl | tab->fe[i].prop); i++)
        gfar_write_filer(priv, i, tab->fe[i].ctrl, tab->fe[i].prop);
    for (; i < MAX_FILER_IDX; i++)
        gfar_write_filer(priv, i, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
    // i equals MAX_FILER_IDX here. A frame that no rule has claimed falls through to this entry
    // and is accepted.
    gfar_write_filer(priv, i, RQFCR_CMP_MATCH, 0);
    return 0;
}

// Works from priv->rx_list alone, so a caller must link or unlink its rule first. Rules are
// converted in list order, which gfar_add_cls keeps ascending by location, so a lower location
// comes earlier in the filer.
int gfar_process_filer_changes(gfar_ctrl* priv)
{
    // The zero fill is needed: gfar_write_filer_table recognises the end of the entries by it.
    auto* tab = static_cast<filer_table*>(kzalloc(sizeof(filer_table), GFP_KERNEL));
    if (!tab)
        return -ENOMEM;
    int ret = 0;
    gfar_nfc_rule* j;
    for (list_head* pos = priv->rx_list.next; pos != &priv->rx_list; pos = pos->next) {
        j = list_entry(pos, gfar_nfc_rule, list);
        ret = gfar_convert_to_filer(&j->fs, tab);
        // One rule that does not fit ends the whole rebuild before any register is written, so the
        // previous filer contents stay in force.
        if (ret == -EBUSY) {
            netdev_err(priv->ndev, "Rule not added: No free space!\n");
            goto end;
        }
        if (ret == -1) {
            netdev_err(priv->ndev, "Rule not added: Unsupported Flow-type!\n");
            goto end;
        }
    }
    ret = gfar_write_filer_table(priv, tab);
    if (ret == -EBUSY)
        netdev_err(priv->ndev, "Rule not added: No free space!\n");
end:
    kfree(tab);
    return ret;
}

// Applying this twice gives back the input: gfar_add_cls uses it on the way in and gfar_get_cls on
// the way out, so ethtool reads the masks it gave. A port mask of 0xffff is stored as 0. Flipping
// all bits is independent of byte order, so no conversion is needed.
void gfar_invert_masks(ethtool_rx_flow_spec* flow)
{
    for (unsigned i = 0; i < sizeof(flow->m_u); i++)
        flow->m_u.hdata[i] ^= 0xff;
    flow->m_ext.vlan_etype ^= 0xffff;
    flow->m_ext.vlan_tci ^= 0xffff;
    flow->m_ext.data[0] ^= ~0u;
    flow->m_ext.data[1] ^= ~0u;
}

// Parts of a rule the filer cannot honour are reported; the rule stays.
void gfar_check_capability(const ethtool_rx_flow_spec* flow, gfar_ctrl* priv)
{
    // Expects masks that are already inverted: a field the user left out is all ones, its
    // complement is 0, and no warning is printed.
    if (flow->flow_type & FLOW_EXT) {
        if (~flow->m_ext.data[0] || ~flow->m_ext.data[1])
            netdev_warn(priv->ndev, "User-specific data not supported!\n");
        // The cast drops the upper bits that integer promotion adds. Without it, ~0xffff would be
        // 0xffff0000 and the warning would appear even for an ignored field.
        if (u16(~flow->m_ext.vlan_etype))
            netdev_warn(priv->ndev, "VLAN-etype not supported!\n");
    }
    if (flow->flow_type == IP_USER_FLOW &&
        reinterpret_cast<const usrip4_spec*>(flow->h_u.hdata)->ip_ver != ETH_RX_NFC_IP4)
        netdev_warn(priv->ndev, "IP-Version differing from IPv4 not supported!\n");
}

// The filer needs the parser to run up to layer 4.
int gfar_check_filer_hardware(gfar_ctrl* priv)
{
    u32 need = RCTRL_PRSDEP_INIT;
    if ((gfar_reg_read(priv, GFAR_ECNTRL) & ECNTRL_FIFM) == ECNTRL_FIFM) {
        netdev_info(priv->ndev, "Interface in FIFO mode\n");
        need = RCTRL_PRSDEP_INIT | RCTRL_PRSFM;
    }
    // Every bit in need has to be set. In FIFO mode that includes RCTRL_PRSFM on top of the parse
    // depth.
    if ((gfar_reg_read(priv, GFAR_RCTRL) & need) != need) {
        netdev_warn(priv->ndev, "Receive Queue Filtering disabled\n");
        return -EOPNOTSUPP;
    }
    netdev_info(priv->ndev, "Receive Queue Filtering enabled\n");
    // The arbitrary property: the first four bytes of layer 4.
    gfar_reg_write(priv, GFAR_RBIFX, RBIFX_L4_FIRST_FOUR);
    return 0;
}

// Adds one rule, working on its own copy of flow. On success the rule is linked and in the filer;
// on error the list, the count and the filer are as before. The caller holds rx_queue_access and
// has already checked the queue and the location, as gfar_set_nfc does.
int gfar_add_cls(gfar_ctrl* priv, const ethtool_rx_flow_spec* flow)
{
    auto* temp = static_cast<gfar_nfc_rule*>(kmalloc(sizeof(gfar_nfc_rule), GFP_KERNEL));
    if (!temp)
        return -ENOMEM;
    memcpy(&temp->fs, flow, sizeof(temp->fs));
    gfar_invert_masks(&temp->fs);
    gfar_check_capability(&temp->fs, priv);

    int ret;
    // The hardware is checked, and GFAR_RBIFX set, only when the list goes from empty to its first
    // rule; later rules rely on that check.
    if (list_empty(&priv->rx_list)) {
        ret = gfar_check_filer_hardware(priv);
        if (ret)
            goto clean_mem;
        list_add(&temp->list, &priv->rx_list);
    } else {
        gfar_nfc_rule* comp;
        bool placed = false;
        for (list_head* pos = priv->rx_list.next; pos != &priv->rx_list; pos = pos->next) {
        comp = list_entry(pos, gfar_nfc_rule, list);
            // Keeps the list ascending by location. list_add_tail on an entry's own links inserts
            // in front of that entry, so with rules at 2 and 5 a new 3 lands before 5. Because of
            // the order, a duplicate location is met before any larger one.
            if (comp->fs.location > flow->location) {
                list_add_tail(&temp->list, &comp->list);
                placed = true;
                break;
            }
            if (comp->fs.location == flow->location) {
                netdev_err(priv->ndev, "Rule not added: ID %d not free!\n", flow->location);
                ret = -EBUSY;
                goto clean_mem;
            }
        }
        if (!placed)
            list_add_tail(&temp->list, &priv->rx_list);
    }
    // The rule has to be in the list before the rebuild, which reads nothing else; that is why a
    // failed rebuild must take it out again.
    priv->rx_list_count++;
    ret = gfar_process_filer_changes(priv);
    if (ret) {
        priv->rx_list_count--;
        list_del(&temp->list);
        goto clean_mem;
    }
    return 0;
clean_mem:
    // temp is off the list on every path that leads here, so freeing it leaves no dangling link.
    kfree(temp);
    return ret;
}

int gfar_del_cls(gfar_ctrl* priv, u32 loc)
{
    gfar_nfc_rule* comp;
    for (list_head* pos = priv->rx_list.next; pos != &priv->rx_list; pos = pos->next) {
        comp = list_entry(pos, gfar_nfc_rule, list);
        if (comp->fs.location == loc) {
            // Out of the list before the rebuild, so that its entries drop out of the filer and
            // the later rules move up.
            list_del(&comp->list);
            kfree(comp);
            priv->rx_list_count--;
            gfar_process_filer_changes(priv);
            // Return at once: the loop's pos lies inside the freed rule and must not be followed.
            return 0;
        }
    }
    return -EINVAL;
}

int gfar_get_cls(gfar_ctrl* priv, ethtool_rxnfc* cmd)
{
    gfar_nfc_rule* comp;
    for (list_head* pos = priv->rx_list.next; pos != &priv->rx_list; pos = pos->next) {
        comp = list_entry(pos, gfar_nfc_rule, list);
        // Only the location in cmd->fs is read; on a match the whole spec is overwritten. The
        // masks are flipped back in the caller's copy, while the stored rule keeps its inverted
        // ones.
        if (comp->fs.location == cmd->fs.location) {
            memcpy(&cmd->fs, &comp->fs, sizeof(cmd->fs));
            gfar_invert_masks(&cmd->fs);
            return 0;
        }
    }
    return -EINVAL;
}

int gfar_get_cls_all(gfar_ctrl* priv, ethtool_rxnfc* cmd, u32* rule_locs)
{
    u32 i = 0;
    gfar_nfc_rule* comp;
    for (list_head* pos = priv->rx_list.next; pos != &priv->rx_list; pos = pos->next) {
        comp = list_entry(pos, gfar_nfc_rule, list);
        // rule_cnt comes in as the capacity of rule_locs and goes out as the number filled.
        // Testing before the store means that capacity 2 with three rules returns -EMSGSIZE
        // without a write past the array.
        if (i == cmd->rule_cnt)
            return -EMSGSIZE;
        rule_locs[i++] = comp->fs.location;
    }
    // Tells ethtool the range of locations; gfar_set_nfc refuses a location of MAX_FILER_IDX or
    // above.
    cmd->data = MAX_FILER_IDX;
    cmd->rule_cnt = i;
    return 0;
}

// Keeps the ftp arrays in step with the hardware so that gfar_ethflow_to_filer_table can search
// them. gfar_write_filer_table does not go through here, so the arrays describe the default
// clusters and hash entries, not the ethtool rules.
void gfar_shadow_write(gfar_ctrl* priv, u32 idx, u32 fcr, u32 fpr)
{
    priv->ftp_rqfcr[idx] = fcr;
    priv->ftp_rqfpr[idx] = fpr;
    gfar_write_filer(priv, idx, fcr, fpr);
}

// Puts the hash rules of one flow class into its cluster of the default
// table: 1 on success, 0 for a class or value it cannot take, -ENOMEM.
int gfar_ethflow_to_filer_table(gfar_ctrl* priv, u64 ethflow, u64 flow_class)
{
    u32 cmp_rqfpr;
    switch (flow_class) {
    case TCP_V4_FLOW: cmp_rqfpr = RQFPR_IPV4 | RQFPR_TCP; break;
    case UDP_V4_FLOW: cmp_rqfpr = RQFPR_IPV4 | RQFPR_UDP; break;
    case TCP_V6_FLOW: cmp_rqfpr = RQFPR_IPV6 | RQFPR_TCP; break;
    case UDP_V6_FLOW: cmp_rqfpr = RQFPR_IPV6 | RQFPR_UDP; break;
    default: netdev_err(priv->ndev, "Right now this class is not supported\n"); return 0;
    }

    // Scratch copies filled from the top down: the first entry scanned goes to index
    // MAX_FILER_IDX, the next one below it. Read upwards from j + 1, they give the kept entries
    // last one first.
    auto* local_rqfpr = static_cast<u32*>(kmalloc_array(MAX_FILER_IDX + 1, sizeof(u32), GFP_KERNEL));
    auto* local_rqfcr = static_cast<u32*>(kmalloc_array(MAX_FILER_IDX + 1, sizeof(u32), GFP_KERNEL));
    int ret = 1;
    u32 i, l, j = MAX_FILER_IDX;
    // A memory shortage is told apart from a value the table cannot take.
    if (!local_rqfpr || !local_rqfcr) {
        ret = -ENOMEM;
        goto err;
    }

    // Find the class's parse rule, keeping what lies before it.
    for (i = 0; i < MAX_FILER_IDX + 1; i++) {
        local_rqfpr[j] = priv->ftp_rqfpr[i];
        local_rqfcr[j] = priv->ftp_rqfcr[i];
        j--;
        // Needs the exact control word as well as the property, because the mask entry just before
        // it in the cluster carries the same property.
        if (priv->ftp_rqfcr[i] == (RQFCR_PID_PARSE | RQFCR_CLE | RQFCR_AND) && priv->ftp_rqfpr[i] == cmp_rqfpr)
            break;
    }
    // Nothing has been written up to here, so the table is unchanged.
    if (i == MAX_FILER_IDX + 1) {
        netdev_err(priv->ndev, "No parse rule found, can't create hash rules\n");
        ret = 0;
        goto err;
    }

    // The cluster's closing entry becomes the hash-table entry; earlier
    // hash rules of the cluster are dropped, everything else is kept.
    for (l = i + 1; l < MAX_FILER_IDX; l++) {
        u32 fcr = priv->ftp_rqfcr[l];
        // RQFCR_CLE without RQFCR_AND marks the entry that closes the cluster.
        if ((fcr & RQFCR_CLE) && !(fcr & RQFCR_AND)) {
            gfar_shadow_write(priv, l, RQFCR_CLE | RQFCR_CMP_EXACT | RQFCR_HASHTBL_0 | RQFCR_PID_MASK,
                              FPR_FILER_MASK);
            break;
        }
        // RQFCR_AND without RQFCR_CLE, behind the parse entry, is the form in which this function
        // writes hash entries. Skipping them lets a new request replace the earlier fields instead
        // of adding to them.
        if (!(fcr & RQFCR_CLE) && (fcr & RQFCR_AND))
            continue;
        local_rqfpr[j] = priv->ftp_rqfpr[l];
        local_rqfcr[j] = priv->ftp_rqfcr[l];
        j--;
    }
    // Entries are now laid downwards from just below the closing entry. In a fresh table the
    // cluster for TCP over IPv4 has its parse entry at MAX_FILER_IDX - 23 and its closing entry at
    // - 21. Hashing on both addresses puts the source at - 22 and the destination at - 23; the
    // kept entries follow from - 24 down.
    priv->cur_filer_idx = l - 1;

    {
        const struct {
            u32 flag;
            u32 pid;
        } fields[] = {
            {RXH_L2DA, RQFCR_PID_DAH}, {RXH_L2DA, RQFCR_PID_DAL},     {RXH_VLAN, RQFCR_PID_VID},
            {RXH_IP_SRC, RQFCR_PID_SIA}, {RXH_IP_DST, RQFCR_PID_DIA}, {RXH_L3_PROTO, RQFCR_PID_L4P},
            {RXH_L4_B_0_1, RQFCR_PID_SPT}, {RXH_L4_B_2_3, RQFCR_PID_DPT},
        };
        for (const auto& f : fields) {
            if (!(ethflow & f.flag))
                continue;
            // The pass-on comparison with RQFCR_AND makes each entry add its property to the hash
            // and go on to the next, up to the closing hash-table entry.
            gfar_shadow_write(priv, priv->cur_filer_idx,
                              f.pid | RQFCR_CMP_NOMATCH | RQFCR_HASH | RQFCR_AND | RQFCR_HASHTBL_0, FPR_FILER_MASK);
            priv->cur_filer_idx--;
        }
    }

    // The kept entries go back below the hash rules in their order; the
    // entry scanned first (index 0) is not among them.
    for (u32 k = j + 1; k < MAX_FILER_IDX; k++) {
        gfar_shadow_write(priv, priv->cur_filer_idx, local_rqfcr[k], local_rqfpr[k]);
        // The index is unsigned, so stop before it wraps below 0. When hash entries have been
        // added, the kept entries that no longer fit are those from the lowest indexes.
        if (!priv->cur_filer_idx)
            break;
        priv->cur_filer_idx--;
    }
err:
    // kfree takes a null pointer, so this also covers the case where only one of the two
    // allocations succeeded.
    kfree(local_rqfcr);
    kfree(local_rqfpr);
    return ret;
}

int gfar_set_hash_opts(gfar_ctrl* priv, const ethtool_rxnfc* cmd)
{
    // data holds the RXH bits and flow_type the class. The helper's 0 turns into -EINVAL, its 1
    // into success, and a negative errno passes through.
    int ret = gfar_ethflow_to_filer_table(priv, cmd->data, cmd->flow_type);
    if (ret < 0)
        return ret;
    return ret ? 0 : -EINVAL;
}

// Length of one coalescing tick in nanoseconds. Any speed other than 1000 or 100, an unknown one
// included, gets the 10 Mbit/s value, so the result is never 0 and can be divided by.
u32 gfar_tick_ns(int speed)
{
    switch (speed) {
    case SPEED_1000: return 512;
    case SPEED_100: return 2560;
    default: return 25600;
    }
}

constexpr u32 GFAR_TICKS_MAX = 0xffff;  // the coalescing register's time field

}  // namespace

void gfar_init_classification(gfar_ctrl* priv)
{
    // Must run before any rule call: an empty list is one whose head points to itself, and the
    // loops here end only on returning to the head.
    INIT_LIST_HEAD(&priv->rx_list);
    priv->rx_list_count = 0;
    mutex_init(&priv->rx_queue_access);
}

// Frees the rules but writes no register and takes no lock, so nothing else may be using the list
// at that time.
void gfar_free_classification(gfar_ctrl* priv)
{
    while (!list_empty(&priv->rx_list)) {
        gfar_nfc_rule* r = list_first_entry(&priv->rx_list, gfar_nfc_rule, list);
        list_del(&r->list);
        kfree(r);
    }
    priv->rx_list_count = 0;
}

// GFAR_RQFAR selects the slot that the next two writes fill, so two calls must not interleave.
// gfar_set_nfc holds rx_queue_access around the changes it makes.
void gfar_write_filer(gfar_ctrl* priv, u32 far, u32 fcr, u32 fpr)
{
    // Index, control, property: the order the filer takes an entry in.
    gfar_reg_write(priv, GFAR_RQFAR, far);
    gfar_reg_write(priv, GFAR_RQFCR, fcr);
    gfar_reg_write(priv, GFAR_RQFPR, fpr);
}

namespace {

// Four entries of one class's cluster below rqfar; the new lowest index.
u32 cluster_entry_per_class(gfar_ctrl* priv, u32 rqfar, u32 klass)
{
    // Written from the highest index down. In ascending order the cluster reads: mask, parse
    // comparison that opens it, no-match entry, closing entry. gfar_ethflow_to_filer_table looks
    // for exactly this parse entry and turns the closing entry into the hash-table entry.
    gfar_shadow_write(priv, --rqfar, RQFCR_CLE | RQFCR_PID_MASK | RQFCR_CMP_EXACT, FPR_FILER_MASK);
    gfar_shadow_write(priv, --rqfar, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
    gfar_shadow_write(priv, --rqfar, RQFCR_CMP_EXACT | RQFCR_PID_PARSE | RQFCR_CLE | RQFCR_AND, klass);
    gfar_shadow_write(priv, --rqfar, RQFCR_CMP_EXACT | RQFCR_PID_MASK | RQFCR_AND, klass);
    return rqfar;
}

}  // namespace

void gfar_init_filer_table(gfar_ctrl* priv)
{
    u32 rqfar = MAX_FILER_IDX;
    gfar_shadow_write(priv, rqfar, RQFCR_CMP_MATCH, FPR_FILER_MASK);
    // The order matters. Clusters are laid downwards, so the last class here gets the lowest
    // indexes and is tried first. Plain IPv4 and IPv6 therefore come after their TCP and UDP
    // classes, which they would otherwise catch.
    const u32 classes[] = {RQFPR_IPV6, RQFPR_IPV6 | RQFPR_UDP, RQFPR_IPV6 | RQFPR_TCP,
                           RQFPR_IPV4, RQFPR_IPV4 | RQFPR_UDP, RQFPR_IPV4 | RQFPR_TCP};
    for (u32 c : classes)
        rqfar = cluster_entry_per_class(priv, rqfar, c);
    // Six clusters of four entries leave this at MAX_FILER_IDX - 24; everything below is filled
    // with pass-through entries.
    priv->cur_filer_idx = rqfar;
    for (u32 i = 0; i < rqfar; i++)
        gfar_shadow_write(priv, i, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
}

int gfar_get_nfc(net_device* dev, ethtool_rxnfc* cmd, u32* rule_locs)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    switch (cmd->cmd) {
    case ETHTOOL_GRXRINGS: cmd->data = priv->num_rx_queues; return 0;
    case ETHTOOL_GRXCLSRLCNT: cmd->rule_cnt = priv->rx_list_count; return 0;
    case ETHTOOL_GRXCLSRULE: return gfar_get_cls(priv, cmd);
    case ETHTOOL_GRXCLSRLALL: return gfar_get_cls_all(priv, cmd, rule_locs);
    default: return -EINVAL;
    }
}

int gfar_set_nfc(net_device* dev, ethtool_rxnfc* cmd)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    if (test_bit(GFAR_RESETTING, &priv->state))
        return -EBUSY;
    // Covers the rule list, the ftp arrays and the filer registers for the whole request; the
    // helpers called below take no lock of their own.
    mutex_lock(&priv->rx_queue_access);
    int ret;
    switch (cmd->cmd) {
    case ETHTOOL_SRXFH: ret = gfar_set_hash_opts(priv, cmd); break;
    case ETHTOOL_SRXCLSRLINS:
        // RX_CLS_FLOW_DISC is a marker, not a queue number, so it is let through before the range
        // test. Otherwise, with 4 receive queues, cookies 0 to 3 pass. The cookie is later shifted
        // into a control word unmasked, so this is where its range is kept.
        if ((cmd->fs.ring_cookie != RX_CLS_FLOW_DISC && cmd->fs.ring_cookie >= priv->num_rx_queues) ||
            cmd->fs.location >= MAX_FILER_IDX) {
            ret = -EINVAL;
            break;
        }
        ret = gfar_add_cls(priv, &cmd->fs);
        break;
    case ETHTOOL_SRXCLSRLDEL: ret = gfar_del_cls(priv, cmd->fs.location); break;
    default: ret = -EINVAL;
    }
    mutex_unlock(&priv->rx_queue_access);
    return ret;
}

namespace {

// The order is fixed by gfar_fill_stats: first the names of the software counters in extra_stats,
// then those of the RMON registers by ascending address. Moving a name alone would label another
// counter's value. Controllers without RMON use only the first part.
const char stat_gstrings[GFAR_STATS_LEN][ETH_GSTRING_LEN] = {
    "rx-allocation-errors",
    "rx-large-frame-errors",
    "rx-short-frame-errors",
    "rx-non-octet-errors",
    "rx-crc-errors",
    "rx-overrun-errors",
    "rx-busy-errors",
    "rx-babbling-errors",
    "rx-truncated-frames",
    "ethernet-bus-error",
    "tx-babbling-errors",
    "tx-underrun-errors",
    "tx-timeout-errors",
    "tx-rx-64-frames",
    "tx-rx-65-127-frames",
    "tx-rx-128-255-frames",
    "tx-rx-256-511-frames",
    "tx-rx-512-1023-frames",
    "tx-rx-1024-1518-frames",
    "tx-rx-1519-1522-good-vlan",
    "rx-bytes",
    "rx-packets",
    "rx-fcs-errors",
    "receive-multicast-packet",
    "receive-broadcast-packet",
    "rx-control-frame-packets",
    "rx-pause-frame-packets",
    "rx-unknown-op-code",
    "rx-alignment-error",
    "rx-frame-length-error",
    "rx-code-error",
    "rx-carrier-sense-error",
    "rx-undersize-packets",
    "rx-oversize-packets",
    "rx-fragmented-frames",
    "rx-jabber-frames",
    "rx-dropped-frames",
    "tx-byte-counter",
    "tx-packets",
    "tx-multicast-packets",
    "tx-broadcast-packets",
    "tx-pause-control-frames",
    "tx-deferral-packets",
    "tx-excessive-deferral-packets",
    "tx-single-collision-packets",
    "tx-multiple-collision-packets",
    "tx-late-collision-packets",
    "tx-excessive-collision-packets",
    "tx-total-collision",
    "reserved",
    "tx-dropped-frames",
    "tx-jabber-frames",
    "tx-fcs-errors",
    "tx-control-frames",
    "tx-oversize-frames",
    "tx-undersize-frames",
    "tx-fragmented-frames",
};

// Sizes both the count and the copied names. gfar_fill_stats tests the same flag for itself and
// must stay in agreement, or values and names would no longer pair up.
unsigned gfar_stats_count(const gfar_ctrl* priv)
{
    return (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) ? GFAR_STATS_LEN : GFAR_EXTRA_STATS_LEN;
}

}  // namespace

int gfar_sset_count(net_device* dev, int sset)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    if (sset != ETH_SS_STATS)
        return -EOPNOTSUPP;
    return int(gfar_stats_count(priv));
}

void gfar_gstrings(net_device* dev, u32 stringset, u8* buf)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    if (stringset != ETH_SS_STATS)
        return;
    memcpy(buf, stat_gstrings, gfar_stats_count(priv) * ETH_GSTRING_LEN);
}

void gfar_fill_stats(net_device* dev, ethtool_stats*, u64* buf)
{
    auto* priv = static_cast<gfar_ctrl*>(netdev_priv(dev));
    for (unsigned i = 0; i < GFAR_EXTRA_STATS_LEN; i++)
        buf[i] = u64(atomic64_read(&priv->extra_stats[i]));
    if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON))
        return;
    // The RMON counters are consecutive 32-bit registers, hence the step of 4; each is widened to
    // 64 bits and placed right behind the software counters.
    for (unsigned i = 0; i < GFAR_RMON_LEN; i++)
        buf[GFAR_EXTRA_STATS_LEN + i] = gfar_reg_read(priv, GFAR_RMON_BASE + 4 * i);
}

// Rounded up; a time past the 16-bit field is held at its largest value
// instead of wrapping into a short one.
u32 gfar_usecs2ticks(int speed, unsigned int usecs)
{
    // At 1000 Mbit/s, 10 microseconds are 10000 ns, or 19.5 ticks of 512 ns, rounded up to 20. The
    // 64-bit product keeps large inputs from overflowing.
    u64 ticks = (u64(usecs) * 1000 + gfar_tick_ns(speed) - 1) / gfar_tick_ns(speed);
    return ticks > GFAR_TICKS_MAX ? GFAR_TICKS_MAX : u32(ticks);
}

// Rounds down, which undoes the rounding up in gfar_usecs2ticks: 20 ticks at 1000 Mbit/s are 10240
// ns and read back as 10 microseconds.
unsigned int gfar_ticks2usecs(int speed, u32 ticks) { return unsigned(u64(ticks) * gfar_tick_ns(speed) / 1000); }

// ---- The ethtool operations ----

namespace {

constexpr u32 GFAR_REGS_LEN = 4096;  // group 0's register block
constexpr unsigned GFAR_RING_MAX = 256;
constexpr u32 GFAR_COAL_FRAMES_MAX = 0xff;
constexpr u32 GFAR_COAL_USECS_MAX = 0xffff;
// Coalescing register: enable, frame threshold (bits 21-28), time in ticks.
constexpr u32 IC_ICEN = 0x80000000u;
constexpr unsigned IC_ICFT_SHIFT = 21;
constexpr u32 IC_ICFT_MASK = 0x1fe00000u, IC_ICTT_MASK = 0x0000ffffu;

gfar_ctrl* gfar_of(net_device* dev) { return static_cast<gfar_ctrl*>(netdev_priv(dev)); }
phy_device* phy_of(net_device* dev) { return static_cast<phy_device*>(dev->phydev); }

void gfar_gdrvinfo(net_device*, ethtool_drvinfo* info) { strscpy(info->driver, "gfar-enet", sizeof(info->driver)); }

int gfar_reglen(net_device*) { return int(GFAR_REGS_LEN); }

void gfar_get_regs(net_device* dev, ethtool_regs*, void* buf)
{
    gfar_ctrl* priv = gfar_of(dev);
    auto* out = static_cast<u32*>(buf);
    // Copies 1024 words, the length gfar_reglen reports; the two must change together.
    for (u32 i = 0; i < GFAR_REGS_LEN / 4; i++)
        out[i] = gfar_read(priv->gfargrp[0].regs, 4 * i);
}

u32 gfar_get_msglevel(net_device* dev) { return gfar_of(dev)->msg_enable; }
void gfar_set_msglevel(net_device* dev, u32 data) { gfar_of(dev)->msg_enable = data; }

// Coalescing needs the controller's support and, for its ticks, the PHY's
// speed: 0 with the PHY, or the error.
int coalescing_phy(net_device* dev, phy_device** phydev)
{
    // Tested before the PHY, so a controller without coalescing reports -EOPNOTSUPP even when no
    // PHY is attached.
    if (!(gfar_of(dev)->device_flags & FSL_GIANFAR_DEV_HAS_COALESCE))
        return -EOPNOTSUPP;
    *phydev = phy_of(dev);
    return *phydev ? 0 : -ENODEV;
}

int gfar_gcoalesce(net_device* dev, ethtool_coalesce* cvals, kernel_ethtool_coalesce*, netlink_ext_ack*)
{
    gfar_ctrl* priv = gfar_of(dev);
    phy_device* phydev;
    if (int err = coalescing_phy(dev, &phydev))
        return err;
    // Queue 0 speaks for all, since gfar_scoalesce gives every queue of a direction the same
    // value. What is stored is ticks, so the time reported follows the current speed: 42 ticks
    // read as 21 microseconds at 1000 Mbit/s and as 107 at 100.
    u32 rxic = priv->rx_queue[0]->rxic, txic = priv->tx_queue[0]->txic;
    cvals->rx_coalesce_usecs = gfar_ticks2usecs(phydev->speed, rxic & IC_ICTT_MASK);
    cvals->rx_max_coalesced_frames = (rxic & IC_ICFT_MASK) >> IC_ICFT_SHIFT;
    cvals->tx_coalesce_usecs = gfar_ticks2usecs(phydev->speed, txic & IC_ICTT_MASK);
    cvals->tx_max_coalesced_frames = (txic & IC_ICFT_MASK) >> IC_ICFT_SHIFT;
    return 0;
}

// A direction's limits: a time past the 16-bit field or a frame count past
// the 8-bit one is refused.
bool coalesce_in_range(net_device* dev, unsigned usecs, unsigned frames)
{
    // The limit applies to microseconds, not ticks. At 1000 Mbit/s 40000 microseconds pass here,
    // but gfar_usecs2ticks then holds them at 65535 ticks, about 33553 microseconds.
    if (usecs > GFAR_COAL_USECS_MAX) {
        netdev_info(dev, "Coalescing is limited to %d microseconds\n", int(GFAR_COAL_USECS_MAX));
        return false;
    }
    if (frames > GFAR_COAL_FRAMES_MAX) {
        netdev_info(dev, "Coalescing is limited to %d frames\n", int(GFAR_COAL_FRAMES_MAX));
        return false;
    }
    return true;
}

// Nothing is masked, so frames must not exceed 0xff nor ticks 0xffff, or they would spill into
// neighbouring bits; coalesce_in_range and the cap in gfar_usecs2ticks see to that. 16 frames and
// 42 ticks give 0x8200002a.
u32 mk_ic(u32 frames, u32 ticks) { return IC_ICEN | frames << IC_ICFT_SHIFT | ticks; }

int gfar_scoalesce(net_device* dev, ethtool_coalesce* cvals, kernel_ethtool_coalesce*, netlink_ext_ack*)
{
    gfar_ctrl* priv = gfar_of(dev);
    phy_device* phydev;
    if (int err = coalescing_phy(dev, &phydev))
        return err;
    // Both directions are checked before anything is changed, so a refused request leaves all
    // queues as they were.
    if (!coalesce_in_range(dev, cvals->rx_coalesce_usecs, cvals->rx_max_coalesced_frames) ||
        !coalesce_in_range(dev, cvals->tx_coalesce_usecs, cvals->tx_max_coalesced_frames))
        return -EINVAL;
    // Coalescing is on in a direction only with both a time and a count.
    // The ticks are those of the link as it is now, before the restart.
    bool rx_on = cvals->rx_coalesce_usecs && cvals->rx_max_coalesced_frames;
    bool tx_on = cvals->tx_coalesce_usecs && cvals->tx_max_coalesced_frames;
    // The enable bit is in this value even when the direction is off; the on/off choice is kept
    // apart, in rxcoalescing and txcoalescing.
    u32 rxic = mk_ic(cvals->rx_max_coalesced_frames, gfar_usecs2ticks(phydev->speed, cvals->rx_coalesce_usecs));
    u32 txic = mk_ic(cvals->tx_max_coalesced_frames, gfar_usecs2ticks(phydev->speed, cvals->tx_coalesce_usecs));
    gfar_lock_resetting(priv);
    // Read once, so that the restart below matches the stop; the queues are changed only while the
    // interface is stopped.
    bool up = dev->flags & IFF_UP;
    if (up)
        stop_gfar(dev);
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        priv->rx_queue[i]->rxcoalescing = rx_on;
        priv->rx_queue[i]->rxic = rxic;
    }
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        priv->tx_queue[i]->txcoalescing = tx_on;
        priv->tx_queue[i]->txic = txic;
    }
    // The controller takes the new values through a restart, as for the
    // other reconfigurations.
    int err = 0;
    if (up)
        err = startup_gfar(dev);
    else
        gfar_mac_reset(priv);
    gfar_unlock_resetting(priv);
    return err;
}

void gfar_gringparam(net_device* dev, ethtool_ringparam* rvals, kernel_ethtool_ringparam*, netlink_ext_ack*)
{
    gfar_ctrl* priv = gfar_of(dev);
    rvals->rx_max_pending = GFAR_RING_MAX;
    rvals->rx_mini_max_pending = GFAR_RING_MAX;
    rvals->rx_jumbo_max_pending = GFAR_RING_MAX;
    rvals->tx_max_pending = GFAR_RING_MAX;
    // There is one receive ring size, so the mini and jumbo figures repeat it. Queue 0 speaks for
    // all, because gfar_sringparam sets every queue alike.
    rvals->rx_pending = priv->rx_queue[0]->rx_ring_size;
    rvals->rx_mini_pending = priv->rx_queue[0]->rx_ring_size;
    rvals->rx_jumbo_pending = priv->rx_queue[0]->rx_ring_size;
    rvals->tx_pending = priv->tx_queue[0]->tx_ring_size;
}

int gfar_sringparam(net_device* dev, ethtool_ringparam* rvals, kernel_ethtool_ringparam*, netlink_ext_ack*)
{
    gfar_ctrl* priv = gfar_of(dev);
    if (rvals->rx_pending > GFAR_RING_MAX || rvals->tx_pending > GFAR_RING_MAX)
        return -EINVAL;
    // is_power_of_2 is false for 0, so an empty ring is refused as well. Together with the limit
    // above, this leaves 1, 2, 4 and so on up to 256, which the u16 casts below hold without loss.
    if (!is_power_of_2(rvals->rx_pending) || !is_power_of_2(rvals->tx_pending)) {
        netdev_err(dev, "Ring sizes must be a power of 2\n");
        return -EINVAL;
    }
    gfar_lock_resetting(priv);
    bool up = dev->flags & IFF_UP;
    if (up)
        stop_gfar(dev);
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        priv->rx_queue[i]->rx_ring_size = u16(rvals->rx_pending);
    for (unsigned i = 0; i < priv->num_tx_queues; i++)
        priv->tx_queue[i]->tx_ring_size = u16(rvals->tx_pending);
    // With the interface down the new sizes are only stored.
    int err = up ? startup_gfar(dev) : 0;
    gfar_unlock_resetting(priv);
    return err;
}

void gfar_gpauseparam(net_device* dev, ethtool_pauseparam* epause)
{
    gfar_ctrl* priv = gfar_of(dev);
    epause->autoneg = !!(priv->options & GFAR_OPT_PAUSE_AUTONEG);
    epause->rx_pause = !!(priv->options & GFAR_OPT_RX_PAUSE);
    epause->tx_pause = !!(priv->options & GFAR_OPT_TX_PAUSE);
}

int gfar_spauseparam(net_device* dev, ethtool_pauseparam* epause)
{
    gfar_ctrl* priv = gfar_of(dev);
    phy_device* phydev = phy_of(dev);
    if (!phydev)
        return -ENODEV;
    // Checked before options is touched, so a refused request keeps the old settings.
    if (!phy_validate_pause(phydev, epause->rx_pause, epause->tx_pause))
        return -EINVAL;
    priv->options &= u8(~(GFAR_OPT_RX_PAUSE | GFAR_OPT_TX_PAUSE | GFAR_OPT_PAUSE_AUTONEG));
    if (epause->rx_pause)
        priv->options |= GFAR_OPT_RX_PAUSE;
    if (epause->tx_pause)
        priv->options |= GFAR_OPT_TX_PAUSE;
    if (epause->autoneg)
        priv->options |= GFAR_OPT_PAUSE_AUTONEG;
    phy_set_asym_pause(phydev, epause->rx_pause, epause->tx_pause);
    if (!epause->autoneg) {
        // Without negotiation the MAC takes the pause settings at once.
        u32 v = gfar_read(priv->regs, GFAR_MACCFG1) & ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
        // Set in step with MACCFG1_TX_FLOW, so that the driver's record agrees with what the MAC
        // has been told.
        priv->tx_actual_en = 0;
        if (epause->tx_pause) {
            priv->tx_actual_en = 1;
            v |= MACCFG1_TX_FLOW;
        }
        if (epause->rx_pause)
            v |= MACCFG1_RX_FLOW;
        // Both flow bits were cleared in the value read, so this single write turns off what is no
        // longer wanted and turns on what is. With negotiation on, the register is not touched
        // here.
        gfar_write(priv->regs, GFAR_MACCFG1, v);
    }
    return 0;
}

// The hardware clock index of the controllers' timestamp clock: held in the
// driver data of the device made for the first "fsl,etsec-ptp" node; -1
// while there is no such node, device or data.
int gfar_ptp_clock_index()
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,etsec-ptp");
    if (!np)
        return -1;
    platform_device* timer = of_find_device_by_node(np);
    // The node reference is needed only for the lookup. The device reference is held until
    // phc_index has been read, because the clock data hangs off that device.
    of_node_put(np);
    if (!timer)
        return -1;
    auto* clock = static_cast<const etsec_ptp_clock*>(platform_get_drvdata(timer));
    int index = clock ? clock->phc_index : -1;
    put_device(&timer->dev);
    return index;
}

int gfar_get_ts_info(net_device* dev, ethtool_ts_info* info)
{
    gfar_ctrl* priv = gfar_of(dev);
    // Without the timer only software timestamps are offered; tx_types and rx_filters are then
    // left as the caller passed them.
    if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER)) {
        info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        info->phc_index = -1;
        return 0;
    }
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                            SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE |
                            SOF_TIMESTAMPING_RAW_HARDWARE;
    info->phc_index = gfar_ptp_clock_index();
    // A bit's position is the number of the hwtstamp mode it offers, so bits 0 and 1 offer modes 0
    // and 1.
    info->tx_types = 1u << 0 | 1u << 1;    // off, on
    info->rx_filters = 1u << 0 | 1u << 1;  // none, all
    return 0;
}

}  // namespace

// supported_coalesce_params names exactly the four values that gfar_scoalesce reads. A new
// coalescing parameter has to be added in both places.
const ethtool_ops gfar_ethtool_ops = {
    .supported_coalesce_params = ETHTOOL_COALESCE_RX_USECS | ETHTOOL_COALESCE_RX_MAX_FRAMES |
                                 ETHTOOL_COALESCE_TX_USECS | ETHTOOL_COALESCE_TX_MAX_FRAMES,
    .get_drvinfo = gfar_gdrvinfo,
    .get_regs_len = gfar_reglen,
    .get_regs = gfar_get_regs,
    .get_msglevel = gfar_get_msglevel,
    .set_msglevel = gfar_set_msglevel,
    .get_link = ethtool_op_get_link,
    .get_coalesce = gfar_gcoalesce,
    .set_coalesce = gfar_scoalesce,
    .get_ringparam = gfar_gringparam,
    .set_ringparam = gfar_sringparam,
    .get_pauseparam = gfar_gpauseparam,
    .set_pauseparam = gfar_spauseparam,
    .get_strings = gfar_gstrings,
    .get_ethtool_stats = gfar_fill_stats,
    .get_sset_count = gfar_sset_count,
    .get_rxnfc = gfar_get_nfc,
    .set_rxnfc = gfar_set_nfc,
    .get_ts_info = gfar_get_ts_info,
    .get_link_ksettings = phy_ethtool_get_link_ksettings,
    .set_link_ksettings = phy_ethtool_set_link_ksettings,
};

}  // namespace orvek
