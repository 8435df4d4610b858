// TODO(interim): user devices have an empty operation table until the
// user-port devices exist; the table only names a device as a user device.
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

// TODO(interim): a user device's MTU is only stored until the user-port
// devices exist.
int dsa_slave_change_mtu(net_device* dev, int new_mtu)
{
    dev->mtu = unsigned(new_mtu);
    return 0;
}

}  // namespace orvek
