// VLAN database notices of the bridge and its ports.
#include "br_private.h"

namespace orvek {

void br_vlan_notify(const net_bridge*, const net_bridge_port*, u16, u16, int)
{
    // TODO(interim): no RTM_NEWVLAN/RTM_DELVLAN notice is sent until the VLAN database messages exist.
}

}  // namespace orvek
