// TODO(interim): the cable-test reports of the PHY library are recorded,
// not sent, until the ethtool netlink cable-test messages exist.
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/phy.h>

namespace orvek {

ethnl_cable_test_record ethnl_cable_test_recorder;

int ethnl_cable_test_alloc(phy_device* phydev, u8 cmd)
{
    ethnl_cable_test_recorder.allocs++;
    ethnl_cable_test_recorder.last_cmd = cmd;
    // A non-null mark that a report is being built.
    phydev->skb = reinterpret_cast<sk_buff*>(&ethnl_cable_test_recorder);
    return 0;
}

void ethnl_cable_test_free(phy_device* phydev)
{
    if (phydev->skb)
        ethnl_cable_test_recorder.frees++;
    phydev->skb = nullptr;
}

void ethnl_cable_test_finished(phy_device* phydev)
{
    ethnl_cable_test_recorder.finished++;
    ethnl_cable_test_free(phydev);
}

int ethnl_cable_test_result(phy_device* phydev, u8 pair, u8 result)
{
    if (!phydev->skb)
        return -EINVAL;
    ethnl_cable_test_recorder.results++;
    ethnl_cable_test_recorder.last_pair = pair;
    ethnl_cable_test_recorder.last_result = result;
    return 0;
}

int ethnl_cable_test_fault_length(phy_device* phydev, u8 pair, u32 cm)
{
    if (!phydev->skb)
        return -EINVAL;
    ethnl_cable_test_recorder.lengths++;
    ethnl_cable_test_recorder.last_pair = pair;
    ethnl_cable_test_recorder.last_cm = cm;
    return 0;
}

}  // namespace orvek
