// The ethtool tests' fixture: the requests of ethnl_fixture.h on a
// registered test NIC driven by the fake ethtool driver.
#pragma once

#include <cstring>
#include <vector>

#include "ethnl_fixture.h"
#include "fake_driver.h"
#include "test_nic.h"

namespace ethtest {

using namespace orvek;

// The notification numbers ethtool_notify was called with from outside the
// family (the ioctl commands), in order.
std::vector<int>& ntf_calls();

class EthTest : public EthnlTest {
protected:
    void SetUp() override
    {
        NlTest::SetUp();
        reset();
        test_nic::options o;
        o.name = "eth%d";
        dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        dev->ethtool_ops = &fake().ops;
        dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_GSO | NETIF_F_GRO | NETIF_F_RXCSUM |
                           NETIF_F_HW_VLAN_CTAG_TX;
        dev->features = dev->hw_features;
        dev->wanted_features = dev->hw_features;
        dev_net_set(dev, current->nsproxy->net_ns);
        ASSERT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        fake().calls.clear();
        fake().begins = fake().completes = 0;
    }
    void TearDown() override
    {
        if (dev) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
        NlTest::TearDown();
    }

    // The fake driver as every test starts with it: 1000 Mb/s full duplex
    // with autonegotiation over 10/100/1000 and pause, 4 receive rings,
    // 8 combined channels at most (4 in use), rings of 1024 at most.
    static void reset()
    {
        reset_fake();
        fake().st.ks.base.speed = 1000;
        fake().st.ks.base.duplex = DUPLEX_FULL;
        fake().st.ks.base.autoneg = AUTONEG_ENABLE;
        fake().st.ks.base.port = PORT_TP;
        for (unsigned b : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 13u})
            ethtool_link_mode_set_bit(b, fake().st.ks.link_modes.supported);
        std::memcpy(fake().st.ks.link_modes.advertising, fake().st.ks.link_modes.supported, 16);
        fake().st.channels = {0, 4, 4, 1, 8, 0, 0, 0, 4};
        fake().st.ring = {0, 1024, 0, 0, 1024, 256, 0, 0, 256};
        fake().st.wol.supported = WAKE_MAGIC | WAKE_UCAST;
        for (size_t i = 0; i < fake().st.indir.size(); i++)
            fake().st.indir[i] = u32(i % 4);
        for (size_t i = 0; i < fake().st.eeprom.size(); i++)
            fake().st.eeprom[i] = u8(i * 7);
        ntf_calls().clear();
    }

    // Every case of a message table starts from the fake driver's state.
    static void before_case()
    {
        reset();
        fake().fill();
    }
};

}  // namespace ethtest
