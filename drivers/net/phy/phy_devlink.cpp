// The device link from a MAC's parent device to its attached PHY. Kept apart
// from the attachment code because the device-link header and the network
// device header both name a LINK_STATE_DORMANT and cannot share a unit.
#include <orvek/device_link.h>
#include <orvek/phy.h>

#include "phylib_internal.h"

namespace orvek {

void phy_devlink_add(phy_device* phydev, device* consumer)
{
    phydev->devlink = device_link_add(consumer, &phydev->mdio.dev, LINK_STATELESS | LINK_PM_RUNTIME);
}

void phy_devlink_del(phy_device* phydev)
{
    if (phydev->devlink) {
        device_link_del(phydev->devlink);
        phydev->devlink = nullptr;
    }
}

}  // namespace orvek
