// A device with a PHY: the PHY driver's tunable, module, signal-quality and
// time-stamping hooks answer before the MAC driver's slots, the tunable and
// signal-quality hooks under the PHY's mutex, and link state reports the
// PHY's link-down count.
#include <algorithm>

#include "eth_fixture.h"

#include <orvek/mutex.h>
#include <orvek/phy.h>
#include <orvek/slab.h>

namespace ethtest {
namespace {

// What the test PHY driver answers and saw.
struct phy_answers {
    int sqi = 5;
    int sqi_max = 7;
    u8 tunable = 3;
    u8 written = 0;
    // Holds what the most recent tunable or signal-quality hook saw, not a running total. A test
    // that wants to check a second hook must clear it first, or the value left by the first call
    // would satisfy the check.
    bool locked_in_hook = false;
    ethtool_modinfo modinfo = {0, 3, 512, {}};  // an SFF-8472 module with its 512 bytes
    int ts_calls = 0;
};
// One shared instance, because the driver hooks are plain functions and get no fixture pointer.
// SetUp assigns a fresh phy_answers to it, so a value changed by one test does not reach the next.
phy_answers& P()
{
    static phy_answers p;
    return p;
}
phy_device* the_phy;

// The stored value is returned as it stands, so a test can put a negative errno in sqi and have
// the hook fail with it.
int t_get_sqi(phy_device* phydev)
{
    P().locked_in_hook = mutex_is_locked(&phydev->lock);
    return P().sqi;
}
int t_get_sqi_max(phy_device*) { return P().sqi_max; }
int t_get_tunable(phy_device* phydev, ethtool_tunable*, void* data)
{
    P().locked_in_hook = mutex_is_locked(&phydev->lock);
    *static_cast<u8*>(data) = P().tunable;
    return 0;
}
int t_set_tunable(phy_device* phydev, ethtool_tunable*, const void* data)
{
    P().locked_in_hook = mutex_is_locked(&phydev->lock);
    P().written = *static_cast<const u8*>(data);
    return 0;
}
int t_module_info(phy_device*, ethtool_modinfo* info)
{
    info->type = P().modinfo.type;
    info->eeprom_len = P().modinfo.eeprom_len;
    return 0;
}
int t_module_eeprom(phy_device*, ethtool_eeprom* ee, u8* data)
{
    // The pattern follows the absolute offset, not the index in the buffer, so a read that lost
    // its offset would show. At offset 250 the first byte is 0xa0 + (250 & 0xf) = 0xaa, and the
    // byte for offset 256 is back at 0xa0.
    for (u32 i = 0; i < ee->len; i++)
        data[i] = u8(0xa0 + ((ee->offset + i) & 0xf));
    return 0;
}
int t_ts_info(mii_timestamper*, ethtool_ts_info* info)
{
    P().ts_calls++;
    info->so_timestamping = 0x5f;
    info->phc_index = 3;
    return 0;
}

// The value-initialised driver starts with null slots, and the assignments fill just the hooks
// under test.
phy_driver full_driver()
{
    phy_driver d{};
    d.get_sqi = t_get_sqi;
    d.get_sqi_max = t_get_sqi_max;
    d.get_tunable = t_get_tunable;
    d.set_tunable = t_set_tunable;
    d.module_info = t_module_info;
    d.module_eeprom = t_module_eeprom;
    return d;
}
phy_driver full = full_driver();
// With no hook set, this driver makes the core fall through to the MAC driver. Tests swap it in
// through the_phy->drv halfway.
phy_driver bare{};
mii_timestamper stamper = {t_ts_info};

// Hangs a hand-made PHY on the fixture's device. It is not registered on a bus, so the fields set
// in SetUp are all the state the hooks and the core have to work with.
class EthPhy : public EthTest {
protected:
    void SetUp() override
    {
        EthTest::SetUp();
        P() = phy_answers{};
        // Zeroed memory matters: mii_ts stays null until the time-stamping test sets it, and
        // link_down_events starts at 0.
        the_phy = static_cast<phy_device*>(kzalloc(sizeof(phy_device), GFP_KERNEL));
        ASSERT_NE(the_phy, nullptr);
        mutex_init(&the_phy->lock);
        the_phy->drv = &full;
        the_phy->link = 1;
        the_phy->attached_dev = dev;
        dev->phydev = the_phy;
    }
    void TearDown() override
    {
        // The device lets go of the PHY before the memory is freed, so the base class's teardown
        // cannot reach it through dev.
        dev->phydev = nullptr;
        kfree(the_phy);
        EthTest::TearDown();
    }
    // Looks for an exact slot name in the fake MAC driver's call log. The tests rely on its
    // absence to show that the PHY answered instead.
    bool mac_called(const char* name) const
    {
        return std::find(fake().calls.begin(), fake().calls.end(), name) != fake().calls.end();
    }
    // The link-state reply's attributes, or the request's error.
    int linkstate(std::vector<attr_view>* out, u32 flags = 0)
    {
        int fd = genl_socket();
        attrs_builder st;
        st.nest(ETHTOOL_A_LINKSTATE_HEADER, header(flags));
        auto r = request(fd, genl_msg(ETHTOOL_MSG_LINKSTATE_GET, st));
        // On an error the caller's vector is left as it was, so after a failed request it still
        // holds the previous reply.
        int err = ack_of(r);
        if (!err)
            *out = msg_attrs(replies(r, ETHTOOL_MSG_LINKSTATE_GET_REPLY).at(0));
        return err;
    }
};

TEST_F(EthPhy, phy_tunables_go_to_the_phy_driver_under_its_mutex)
{
    // Sixteen bytes for the four header words (command, tunable id, type id, length), followed by
    // the one data byte of a u8 tunable.
    std::vector<u8> rec(16 + 1, 0);
    u32 h[4] = {ETHTOOL_PHY_GTUNABLE, ETHTOOL_PHY_DOWNSHIFT, ETHTOOL_TUNABLE_U8, 1};
    std::memcpy(rec.data(), h, 16);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    EXPECT_EQ(rec[16], 3);
    EXPECT_TRUE(P().locked_in_hook);
    h[0] = ETHTOOL_PHY_STUNABLE;
    std::memcpy(rec.data(), h, 16);
    rec[16] = 9;
    // Cleared so that the set hook has to record the mutex itself; the get above already left it
    // true.
    P().locked_in_hook = false;
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    EXPECT_EQ(P().written, 9);
    EXPECT_TRUE(P().locked_in_hook);
    EXPECT_FALSE(mac_called("get_phy_tunable"));
    EXPECT_FALSE(mac_called("set_phy_tunable"));
    EXPECT_FALSE(mutex_is_locked(&the_phy->lock));
    // The PHY's validation still applies before its hook.
    h[0] = ETHTOOL_PHY_GTUNABLE;
    // A length of 2 does not match a u8 tunable, so the request is refused with -EINVAL.
    h[3] = 2;
    std::memcpy(rec.data(), h, 16);
    EXPECT_EQ(ethtool_bytes(&rec), -EINVAL);
    // A PHY driver without the hooks leaves the MAC driver's slots to answer.
    the_phy->drv = &bare;
    h[3] = 1;
    std::memcpy(rec.data(), h, 16);
    EXPECT_EQ(ethtool_bytes(&rec), 0);
    EXPECT_TRUE(mac_called("get_phy_tunable"));
}

TEST_F(EthPhy, module_information_and_eeprom_come_from_the_phy_driver)
{
    ethtool_modinfo mi{};
    mi.cmd = ETHTOOL_GMODULEINFO;
    ASSERT_EQ(ethtool(&mi), 0);
    EXPECT_EQ(mi.type, 3u);
    EXPECT_EQ(mi.eeprom_len, 512u);
    std::vector<u8> rec(16 + 8, 0);
    // Offset 250 with length 8 reads bytes 250 to 257, which crosses 256 and wraps the low nibble
    // from 0xf to 0. The expected bytes run 0xaa to 0xaf, then 0xa0 and 0xa1.
    u32 h[4] = {ETHTOOL_GMODULEEEPROM, 0, 250, 8};
    std::memcpy(rec.data(), h, 16);
    ASSERT_EQ(ethtool_bytes(&rec), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(rec[16 + i], u8(0xa0 + ((250 + i) & 0xf))) << i;
    EXPECT_FALSE(mac_called("get_module_info"));
    EXPECT_FALSE(mac_called("get_module_eeprom"));
    the_phy->drv = &bare;
    mi = {};
    mi.cmd = ETHTOOL_GMODULEINFO;
    // The result is ignored on purpose: this step asks just which driver was called.
    ethtool(&mi);
    EXPECT_TRUE(mac_called("get_module_info"));
}

TEST_F(EthPhy, a_phy_time_stamper_answers_before_the_driver)
{
    the_phy->mii_ts = &stamper;
    ethtool_ts_info ts{};
    ts.cmd = ETHTOOL_GET_TS_INFO;
    ASSERT_EQ(ethtool(&ts), 0);
    EXPECT_EQ(ts.so_timestamping, 0x5fu);
    EXPECT_EQ(ts.phc_index, 3);
    EXPECT_EQ(P().ts_calls, 1);
    EXPECT_FALSE(mac_called("get_ts_info"));
    // Without a stamper the same request has to reach the MAC driver, which shows that the earlier
    // answer came from mii_ts.
    the_phy->mii_ts = nullptr;
    ts = {};
    ts.cmd = ETHTOOL_GET_TS_INFO;
    ASSERT_EQ(ethtool(&ts), 0);
    EXPECT_TRUE(mac_called("get_ts_info"));
}

TEST_F(EthPhy, link_state_reports_the_phy_signal_quality_and_link_down_count)
{
    std::vector<attr_view> ls;
    ASSERT_EQ(linkstate(&ls), 0);
    ASSERT_NE(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_SQI), nullptr);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_SQI)->u32v(), 5u);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_SQI_MAX)->u32v(), 7u);
    EXPECT_TRUE(P().locked_in_hook);
    // Quality above its maximum is not reported.
    P().sqi = 8;
    ASSERT_EQ(linkstate(&ls), 0);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_SQI), nullptr);
    // A PHY without link: no quality, the request still succeeds.
    P().sqi = 5;
    the_phy->link = 0;
    ASSERT_EQ(linkstate(&ls), 0);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_SQI), nullptr);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_SQI_MAX), nullptr);
    // Any other error of the hook ends the request.
    the_phy->link = 1;
    P().sqi = -EIO;
    EXPECT_EQ(linkstate(&ls), -EIO);
    // With the statistics flag the PHY's count is reported (the driver
    // without its slot).
    P().sqi = 5;
    the_phy->link_down_events = 6;
    // With the MAC driver's own statistics slot gone, the count of 6 can come from nowhere but the
    // PHY.
    fake().remove(slot::get_link_ext_stats);
    ASSERT_EQ(linkstate(&ls, ETHTOOL_FLAG_STATS), 0);
    ASSERT_NE(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT), nullptr);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT)->u32v(), 6u);
    ASSERT_EQ(linkstate(&ls), 0);
    EXPECT_EQ(nltest::find_attr(ls, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT), nullptr) << "only with the flag";
}

}  // namespace
}  // namespace ethtest
