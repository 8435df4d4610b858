// QCA8K switch driver: the MDIO driver "qca8k", probe and removal, set-up,
// and the port link operations.
#include "qca8k.h"

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_mdio.h>
#include <orvek/of_net.h>
#include <orvek/phy.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Binds an MDIO device to a DSA switch and programs its registers. The probe builds one zeroed
// qca8k_ctx, resets and identifies the chip, then registers a dsa_switch whose operations table
// leads the DSA core back to the hooks here. Set-up runs first: it stores the device tree options
// in ports_config, prepares the two PCS objects and isolates the user ports from each other. The
// phylink hooks later use those options to program pads, SGMII control and port status.
// port_enabled_map, kept by the enable and disable hooks, tells the MTU change which CPU port MACs
// to pause.
bool port_is_type(dsa_switch* ds, int p, dsa_port_type t)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(p));
    return dp && dp->type == t;
}
bool is_cpu(dsa_switch* ds, int p) { return port_is_type(ds, p, DSA_PORT_TYPE_CPU); }
bool is_user(dsa_switch* ds, int p) { return port_is_type(ds, p, DSA_PORT_TYPE_USER); }
// A port without a dsa_port counts as unused, so callers may pass an index that has no port behind
// it.
bool is_unused(dsa_switch* ds, int p)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(p));
    return !dp || dp->type == DSA_PORT_TYPE_UNUSED;
}

// Port 0 wins when both candidates are CPU ports. A negative result means neither is one, and
// qca8k_setup then fails before touching a register.
int qca8k_find_cpu_port(dsa_switch* ds)
{
    if (is_cpu(ds, QCA8K_CPU_PORT0))
        return QCA8K_CPU_PORT0;
    if (is_cpu(ds, QCA8K_CPU_PORT6))
        return QCA8K_CPU_PORT6;
    return -EINVAL;
}

// Builds a bitmap with one bit per port index. With CPU ports 0 and 6 the result is 0x01 | 0x40 =
// 0x41.
u32 port_mask_of(dsa_switch* ds, dsa_port_type t)
{
    u32 m = 0;
    for (int p = 0; p < QCA8K_NUM_PORTS; p++)
        if (port_is_type(ds, p, t))
            m |= 1u << p;
    return m;
}

// CPU-port options from the device tree (delays, SGMII clock edges, PLL).
int qca8k_parse_port_config(qca8k_ctx* priv)
{
    // Only ports 0 and 6 carry these options, stored in slots 0 and 1. A port with no node, a
    // disabled node or a mode other than SGMII or RGMII is skipped and keeps the zeros of the
    // freshly allocated context, which later means no delay.
    for (int port = 0; port < QCA8K_NUM_PORTS; port++) {
        if (port != QCA8K_CPU_PORT0 && port != QCA8K_CPU_PORT6)
            continue;
        int slot = port == QCA8K_CPU_PORT0 ? 0 : 1;
        dsa_port* dp = dsa_to_port(priv->ds, unsigned(port));
        device_node* dn = dp ? dp->dn : nullptr;
        if (!dn || !of_device_is_available(dn))
            continue;
        int mode;
        if (of_get_phy_mode(dn, &mode))
            continue;
        if (mode != PHY_INTERFACE_MODE_SGMII && !phy_interface_mode_is_rgmii(phy_interface_t(mode)))
            continue;
        u32 delay;
        // A non-zero return means the property could not be read, so the mode supplies the
        // default: 1 for RGMII_ID and RGMII_TXID, otherwise 0. A value that is present is cut down
        // from picoseconds to whole nanoseconds, so 2500 gives 2, while 4000 gives 4 and is then
        // limited to 3. The limit matters because the register field has two bits.
        if (of_property_read_u32(dn, "tx-internal-delay-ps", &delay))
            delay = mode == PHY_INTERFACE_MODE_RGMII_ID || mode == PHY_INTERFACE_MODE_RGMII_TXID ? 1 : 0;
        else
            delay /= 1000;
        if (delay > 3) {
            dev_err(priv->dev, "rgmii tx delay is limited to a max value of 3ns, setting to the max value");
            delay = 3;
        }
        priv->ports_config.rgmii_tx_delay[slot] = u8(delay);
        // Same scheme as for transmit, but the default is 2 and it applies to RGMII_ID and
        // RGMII_RXID.
        if (of_property_read_u32(dn, "rx-internal-delay-ps", &delay))
            delay = mode == PHY_INTERFACE_MODE_RGMII_ID || mode == PHY_INTERFACE_MODE_RGMII_RXID ? 2 : 0;
        else
            delay /= 1000;
        if (delay > 3) {
            dev_err(priv->dev, "rgmii rx delay is limited to a max value of 3ns, setting to the max value");
            delay = 3;
        }
        priv->ports_config.rgmii_rx_delay[slot] = u8(delay);
        if (mode != PHY_INTERFACE_MODE_SGMII)
            continue;
        // The SGMII flags exist once per switch, not per slot, so a property on either port's node
        // takes effect for both.
        if (of_property_read_bool(dn, "qca,sgmii-txclk-falling-edge"))
            priv->ports_config.sgmii_tx_clk_falling_edge = true;
        if (of_property_read_bool(dn, "qca,sgmii-rxclk-falling-edge"))
            priv->ports_config.sgmii_rx_clk_falling_edge = true;
        if (of_property_read_bool(dn, "qca,sgmii-enable-pll")) {
            priv->ports_config.sgmii_enable_pll = true;
            // On the QCA8327 the request is logged and dropped, so qca8k_pcs_config never sees the
            // flag set there.
            if (priv->switch_id == QCA8K_ID_QCA8327) {
                dev_err(priv->dev, "SGMII PLL should NOT be enabled for qca8327. Aborting enabling");
                priv->ports_config.sgmii_enable_pll = false;
            } else if (priv->switch_revision >= 2) {
                // Kept, with the warning, on the other chips.
                dev_warn(priv->dev, "SGMII PLL should NOT be enabled for qca8337 with revision 2 or more.");
            }
        }
    }
    return 0;
}

