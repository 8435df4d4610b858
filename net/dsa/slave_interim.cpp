// TODO(interim): user devices have an empty operation table until the
// user-port devices exist; the table only names a device as a user device.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>

#include "dsa_priv.h"

namespace orvek {

constinit const net_device_ops dsa_slave_netdev_ops = {};

// TODO(interim): setting a user device up for a new tagger only takes the
// tagger's transmit until the user-port devices exist.
void dsa_slave_setup_tagger(net_device* slave)
{
    dsa_slave_priv* p = dsa_slave_priv_of(slave);
    p->xmit = p->dp->cpu_dp->tag_ops->xmit;
}

// TODO(interim): a user device is a registered Ethernet device named by
// its port's label, with the tagger's transmit, receive cells and software
// counters but no operations, until the user-port devices exist.
int dsa_slave_create(dsa_port* dp)
{
    const char* name = dp->name ? dp->name : "eth%d";
    net_device* dev = alloc_netdev_mqs(int(sizeof(dsa_slave_priv)), name, NET_NAME_UNKNOWN, ether_setup, 1, 1);
    if (!dev)
        return -ENOMEM;
    dev->netdev_ops = &dsa_slave_netdev_ops;
    dev->rtnl_link_ops = &dsa_link_ops;
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
    if (is_valid_ether_addr(dp->mac))
        eth_hw_addr_set(dev, dp->mac);
    else
        eth_hw_addr_set(dev, dsa_port_to_master(dp)->dev_addr);
    dsa_slave_priv* p = dsa_slave_priv_of(dev);
    p->dp = dp;
    p->xmit = dp->cpu_dp->tag_ops->xmit;
    int err = gro_cells_init(&p->gcells, dev);
    if (err) {
        free_netdev(dev);
        return err;
    }
    dp->netdev = dev;
    err = register_netdev(dev);
    if (err) {
        gro_cells_destroy(&p->gcells);
        free_netdev(dev);
        dp->netdev = nullptr;
    }
    return err;
}

void dsa_slave_destroy(net_device* slave_dev)
{
    unregister_netdev(slave_dev);
    gro_cells_destroy(&dsa_slave_priv_of(slave_dev)->gcells);
    free_netdev(slave_dev);
}

// TODO(interim): a user device's MTU is only stored until the user-port
// devices exist.
int dsa_slave_change_mtu(net_device* dev, int new_mtu)
{
    dev->mtu = unsigned(new_mtu);
    return 0;
}

}  // namespace orvek
