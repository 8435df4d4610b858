// The bridge's side of switch offload for VLANs: VLAN objects offered to
// and withdrawn from the switch driver of a port (or of the bridge device
// for the bridge's own VLANs).
#include <orvek/switchdev.h>

#include "br_private.h"

namespace orvek {

int br_switchdev_port_vlan_add(net_device* dev, u16 vid, u16 flags, bool changed, netlink_ext_ack* extack)
{
    switchdev_obj_port_vlan v{};
    v.obj.orig_dev = dev;
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.flags = flags;
    v.vid = vid;
    v.changed = changed;
    return switchdev_port_obj_add(dev, &v.obj, extack);
}

int br_switchdev_port_vlan_del(net_device* dev, u16 vid)
{
    switchdev_obj_port_vlan v{};
    v.obj.orig_dev = dev;
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.vid = vid;
    return switchdev_port_obj_del(dev, &v.obj);
}

}  // namespace orvek