int qca8k_mdio_register(qca8k_ctx* priv)
{
    dsa_switch* ds = priv->ds;
    mii_bus* bus = devm_mdiobus_alloc_size(ds->dev, 0);
    if (!bus)
        return -ENOMEM;
    bus->priv = priv;
    // The id joins the tree index and the switch index, so switches at different places get
    // different bus names. Switch 1 in tree 0 becomes "qca8k-0.1".
    snprintf(bus->id, MII_BUS_ID_SIZE, "qca8k-%d.%d", ds->dst ? int(ds->dst->index) : 0, int(ds->index));
    bus->parent = ds->dev;
    // A set bit in phy_mask makes the bus scan skip that address, hence the inversion: only
    // addresses in phys_mii_mask are probed.
    bus->phy_mask = ~ds->phys_mii_mask;
    ds->slave_mii_bus = bus;
    device_node* mdio = of_get_child_by_name(priv->dev->of_node, "mdio");
    // With an available "mdio" child node the PHYs are described by the device tree and the
    // internal accessors are used. Otherwise the bus is registered without a node, through the
    // legacy accessors.
    if (mdio && of_device_is_available(mdio)) {
        bus->name = "qca8k slave mii";
        bus->read = qca8k_internal_mdio_read;
        bus->write = qca8k_internal_mdio_write;
        return devm_of_mdiobus_register(priv->dev, bus, mdio);
    }
    bus->name = "qca8k-legacy slave mii";
    bus->read = qca8k_legacy_mdio_read;
    bus->write = qca8k_legacy_mdio_write;
    return __devm_mdiobus_register(priv->dev, bus, nullptr);
}

// Sorts the user ports into those with external PHYs and those with internal ones, and demands
// that they all agree. The internal case registers a bus, the external case only switches off the
// MDIO master.
int qca8k_setup_mdio_bus(qca8k_ctx* priv)
{
    device_node* np = priv->dev->of_node;
    device_node* ports = of_get_child_by_name(np, "ports");
    if (!ports)
        ports = of_get_child_by_name(np, "ethernet-ports");
    if (!ports)
        return -EINVAL;
    bool internal = false, external = false;
    device_node* port;
    for_each_available_child_of_node(ports, port) {
        u32 reg;
        int err = of_property_read_u32(port, "reg", &reg);
        if (err)
            return err;
        if (!is_user(priv->ds, int(reg)))
            continue;
        // The result of the mode lookup is not checked. NA stands for a mode that is not given,
        // and such a port is sorted by its phy-handle alone.
        int mode = PHY_INTERFACE_MODE_NA;
        of_get_phy_mode(port, &mode);
        if (of_find_property(port, "phy-handle", nullptr) && mode != PHY_INTERFACE_MODE_INTERNAL)
            external = true;
        else
            internal = true;
    }
    if (!external && !internal) {
        dev_err(priv->dev, "no PHYs are defined.\n");
        return -EINVAL;
    }
    // The case with neither flag set has returned above, so equality here means both are set,
    // which is a mixed configuration.
    if (external == internal) {
        dev_err(priv->dev, "either internal or external mdio bus configuration is supported.\n");
        return -EINVAL;
    }
    if (external)
        return qca8k_reg_clear(priv, QCA8K_MDIO_MASTER_CTRL, QCA8K_MDIO_MASTER_EN);
    return qca8k_mdio_register(priv);
}

int qca8k_setup_of_pws_reg(qca8k_ctx* priv)
{
    device_node* node = priv->dev->of_node;
    u32 val = 0;
    int ret;
    if (priv->switch_id == QCA8K_ID_QCA8327) {
        // The mask is written on either outcome, so bit 30 is cleared as well as set according to
        // the package of the matched chip.
        ret = qca8k_rmw(priv, QCA8K_REG_PWS, 1u << 30, priv->info->reduced_package ? 1u << 30 : 0);
        if (ret)
            return ret;
    }
    bool ignore = of_property_read_bool(node, "qca,ignore-power-on-sel");
    bool open_drain = of_property_read_bool(node, "qca,led-open-drain");
    if (ignore)
        val |= 1u << 31;
    if (open_drain) {
        // Open drain is accepted only together with the ignore property. Rejecting it here fails
        // the whole set-up before bits 31 and 24 are written.
        if (!ignore) {
            dev_err(priv->dev, "qca,led-open-drain require qca,ignore-power-on-sel to be set.");
            return -EINVAL;
        }
        val |= 1u << 24;
    }
    // The mask covers bits 31 and 24, so an absent property clears its bit instead of leaving the
    // old state. With only the ignore property the value is 0x80000000, with both it is
    // 0x81000000.
    return qca8k_rmw(priv, QCA8K_REG_PWS, 0x81000000, val);
}

