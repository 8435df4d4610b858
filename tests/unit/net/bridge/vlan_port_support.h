// A helper shared by the bridge's per-VLAN tests: a VLAN added to a port
// under RTNL.
#pragma once

#include "bridge_support.h"

namespace brtest {

inline int port_add(net_bridge_port* p, u16 vid, u16 flags)
{
    bool c;
    rtnl lock;
    return nbp_vlan_add(p, vid, flags, &c, nullptr);
}

}  // namespace brtest
