// MACsec on a VLAN device: each of the MACsec operations a VLAN device
// offers reaches the real device's table with the request as it was given
// (refused without a table, nothing to do for an empty slot), stacked VLAN
// devices hand a request down to the device below them all, the offload
// feature is offered as the real device's VLAN features allow, and a real
// device that is a MACsec device leaves room for the tag in the MTU.
#include <array>
#include <bit>
#include <utility>

#include <orvek/macsec.h>

#include "common.h"
#include "vlan_support.h"

using namespace vlantest;

namespace {

using macsec_slot = int (*macsec_ops::*)(macsec_context*);

// The operations in the order of the table.
constexpr std::array<std::pair<const char*, macsec_slot>, MACSEC_OPS_COUNT> macsec_slots = {{
    {"dev_open", &macsec_ops::dev_open},
    {"dev_stop", &macsec_ops::dev_stop},
    {"add_secy", &macsec_ops::add_secy},
    {"upd_secy", &macsec_ops::upd_secy},
    {"del_secy", &macsec_ops::del_secy},
    {"add_rxsc", &macsec_ops::add_rxsc},
    {"upd_rxsc", &macsec_ops::upd_rxsc},
    {"del_rxsc", &macsec_ops::del_rxsc},
    {"add_rxsa", &macsec_ops::add_rxsa},
    {"upd_rxsa", &macsec_ops::upd_rxsa},
    {"del_rxsa", &macsec_ops::del_rxsa},
    {"add_txsa", &macsec_ops::add_txsa},
    {"upd_txsa", &macsec_ops::upd_txsa},
    {"del_txsa", &macsec_ops::del_txsa},
    {"get_dev_stats", &macsec_ops::get_dev_stats},
    {"get_tx_sc_stats", &macsec_ops::get_tx_sc_stats},
    {"get_tx_sa_stats", &macsec_ops::get_tx_sa_stats},
    {"get_rx_sc_stats", &macsec_ops::get_rx_sc_stats},
    {"get_rx_sa_stats", &macsec_ops::get_rx_sa_stats},
}};

// What the real device's operations were handed.
struct offload_call {
    size_t slot;
    macsec_context* ctx;
    net_device* netdev;
};
std::vector<offload_call> offload_calls;

// The result the real device's operation in a slot gives: a different
// one for each slot.
constexpr int offload_result(size_t slot) { return -int(slot) - 1; }

template <size_t Slot>
int offload_op(macsec_context* ctx)
{
    offload_calls.push_back({Slot, ctx, ctx->netdev});
    return offload_result(Slot);
}

// The real device's slots that are empty.
constexpr bool slot_empty(size_t slot) { return slot % 3 == 1; }

// The real device's table: every slot but the empty ones records its call.
const macsec_ops real_macsec_ops = [] {
    macsec_ops ops{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((ops.*macsec_slots[I].second = slot_empty(I) ? nullptr : offload_op<I>), ...);
    }(std::make_index_sequence<MACSEC_OPS_COUNT>());
    return ops;
}();

// A MACsec real device with the table above, and a VLAN device on it.
struct MacsecReal : ::testing::Test {
    net_device* real = nullptr;
    net_device* vlan = nullptr;
    void SetUp() override
    {
        offload_calls.clear();
        real = add_real("msreal0");
        real->priv_flags |= IFF_MACSEC;
        real->macsec_ops = &real_macsec_ops;
        vlan = make_vlan(real, ETH_P_8021Q, 10);
        ASSERT_NE(vlan, nullptr);
    }
    void TearDown() override
    {
        if (vlan)
            del_vlan(vlan);
        del_real(real);
    }
};

TEST_F(MacsecReal, each_operation_reaches_the_real_devices_slot_with_the_request_unchanged)
{
    ASSERT_NE(vlan->macsec_ops, nullptr) << "every VLAN device offers the MACsec operations";
    for (size_t i = 0; i < macsec_slots.size(); i++) {
        SCOPED_TRACE(macsec_slots[i].first);
        offload_calls.clear();
        macsec_context ctx{.netdev = vlan};
        int rc = (vlan->macsec_ops->*macsec_slots[i].second)(&ctx);
        EXPECT_EQ(ctx.netdev, vlan);
        if (slot_empty(i)) {
            EXPECT_EQ(rc, 0) << "an empty slot has nothing to do";
            EXPECT_TRUE(offload_calls.empty());
            continue;
        }
        EXPECT_EQ(rc, offload_result(i));
        ASSERT_EQ(offload_calls.size(), 1u);
        EXPECT_EQ(offload_calls[0].slot, i) << "the same operation on the real device";
        EXPECT_EQ(offload_calls[0].ctx, &ctx);
        EXPECT_EQ(offload_calls[0].netdev, vlan) << "the request still names the VLAN device";
    }
}

TEST_F(MacsecReal, without_a_table_on_the_real_device_every_operation_is_refused)
{
    real->macsec_ops = nullptr;
    ASSERT_NE(vlan->macsec_ops, nullptr);
    for (const auto& [name, slot] : macsec_slots) {
        macsec_context ctx{.netdev = vlan};
        EXPECT_EQ((vlan->macsec_ops->*slot)(&ctx), -EOPNOTSUPP) << name;
    }
    EXPECT_TRUE(offload_calls.empty());
}

TEST_F(MacsecReal, a_stacked_vlan_device_hands_the_request_to_the_device_below_them_all)
{
    net_device* inner = make_vlan(vlan, ETH_P_8021Q, 20);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->macsec_ops, nullptr);
    macsec_context ctx{.netdev = inner};
    EXPECT_EQ(inner->macsec_ops->add_secy(&ctx), offload_result(2));
    ASSERT_EQ(offload_calls.size(), 1u);
    EXPECT_EQ(offload_calls[0].slot, 2u);
    EXPECT_EQ(offload_calls[0].netdev, inner);
    del_vlan(inner);
}