// Packs both delays of a slot into bits 20 to 25 of a pad register: a value field and an enable
// bit for each direction. Transmit 1 gives 0x2400000 and receive 2 gives 0x1200000, together
// 0x3600000. A delay of 0 leaves its enable bit out, and the mask then clears whatever was set
// before. A failed write is only logged, since callers get no result.
void qca8k_mac_config_setup_internal_delay(qca8k_ctx* priv, int slot, u32 reg)
{
    u32 val = 0;
    u8 tx = priv->ports_config.rgmii_tx_delay[slot], rx = priv->ports_config.rgmii_rx_delay[slot];
    if (tx)
        val |= 1u << 25 | (u32(tx) << 22 & 0xc00000);
    if (rx)
        val |= 1u << 24 | (u32(rx) << 20 & 0x300000);
    if (qca8k_rmw(priv, reg, 0x3f00000, val))
        dev_err(priv->dev, "Failed to set internal delay for CPU port%d", slot == 0 ? 0 : 6);
}

// ---- PCS ---------------------------------------------------------------------------------------

qca8k_port_pcs* pcs_to_qca8k_pcs(phylink_pcs* pcs) { return container_of(pcs, qca8k_port_pcs, pcs); }

void qca8k_pcs_get_state(phylink_pcs* pcs, phylink_link_state* state)
{
    qca8k_port_pcs* qp = pcs_to_qca8k_pcs(pcs);
    u32 reg;
    // A failed read is reported as link down, and the other fields of the state are left as they
    // came in.
    if (qca8k_read(qp->priv, QCA8K_REG_PORT_STATUS(qp->port), &reg) < 0) {
        state->link = false;
        return;
    }
    // The speed, duplex and pause bits sit where qca8k_phylink_mac_link_up writes them. For
    // example 0x142 has bit 8 set for link, bit 6 for full duplex and 2 in the low bits, which
    // gives 1000 Mbit/s.
    state->link = !!(reg & (1u << 8));
    state->an_complete = state->link;
    state->duplex = reg & (1u << 6) ? DUPLEX_FULL : DUPLEX_HALF;
    switch (reg & 3) {
    case 0: state->speed = SPEED_10; break;
    case 1: state->speed = SPEED_100; break;
    case 2: state->speed = SPEED_1000; break;
    default: state->speed = SPEED_UNKNOWN; break;
    }
    if (reg & (1u << 5))
        state->pause |= MLO_PAUSE_RX;
    if (reg & (1u << 4))
        state->pause |= MLO_PAUSE_TX;
}

int qca8k_pcs_config(phylink_pcs* pcs, unsigned int neg_mode, phy_interface_t interface, const unsigned long*,
                     bool)
{
    qca8k_port_pcs* qp = pcs_to_qca8k_pcs(pcs);
    qca8k_ctx* priv = qp->priv;
    int port = qp->port, slot;
    u32 reg;
    if (port == 0) {
        reg = QCA8K_REG_PORT0_PAD_CTRL;
        slot = 0;
    } else {
        reg = QCA8K_REG_PORT6_PAD_CTRL;
        slot = 1;
    }
    // Bit 7 is set for every mode except enabled in-band negotiation, so the mask always forces it
    // to one state or the other.
    int ret = qca8k_rmw(priv, QCA8K_REG_PWS, 1u << 7, neg_mode == PHYLINK_PCS_NEG_INBAND_ENABLED ? 0 : 1u << 7);
    if (ret)
        return ret;
    u32 val;
    ret = qca8k_read(priv, QCA8K_REG_SGMII_CTRL, &val);
    if (ret)
        return ret;
    // Starting from the value just read keeps the bits not handled here. The PLL option adds bits
    // 1 to 4, and bit 4 is set in any case.
    val |= 1u << 4;
    if (priv->ports_config.sgmii_enable_pll)
        val |= 0x1e;
    // Bits 22 and 23 hold the SGMII role: 1 for a CPU port, 2 for another port in SGMII mode and 0
    // for 1000BASE-X. The role of the port is tested first, so a CPU port gets 1 whatever the
    // interface. The internal delay is applied in SGMII mode only.
    if (is_cpu(priv->ds, port)) {
        val = (val & ~(3u << 22)) | 1u << 22;
        qca8k_write(priv, QCA8K_REG_SGMII_CTRL, val);
        if (interface == PHY_INTERFACE_MODE_SGMII)
            qca8k_mac_config_setup_internal_delay(priv, slot, reg);
    } else if (interface == PHY_INTERFACE_MODE_SGMII) {
        val = (val & ~(3u << 22)) | 2u << 22;
        qca8k_write(priv, QCA8K_REG_SGMII_CTRL, val);
        qca8k_mac_config_setup_internal_delay(priv, slot, reg);
    } else if (interface == PHY_INTERFACE_MODE_1000BASEX) {
        val &= ~(3u << 22);
        qca8k_write(priv, QCA8K_REG_SGMII_CTRL, val);
    } else {
        qca8k_write(priv, QCA8K_REG_SGMII_CTRL, val);
    }
    u32 edge = 0;
    if (priv->ports_config.sgmii_rx_clk_falling_edge)
        edge |= 1u << 19;
    if (priv->ports_config.sgmii_tx_clk_falling_edge)
        edge |= 1u << 18;
    if (priv->switch_id == QCA8K_ID_QCA8337) {
        // Without a falling-edge option the mask is only bit 3, so bits 18 and 19 keep their
        // state. With one, both edge bits are rewritten and the option that is not set is cleared.
        // The port 0 pad register is used whichever port is being configured.
        u32 mask = edge ? 0xc0008u : 0x8u;
        if (neg_mode == PHYLINK_PCS_NEG_OUTBAND)
            edge |= 1u << 3;
        qca8k_rmw(priv, QCA8K_REG_PORT0_PAD_CTRL, mask, edge);
    } else if (edge) {
        qca8k_rmw(priv, QCA8K_REG_PORT0_PAD_CTRL, 0xc0000, edge);
    }
    return 0;
}

