// TODO(interim): a user port's conduit cannot be changed until the port
// layer's bridge and LAG membership exists.
#include <orvek/errno.h>

#include "dsa_priv.h"

namespace orvek {

int dsa_slave_change_master(net_device*, net_device*, netlink_ext_ack*) { return -EOPNOTSUPP; }

}  // namespace orvek