TEST_F(MacsecReal, the_mtu_leaves_room_for_the_tag_only_over_a_macsec_device)
{
    struct {
        bool macsec;
        int mtu;
        int err;
    } cases[] = {
        {true, 1496, 0}, {true, 1497, -ERANGE}, {true, 1500, -ERANGE}, {false, 1500, 0}, {false, 1501, -ERANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "macsec " << c.macsec << " mtu " << c.mtu);
        if (c.macsec)
            real->priv_flags |= IFF_MACSEC;
        else
            real->priv_flags &= ~IFF_MACSEC;
        rtnl_held held;
        ASSERT_EQ(dev_set_mtu(vlan, 1000), 0);
        EXPECT_EQ(dev_set_mtu(vlan, c.mtu), c.err);
        EXPECT_EQ(vlan->mtu, c.err ? 1000u : unsigned(c.mtu));
    }
}

// When a MACsec real device's MTU shrinks, each VLAN device above what its
// tag now leaves room for follows down to that limit; one below it stays.
TEST_F(MacsecReal, a_shrinking_real_mtu_brings_each_larger_vlan_mtu_to_the_limit)
{
    net_device* near = make_vlan(real, ETH_P_8021Q, 11);
    net_device* small = make_vlan(real, ETH_P_8021Q, 12);
    ASSERT_NE(near, nullptr);
    ASSERT_NE(small, nullptr);
    {
        rtnl_held held;
        ASSERT_EQ(dev_set_mtu(vlan, 1496), 0);
        ASSERT_EQ(dev_set_mtu(near, 1398), 0);
        ASSERT_EQ(dev_set_mtu(small, 1300), 0);
        ASSERT_EQ(dev_set_mtu(real, 1400), 0);
    }
    EXPECT_EQ(vlan->mtu, 1396u) << "above the real device's new MTU";
    EXPECT_EQ(near->mtu, 1396u) << "below the real device's MTU, above the limit";
    EXPECT_EQ(small->mtu, 1300u);
    del_vlan(small);
    del_vlan(near);
}

TEST(vlan_macsec, the_offload_feature_is_offered_when_the_real_device_offers_it_inside_a_tag)
{
    EXPECT_STREQ(netdev_features_strings[std::countr_zero(NETIF_F_HW_MACSEC)], "macsec-hw-offload");
    for (bool offered : {false, true}) {
        SCOPED_TRACE(offered);
        net_device* real = add_real("msreal1");
        if (offered)
            real->vlan_features |= NETIF_F_HW_MACSEC;
        net_device* v = make_vlan(real, ETH_P_8021Q, 30);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bool(v->hw_features & NETIF_F_HW_MACSEC), offered);
        EXPECT_EQ(bool(v->vlan_features & NETIF_F_HW_MACSEC), offered);
        del_vlan(v);
        del_real(real);
    }
}

}  // namespace