void qca8k_pcs_an_restart(phylink_pcs*) {}

}  // namespace

const phylink_pcs_operations qca8k_pcs_ops = {
    .pcs_get_state = qca8k_pcs_get_state,
    .pcs_config = qca8k_pcs_config,
    .pcs_an_restart = qca8k_pcs_an_restart,
};

namespace {

// neg_mode asks phylink to pass PHYLINK_PCS_NEG_* values, which qca8k_pcs_config compares against.
// poll makes phylink read the state periodically, so no link interrupt is needed.
void qca8k_setup_pcs(qca8k_ctx* priv, qca8k_port_pcs* qpcs, int port)
{
    qpcs->pcs.ops = &qca8k_pcs_ops;
    qpcs->pcs.neg_mode = true;
    qpcs->pcs.poll = true;
    qpcs->priv = priv;
    qpcs->port = port;
}

}  // namespace

// ---- Link hooks ----------------------------------------------------------------------------------

void qca8k_phylink_get_caps(dsa_switch*, int port, phylink_config* config)
{
    unsigned long* s = config->supported_interfaces;
    // The set of modes is a bitmap spread over longs. With 64-bit longs, mode number 70 would land
    // in word 1, bit 6.
    auto set = [s](int m) { s[unsigned(m) / BITS_PER_LONG] |= 1ul << (unsigned(m) % BITS_PER_LONG); };
    switch (port) {
    case 0:
    case 6:
        set(PHY_INTERFACE_MODE_SGMII);
        set(PHY_INTERFACE_MODE_RGMII);
        set(PHY_INTERFACE_MODE_RGMII_ID);
        set(PHY_INTERFACE_MODE_RGMII_RXID);
        set(PHY_INTERFACE_MODE_RGMII_TXID);
        // Both outer ports share the SGMII and RGMII modes, but 1000BASE-X is offered on port 6
        // only.
        if (port == 6)
            set(PHY_INTERFACE_MODE_1000BASEX);
        break;
    case 1: case 2: case 3: case 4: case 5:
        set(PHY_INTERFACE_MODE_INTERNAL);
        set(PHY_INTERFACE_MODE_GMII);
        break;
    default:
        break;
    }
    config->mac_capabilities = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE | MAC_CAP_10HD | MAC_CAP_10FD |
                               MAC_CAP_100HD | MAC_CAP_100FD | MAC_CAP_1000FD;
}

phylink_pcs* qca8k_phylink_mac_select_pcs(dsa_switch* ds, int port, phy_interface_t interface)
{
    // Only these two modes run through a PCS; for the rest a null result tells phylink that there
    // is none. The returned pointers lead into the context, so they live as long as it does, and
    // qca8k_setup must have filled them in.
    if (interface != PHY_INTERFACE_MODE_SGMII && interface != PHY_INTERFACE_MODE_1000BASEX)
        return nullptr;
    if (port == 0)
        return &ctx_of(ds)->pcs_port_0.pcs;
    if (port == 6)
        return &ctx_of(ds)->pcs_port_6.pcs;
    return nullptr;
}

void qca8k_phylink_mac_config(dsa_switch* ds, int port, unsigned int mode, const phylink_link_state* state)
{
    qca8k_ctx* priv = ctx_of(ds);
    int iface = state->interface;
    switch (port) {
    case 0:
        if (iface != PHY_INTERFACE_MODE_SGMII && !phy_interface_mode_is_rgmii(phy_interface_t(iface)))
            return;
        // Checked for port 0 only, and before any write, so a rejected request leaves the pad
        // register as it was.
        if (mode == MLO_AN_INBAND) {
            dev_err(ds->dev, "%s: in-band negotiation unsupported\n", "qca8k_phylink_mac_config");
            return;
        }
        if (iface == PHY_INTERFACE_MODE_SGMII) {
            qca8k_write(priv, QCA8K_REG_PORT0_PAD_CTRL, 0x80);
            return;
        }
        // This write replaces the whole register and so wipes the delay bits, which is why the
        // delay helper must come after it. The helper's mask, 0x3f00000, does not reach the bit
        // set here.
        qca8k_write(priv, QCA8K_REG_PORT0_PAD_CTRL, 0x4000000);
        qca8k_mac_config_setup_internal_delay(priv, 0, QCA8K_REG_PORT0_PAD_CTRL);
        if (priv->switch_id == QCA8K_ID_QCA8337)
            qca8k_write(priv, QCA8K_REG_PORT5_PAD_CTRL, 0x1000000);
        return;
    case 1: case 2: case 3: case 4: case 5:
        return;
    case 6:
        // An interface that matches neither branch leaves port 6 untouched.
        if (iface == PHY_INTERFACE_MODE_SGMII || iface == PHY_INTERFACE_MODE_1000BASEX) {
            qca8k_write(priv, QCA8K_REG_PORT6_PAD_CTRL, 0x80);
        } else if (phy_interface_mode_is_rgmii(phy_interface_t(iface))) {
            qca8k_write(priv, QCA8K_REG_PORT6_PAD_CTRL, 0x4000000);
            qca8k_mac_config_setup_internal_delay(priv, 1, QCA8K_REG_PORT6_PAD_CTRL);
            if (priv->switch_id == QCA8K_ID_QCA8337)
                qca8k_write(priv, QCA8K_REG_PORT5_PAD_CTRL, 0x1000000);
        }
        return;
    default:
        dev_err(ds->dev, "%s: unsupported port: %i\n", "qca8k_phylink_mac_config", port);
        return;
    }
}

