// Port operations of the port layer that the tree and the notifier use.
#include <orvek/dsa.h>

#include "dsa_priv.h"

namespace orvek {

void dsa_port_set_tag_protocol(dsa_port* cpu_dp, const dsa_device_ops* tag_ops)
{
    cpu_dp->rcv = tag_ops->rcv;
    cpu_dp->tag_ops = tag_ops;
}

}  // namespace orvek