void qca8k_phylink_mac_link_down(dsa_switch* ds, int port, unsigned int, phy_interface_t)
{
    qca8k_port_set_status(ctx_of(ds), port, false);
}

void qca8k_phylink_mac_link_up(dsa_switch* ds, int port, unsigned int mode, phy_interface_t, phy_device*, int speed,
                               int duplex, bool tx_pause, bool rx_pause)
{
    u32 reg;
    // In-band mode leaves the link settings to the hardware. Otherwise speed, duplex and pause are
    // forced from the arguments, and an unlisted speed falls back to the automatic setting.
    if (mode == MLO_AN_INBAND) {
        reg = QCA8K_PORT_STATUS_LINK_AUTO;
    } else {
        switch (speed) {
        case SPEED_10: reg = 0; break;
        case SPEED_100: reg = 1; break;
        case SPEED_1000: reg = 2; break;
        default: reg = QCA8K_PORT_STATUS_LINK_AUTO; break;
        }
        if (duplex == DUPLEX_FULL)
            reg |= 1u << 6;
        // CPU ports get pause in both directions whatever was negotiated. At 1000 Mbit/s full
        // duplex a CPU port gets 0x72, and a user port without pause 0x42, before the MAC enables
        // are added.
        if (rx_pause || is_cpu(ds, port))
            reg |= 1u << 5;
        if (tx_pause || is_cpu(ds, port))
            reg |= 1u << 4;
    }
    reg |= QCA8K_PORT_STATUS_TXMAC | QCA8K_PORT_STATUS_RXMAC;
    qca8k_write(ctx_of(ds), QCA8K_REG_PORT_STATUS(port), reg);
}

int qca8k_port_enable(dsa_switch* ds, int port, phy_device* phy)
{
    qca8k_ctx* priv = ctx_of(ds);
    qca8k_port_set_status(priv, port, true);
    // The map records which ports are in use so that qca8k_port_change_mtu restarts only MACs that
    // were running.
    priv->port_enabled_map = u8(priv->port_enabled_map | 1u << port);
    if (is_user(ds, port) && phy)
        phy_support_asym_pause(phy);
    return 0;
}

void qca8k_port_disable(dsa_switch* ds, int port)
{
    qca8k_ctx* priv = ctx_of(ds);
    qca8k_port_set_status(priv, port, false);
    priv->port_enabled_map = u8(priv->port_enabled_map & ~(1u << port));
}

int qca8k_port_change_mtu(dsa_switch* ds, int port, int new_mtu)
{
    qca8k_ctx* priv = ctx_of(ds);
    // The frame size register serves the whole switch, so only the CPU port's MTU is written and
    // requests for other ports succeed without effect.
    if (!is_cpu(ds, port))
        return 0;
    // The MACs of ports 0 and 6 are stopped while the frame size changes, if they are enabled.
    // They are started again even when the write fails, and its error is returned afterwards.
    if (priv->port_enabled_map & (1u << QCA8K_CPU_PORT0))
        qca8k_port_set_status(priv, QCA8K_CPU_PORT0, false);
    if (priv->port_enabled_map & (1u << QCA8K_CPU_PORT6))
        qca8k_port_set_status(priv, QCA8K_CPU_PORT6, false);
    // An MTU of 1500 gives 1518, the value that qca8k_setup writes as the default.
    int ret = qca8k_write(priv, QCA8K_MAX_FRAME_SIZE, u32(new_mtu) + 18);
    if (priv->port_enabled_map & (1u << QCA8K_CPU_PORT0))
        qca8k_port_set_status(priv, QCA8K_CPU_PORT0, true);
    if (priv->port_enabled_map & (1u << QCA8K_CPU_PORT6))
        qca8k_port_set_status(priv, QCA8K_CPU_PORT6, true);
    return ret;
}

int qca8k_port_max_mtu(dsa_switch*, int) { return 9000; }

// The low-power-idle enable bit of a port: each port has its own bit.
int qca8k_set_mac_eee(dsa_switch* ds, int port, ethtool_eee* eee)
{
    qca8k_ctx* priv = ctx_of(ds);
    // The bits lie two apart: port 1 uses bit 4 and port 3 uses bit 8.
    u32 lpi_en = 1u << (2 * (port + 1));
    // Held over both the read and the write, so that two callers changing different ports cannot
    // lose each other's bit.
    mutex_guard guard(&priv->reg_mutex);
    u32 reg;
    int ret = qca8k_read(priv, QCA8K_REG_EEE_CTRL, &reg);
    if (!ret) {
        if (eee->eee_enabled)
            reg |= lpi_en;
        else
            reg &= ~lpi_en;
        ret = qca8k_write(priv, QCA8K_REG_EEE_CTRL, reg);
    }
    return ret;
}

int qca8k_get_mac_eee(dsa_switch*, int, ethtool_eee*) { return 0; }

u32 qca8k_get_phy_flags(dsa_switch* ds, int port)
{
    // Only ports 1 to 5 pass the switch revision on to their PHY driver; the others get no flags.
    if (port > 0 && port < 6)
        return ctx_of(ds)->switch_revision;
    return 0;
}

int qca8k_port_change_master(dsa_switch* ds, int port, net_device* master, netlink_ext_ack*)
{
    qca8k_ctx* priv = ctx_of(ds);
    u32 cpu_map = 0;
    bool lag = netif_is_lag_master(master);
    // Collects the CPU ports behind the new master. A LAG master can match several, a plain device
    // matches by its own netdevice, and CPU ports of other switches in the tree are left out.
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.type != DSA_PORT_TYPE_CPU)
            continue;
        if (lag ? (dp.lag && dp.lag->dev == master) : dp.netdev == master)
            if (dp.ds == ds)
                cpu_map |= 1u << dp.index;
    }
    u32 all_cpu = port_mask_of(ds, DSA_PORT_TYPE_CPU);
    u32 val;
    int ret = qca8k_read(priv, QCA8K_PORT_LOOKUP_CTRL(port), &val);
    if (ret)
        return ret;
    // Swaps the CPU ports in the member set and keeps the rest. With CPU ports 0 and 6, members
    // 0x0b and a master on port 6, this gives (0x0b & ~0x41) | 0x40 = 0x4a.
    ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_MEMBER,
                    ((val & QCA8K_PORT_LOOKUP_MEMBER) & ~all_cpu) | cpu_map);
    if (ret)
        return ret;
    // Membership is kept in both directions, so each CPU port of this switch must now gain or lose
    // the user port in its own set.
    for (auto& dp : list_entries<&dsa_port::list>(&ds->dst->ports)) {
        if (dp.type != DSA_PORT_TYPE_CPU || dp.ds != ds)
            continue;
        int d = int(dp.index);
        ret = cpu_map & (1u << d) ? qca8k_reg_set(priv, QCA8K_PORT_LOOKUP_CTRL(d), 1u << port)
                                  : qca8k_reg_clear(priv, QCA8K_PORT_LOOKUP_CTRL(d), 1u << port);
        if (ret)
            return ret;
    }
    return 0;
}

int qca8k_port_set_status(qca8k_ctx* priv, int port, bool enable)
{
    u32 mask = QCA8K_PORT_STATUS_TXMAC | QCA8K_PORT_STATUS_RXMAC;
    // Ports 1 to 5 also switch automatic link handling together with the MACs. For ports 0 and 6
    // that bit is left to qca8k_phylink_mac_link_up.
    if (port > 0 && port < 6)
        mask |= QCA8K_PORT_STATUS_LINK_AUTO;
    return enable ? qca8k_reg_set(priv, QCA8K_REG_PORT_STATUS(port), mask)
                  : qca8k_reg_clear(priv, QCA8K_REG_PORT_STATUS(port), mask);
}

// Brings the switch from reset to a state where each user port can reach only the chosen CPU port.
// The order matters: options are parsed before anything uses them, and all member sets are emptied
// before the wanted ones are built. Most register failures end the set-up, while counters and
// frame size only cause a warning.
int qca8k_setup(dsa_switch* ds)
{
    qca8k_ctx* priv = ctx_of(ds);
    int cpu_port = qca8k_find_cpu_port(ds);
    if (cpu_port < 0) {
        dev_err(priv->dev, "No cpu port configured in both cpu port0 and port6");
        return cpu_port;
    }
    int ret = qca8k_parse_port_config(priv);
    if (ret)
        return ret;
    ret = qca8k_setup_mdio_bus(priv);
    if (ret)
        return ret;
    ret = qca8k_setup_of_pws_reg(priv);
    if (ret)
        return ret;
    if (of_machine_is_compatible("qcom,ipq8064") || of_machine_is_compatible("qcom,ipq8065")) {
        // The two SoCs need different values in the same two-bit field at bits 18 and 19: 2 for
        // ipq8064 and 1 for ipq8065.
        u32 v = of_machine_is_compatible("qcom,ipq8064") ? 1u << 19 : 1u << 18;
        ret = qca8k_rmw(priv, 0x00e4, 3u << 18, v);
        if (ret)
            return ret;
    }
    ret = qca8k_setup_led_ctrl(priv);
    if (ret)
        return ret;
    qca8k_setup_pcs(priv, &priv->pcs_port_0, 0);
    qca8k_setup_pcs(priv, &priv->pcs_port_6, 6);
    ret = qca8k_reg_clear(priv, QCA8K_REG_PORT0_PAD_CTRL, 1u << 31);
    if (ret) {
        dev_err(priv->dev, "failed disabling MAC06 exchange");
        return ret;
    }
    ret = qca8k_reg_set(priv, QCA8K_REG_GLOBAL_FW_CTRL0, 1u << 10);
    if (ret) {
        dev_err(priv->dev, "failed enabling CPU port");
        return ret;
    }
    if (qca8k_mib_init(priv))
        dev_warn(priv->dev, "mib init failed");
    // Emptying every member set first makes sure that no forwarding path left from earlier
    // survives into the new configuration.
    for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
        if (!dsa_to_port(ds, unsigned(i)))
            continue;
        ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), QCA8K_PORT_LOOKUP_MEMBER, 0);
        if (ret)
            return ret;
    }
    // User ports stay silent until qca8k_port_enable turns them on.
    for (int i = 0; i < QCA8K_NUM_PORTS; i++)
        if (is_user(ds, i)) {
            ret = qca8k_port_set_status(priv, i, false);
            if (ret)
                return ret;
        }
    u32 cpu_mask = port_mask_of(ds, DSA_PORT_TYPE_CPU);
    for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
        if (!is_cpu(ds, i))
            continue;
        ret = qca8k_write(priv, QCA8K_REG_PORT_HDR_CTRL(i), 0x0000000a);
        if (ret) {
            dev_err(priv->dev, "failed enabling QCA header mode on port %d", i);
            return ret;
        }
        ret = qca8k_reg_clear(priv, QCA8K_PORT_LOOKUP_CTRL(i), QCA8K_PORT_LOOKUP_LEARN);
        if (ret)
            return ret;
    }
    // Repeats the CPU port bitmap in each of the four bytes. With CPU ports 0 and 6 the value is
    // 0x41414141.
    ret = qca8k_write(priv, QCA8K_REG_GLOBAL_FW_CTRL1, cpu_mask | cpu_mask << 8 | cpu_mask << 16 | cpu_mask << 24);
    if (ret)
        return ret;
    u32 user_mask = port_mask_of(ds, DSA_PORT_TYPE_USER);
    // Only the chosen CPU port receives the user ports. A second CPU port keeps an empty member
    // set until qca8k_port_change_master moves a port to it.
    ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(cpu_port), QCA8K_PORT_LOOKUP_MEMBER, user_mask);
    if (ret)
        return ret;
    for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
        if (!is_user(ds, i))
            continue;
        ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), QCA8K_PORT_LOOKUP_MEMBER, 1u << cpu_port);
        if (ret)
            return ret;
        // Two neighbouring ports share one register, the even one in the low half and the odd one
        // in the high half. Port 3 gets shift 16, so the mask is 0x0fff0000 and the value
        // 0x00010000, which is VLAN 1.
        unsigned shift = 16 * unsigned(i % 2);
        ret = qca8k_rmw(priv, QCA8K_EGRESS_VLAN(i), 0xfffu << shift, 1u << shift);
        if (ret)
            return ret;
        ret = qca8k_write(priv, QCA8K_REG_PORT_VLAN_CTRL0(i), 0x00010001);
        if (ret)
            return ret;
    }
    if (priv->switch_id == QCA8K_ID_QCA8337) {
        for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
            if (is_unused(ds, i))
                continue;
            // Each port has a pair of registers, 8 bytes apart from the next pair, so port 2 uses
            // 0x0980 and 0x0984. Ports 0, 5 and 6 take a different value from the others.
            u32 v = (i == 0 || i == 5 || i == 6) ? 0x1e864443 : 0x19008643;
            qca8k_write(priv, 0x0970 + 8 * u32(i), v);
            qca8k_rmw(priv, 0x0974 + 8 * u32(i), 0x1cf, 0x1c6);
        }
    }
    if (priv->switch_id == QCA8K_ID_QCA8327)
        qca8k_rmw(priv, 0x0800, 0x01ff01ff, 0x012001f0);
    if (qca8k_write(priv, QCA8K_MAX_FRAME_SIZE, 1518))
        dev_warn(priv->dev, "failed setting MTU settings");
    qca8k_fdb_flush(priv);
    // These bounds let the DSA core refuse ageing times out of range before they reach the driver.
    // They are in milliseconds, and the maximum is 65535 times the minimum.
    ds->ageing_time_min = 7000;
    ds->ageing_time_max = 458745000;
    ds->num_lag_ids = 4;
    // Address learning was turned off on the CPU ports above, so the DSA core is asked to install
    // the addresses seen behind them itself.
    ds->assisted_learning_on_cpu_port = true;
    return 0;
}

const dsa_switch_ops qca8k_switch_ops = [] {
    // Value initialisation leaves operations that are not assigned below as null, which the DSA
    // core takes as not supported.
    dsa_switch_ops o{};
    o.get_tag_protocol = qca8k_get_tag_protocol;
    o.connect_tag_protocol = qca8k_connect_tag_protocol;
    o.port_change_master = qca8k_port_change_master;
    o.setup = qca8k_setup;
    o.get_phy_flags = qca8k_get_phy_flags;
    o.phylink_get_caps = qca8k_phylink_get_caps;
    o.phylink_mac_select_pcs = qca8k_phylink_mac_select_pcs;
    o.phylink_mac_config = qca8k_phylink_mac_config;
    o.phylink_mac_link_down = qca8k_phylink_mac_link_down;
    o.phylink_mac_link_up = qca8k_phylink_mac_link_up;
    o.get_strings = qca8k_get_strings;
    o.get_ethtool_stats = qca8k_get_ethtool_stats;
    o.get_sset_count = qca8k_get_sset_count;
    o.port_enable = qca8k_port_enable;
    o.port_disable = qca8k_port_disable;
    o.set_mac_eee = qca8k_set_mac_eee;
    o.get_mac_eee = qca8k_get_mac_eee;
    o.set_ageing_time = qca8k_set_ageing_time;
    o.port_bridge_join = qca8k_port_bridge_join;
    o.port_bridge_leave = qca8k_port_bridge_leave;
    o.port_stp_state_set = qca8k_port_stp_state_set;
    o.port_fast_age = qca8k_port_fast_age;
    o.port_pre_bridge_flags = qca8k_port_pre_bridge_flags;
    o.port_bridge_flags = qca8k_port_bridge_flags;
    o.port_vlan_filtering = qca8k_port_vlan_filtering;
    o.port_vlan_add = qca8k_port_vlan_add;
    o.port_vlan_del = qca8k_port_vlan_del;
    o.port_fdb_add = qca8k_port_fdb_add;
    o.port_fdb_del = qca8k_port_fdb_del;
    o.port_fdb_dump = qca8k_port_fdb_dump;
    o.lag_fdb_add = qca8k_lag_fdb_add;
    o.lag_fdb_del = qca8k_lag_fdb_del;
    o.port_lag_join = qca8xxx_port_lag_join;
    o.port_lag_leave = qca8xxx_port_lag_leave;
    o.port_mdb_add = qca8k_port_mdb_add;
    o.port_mdb_del = qca8k_port_mdb_del;
    o.port_mirror_add = qca8k_port_mirror_add;
    o.port_mirror_del = qca8k_port_mirror_del;
    o.port_change_mtu = qca8k_port_change_mtu;
    o.port_max_mtu = qca8k_port_max_mtu;
    o.master_state_change = qca8k_master_change;
    return o;
}();

// ---- Probe -----------------------------------------------------------------------------------------

namespace {

const qca8k_info_ops qca8xxx_ops = {.autocast_mib = qca8k_get_ethtool_stats_eth};

const qca8k_chip_info qca8327_info = {QCA8K_ID_QCA8327, 1, 39, &qca8xxx_ops};
// Shares the QCA8327 id, so every switch_id test in the driver treats both chips alike, and only
// the second field tells them apart.
const qca8k_chip_info qca8328_info = {QCA8K_ID_QCA8327, 0, 39, &qca8xxx_ops};
const qca8k_chip_info qca833x_info = {QCA8K_ID_QCA8337, 0, 41, &qca8xxx_ops};

// The empty last entry ends the table. The data pointer of the matching entry becomes priv->info
// in the probe.
const of_device_id qca8k_of_match[] = {
    {.name = "", .type = "", .compatible = "qca,qca8327", .data = &qca8327_info},
    {.name = "", .type = "", .compatible = "qca,qca8328", .data = &qca8328_info},
    {.name = "", .type = "", .compatible = "qca,qca8334", .data = &qca833x_info},
    {.name = "", .type = "", .compatible = "qca,qca8337", .data = &qca833x_info},
    {},
};

int qca8k_sw_probe(mdio_device* mdiodev)
{
    device* dev = &mdiodev->dev;
    // The memory is managed by the device, so the error returns below need no clean-up. Zeroing it
    // also gives the defaults: no delays, no SGMII options and no enabled ports.
    auto* priv = static_cast<qca8k_ctx*>(devm_kzalloc(dev, sizeof(qca8k_ctx), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    priv->bus = mdiodev->bus;
    priv->dev = dev;
    priv->info = static_cast<const qca8k_chip_info*>(of_device_get_match_data(dev));
    priv->reset_gpio = devm_gpiod_get_optional(dev, "reset", GPIOD_OUT_HIGH);
    // A missing GPIO gives null and is fine, while an error pointer, such as a request to defer
    // the probe, must be passed on.
    if (IS_ERR(priv->reset_gpio))
        return int(PTR_ERR(priv->reset_gpio));
    // The line was requested in its asserted state, so the chip is held in reset for at least 20
    // ms before it is released. Register access starts only after this.
    if (priv->reset_gpio) {
        msleep(20);
        gpiod_set_value_cansleep(priv->reset_gpio, 0);
    }
    int ret = qca8k_regmap_create(priv);
    if (ret) {
        dev_err(dev, "regmap initialization failed");
        return ret;
    }
    priv->mdio_cache_page = 0xffff;
    ret = qca8k_read_switch_id(priv);
    if (ret)
        return ret;
    priv->ds = static_cast<dsa_switch*>(devm_kzalloc(dev, sizeof(dsa_switch), GFP_KERNEL));
    if (!priv->ds)
        return -ENOMEM;
    // Locks and completions must be ready before registration, because the DSA core may call
    // qca8k_setup and the other hooks from within dsa_register_switch.
    mutex_init(&priv->mgmt_eth_data.mutex);
    init_completion(&priv->mgmt_eth_data.rw_done);
    mutex_init(&priv->mib_eth_data.mutex);
    init_completion(&priv->mib_eth_data.rw_done);
    spin_lock_init(&priv->mib_eth_data.lock);
    priv->ds->dev = dev;
    priv->ds->num_ports = QCA8K_NUM_PORTS;
    priv->ds->priv = priv;
    priv->ds->ops = &qca8k_switch_ops;
    mutex_init(&priv->reg_mutex);
    dev_set_drvdata(dev, priv);
    return dsa_register_switch(priv->ds);
}

void qca8k_sw_remove(mdio_device* mdiodev)
{
    auto* priv = static_cast<qca8k_ctx*>(dev_get_drvdata(&mdiodev->dev));
    // The pointer is null once qca8k_sw_shutdown has run, and there is then nothing left to take
    // down.
    if (!priv)
        return;
    // All MACs are stopped first so that no traffic flows while the ports are being unregistered.
    for (int i = 0; i < QCA8K_NUM_PORTS; i++)
        qca8k_port_set_status(priv, i, false);
    dsa_unregister_switch(priv->ds);
}

void qca8k_sw_shutdown(mdio_device* mdiodev)
{
    auto* priv = static_cast<qca8k_ctx*>(dev_get_drvdata(&mdiodev->dev));
    if (!priv)
        return;
    dsa_switch_shutdown(priv->ds);
    // Clearing the pointer makes a later remove call return early instead of unregistering a
    // switch that is already shut down.
    dev_set_drvdata(&mdiodev->dev, nullptr);
}

mdio_driver qca8kmdio_driver = {
    .mdiodrv = {.driver = {.name = "qca8k", .of_match_table = qca8k_of_match}, .flags = 0},
    .probe = qca8k_sw_probe,
    .remove = qca8k_sw_remove,
    .shutdown = qca8k_sw_shutdown,
};

int mdio_module_init() { return mdio_driver_register(&qca8kmdio_driver); }

}  // namespace

device_initcall(mdio_module_init);

}  // namespace orvek
