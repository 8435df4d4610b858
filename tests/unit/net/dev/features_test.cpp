// Feature negotiation against a model of the dependency rules: random
// wanted, hardware and current sets on drivers that veto bits, refuse,
// store the set themselves or accept; the resulting features, the events
// and the one warning are compared with the model's. Then the switching
// off of large receive offload across an upper device, and the merge rule.
#include <random>

#include "dev_support.h"

namespace features_test {

using namespace orvek;
using namespace devtest;

namespace {

using F = netdev_features_t;
constexpr F bit(unsigned n) { return 1ull << n; }

// The model of the dependency rules, written from the rule list; `warned`
// tells whether the mixed-checksum rule fired.
F model_fix(F f, F gso_partial, bool* warned)
{
    const F SG = bit(0), IPC = bit(1), HWC = bit(3), IP6C = bit(4), GSO = bit(11), LRO = bit(15), TSO = bit(16),
            ECN = bit(18), MANGLE = bit(19), TSO6 = bit(20), PARTIAL = bit(28), UDPL4 = bit(33), RXCSUM = bit(40),
            FCS = bit(43), TLSTX = bit(53), TLSRX = bit(54), GROHW = bit(55);
    const F ALLTSO = TSO | ECN | MANGLE | TSO6;
    *warned = false;
    if ((f & HWC) && (f & (IPC | IP6C))) {
        *warned = true;
        f &= ~(IPC | IP6C);
    }
    if ((f & ALLTSO) && !(f & SG)) f &= ~ALLTSO;
    if ((f & TSO) && !(f & (HWC | IPC))) f &= ~(TSO | ECN);
    if ((f & TSO6) && !(f & (HWC | IP6C))) f &= ~TSO6;
    if ((f & MANGLE) && !(f & TSO)) f &= ~MANGLE;
    if ((f & ALLTSO) == ECN) f &= ~ECN;
    if ((f & GSO) && !(f & SG)) f &= ~GSO;
    if ((f & gso_partial) && !(f & PARTIAL)) f &= ~gso_partial;
    if (!(f & RXCSUM)) f &= ~GROHW;
    if (f & FCS) f &= ~(LRO | GROHW);
    if ((f & GROHW) && (f & LRO)) f &= ~LRO;
    bool csum = (f & HWC) || ((f & IPC) && (f & IP6C));
    if ((f & TLSTX) && !csum) f &= ~TLSTX;
    if ((f & TLSRX) && !(f & RXCSUM)) f &= ~TLSRX;
    if ((f & UDPL4) && !csum) f &= ~UDPL4;
    return f;
}

// The bits the rules and events look at, plus two the rules never touch.
constexpr unsigned rule_bits[] = {0, 1, 3, 4, 5, 6, 9, 11, 15, 16, 18, 19, 20, 21, 24, 25, 28, 30,
                                  33, 40, 41, 43, 47, 52, 53, 54, 55, 62};

// A driver whose veto and answer the test sets.
enum class answer { none, accept, refuse, stores_itself };
struct driver {
    F veto = 0;  // bits its fix operation removes (with a fix operation)
    bool has_fix = false;
    answer set = answer::none;
    std::vector<unsigned long long> set_calls;
};
driver* drv;

F fix_op(net_device*, F f) { return f & ~drv->veto; }
int set_op(net_device* dev, F f)
{
    drv->set_calls.push_back(f);
    switch (drv->set) {
    case answer::refuse:
        return -EIO;
    case answer::stores_itself:
        dev->features = f;
        return 1;
    default:
        return 0;
    }
}

net_device_ops ops_for(const driver& d)
{
    net_device_ops o = test_nic::ops;
    if (d.has_fix)
        o.ndo_fix_features = fix_op;
    if (d.set != answer::none)
        o.ndo_set_features = set_op;
    return o;
}

}  // namespace

TEST(netdev_update_features, follows_the_rule_model_over_random_sets_and_drivers)
{
    std::mt19937_64 rng(0x5eed);
    global_recorder rec;
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    const net_device_ops* saved = nic->netdev_ops;
    for (int round = 0; round < 3000; round++) {
        auto random_set = [&](unsigned percent) {
            F f = 0;
            for (unsigned b : rule_bits)
                if (rng() % 100 < percent)
                    f |= bit(b);
            return f;
        };
        driver d;
        drv = &d;
        d.has_fix = rng() % 2;
        d.veto = d.has_fix ? random_set(10) : 0;
        d.set = answer(rng() % 4);
        net_device_ops ops = ops_for(d);
        nic->netdev_ops = &ops;
        nic->features = random_set(50);
        nic->hw_features = random_set(50);
        nic->wanted_features = random_set(50);
        nic->gso_partial_features = (rng() % 2) ? (bit(24) | bit(25)) : 0;
        // Now and then a subscriber refuses the C-VLAN filter push.
        bool refuse_cvlan = rng() % 4 == 0;
        rec.refusals.clear();
        if (refuse_cvlan)
            rec.refusals.push_back({NETDEV_CVLAN_FILTER_PUSH_INFO, "", -ENOSPC});

        F old = nic->features;
        F requested = (old & ~nic->hw_features) | nic->wanted_features;
        if (d.has_fix)
            requested &= ~d.veto;
        bool warned;
        F computed = model_fix(requested, nic->gso_partial_features, &warned);

        // The model of what happens.
        std::vector<std::string> events;
        F expect = old;
        bool driver_called = computed != old && d.set != answer::none;
        if (computed != old) {
            if (d.set == answer::refuse) {
                events.push_back("NETDEV_FEAT_CHANGE tnic0");
            } else if (d.set == answer::stores_itself) {
                expect = computed;
                events.push_back("NETDEV_FEAT_CHANGE tnic0");
            } else {
                expect = computed;
                F diff = computed ^ old;
                int err = 0;
                if (diff & NETIF_F_RX_UDP_TUNNEL_PORT)
                    events.push_back(computed & NETIF_F_RX_UDP_TUNNEL_PORT ? "NETDEV_UDP_TUNNEL_PUSH_INFO tnic0"
                                                                           : "NETDEV_UDP_TUNNEL_DROP_INFO tnic0");
                if (diff & NETIF_F_HW_VLAN_CTAG_FILTER) {
                    if (computed & NETIF_F_HW_VLAN_CTAG_FILTER) {
                        events.push_back("NETDEV_CVLAN_FILTER_PUSH_INFO tnic0");
                        if (refuse_cvlan)
                            err = -ENOSPC;
                    } else {
                        events.push_back("NETDEV_CVLAN_FILTER_DROP_INFO tnic0");
                    }
                }
                if (diff & NETIF_F_HW_VLAN_STAG_FILTER)
                    events.push_back(computed & NETIF_F_HW_VLAN_STAG_FILTER ? "NETDEV_SVLAN_FILTER_PUSH_INFO tnic0"
                                                                            : "NETDEV_SVLAN_FILTER_DROP_INFO tnic0");
                if (err == 0)
                    events.push_back("NETDEV_FEAT_CHANGE tnic0");
            }
        }

        libtest::log_capture log;
        rec.take();
        {
            rtnl lock;
            netdev_update_features(nic.dev);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(nic->features, expect);
        ASSERT_EQ(rec.take(), events);
        ASSERT_EQ(d.set_calls.size(), driver_called ? 1u : 0u);
        if (driver_called) {
            ASSERT_EQ(d.set_calls[0], computed);
        }
        ASSERT_EQ(log.text().find("tnic0: mixed HW and IP checksum settings.") != std::string::npos, warned);
        ASSERT_EQ(log.text().find("set_features() failed (-5)") != std::string::npos, driver_called &&
                                                                                        d.set == answer::refuse);
    }
    rec.refusals.clear();
    nic->netdev_ops = saved;
}

TEST(netdev_update_features, answers_by_case)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    const net_device_ops* saved = nic->netdev_ops;
    struct row {
        answer set;
        F features, wanted;
        int result;
    };
    const row rows[] = {
        {answer::accept, 0, NETIF_F_SG, 1},
        {answer::accept, NETIF_F_SG, NETIF_F_SG, 0},         // unchanged: the driver is not asked
        {answer::refuse, 0, NETIF_F_SG, -1},
        {answer::stores_itself, 0, NETIF_F_SG, 1},
        {answer::none, 0, NETIF_F_SG | NETIF_F_TSO, 1},        // TSO needs a checksum: only SG stays
    };
    for (const row& r : rows) {
        driver d;
        d.set = r.set;
        drv = &d;
        net_device_ops ops = ops_for(d);
        nic->netdev_ops = &ops;
        nic->features = r.features;
        nic->hw_features = NETIF_F_SG | NETIF_F_TSO;
        nic->wanted_features = r.wanted;
        rtnl lock;
        EXPECT_EQ(__netdev_update_features(nic.dev), r.result);
    }
    EXPECT_EQ(nic->features, NETIF_F_SG);
    nic->netdev_ops = saved;
}

TEST(netdev_update_features, an_upper_device_without_lro_switches_it_off_below)
{
    global_recorder rec;
    registered_nic upper, low1, low2;
    ASSERT_TRUE(upper.dev && low1.dev && low2.dev);
    // The second lower driver cannot turn large receive offload off.
    net_device_ops keep_lro = test_nic::ops;
    keep_lro.ndo_set_features = [](net_device*, F) { return -EIO; };
    const net_device_ops* saved = low2->netdev_ops;
    for (net_device* l : {low1.dev, low2.dev}) {
        l->hw_features |= NETIF_F_LRO;
        l->wanted_features |= NETIF_F_LRO;
        l->features |= NETIF_F_LRO;
    }
    upper->hw_features |= NETIF_F_LRO;
    upper->wanted_features &= ~NETIF_F_LRO;
    {
        rtnl lock;
        ASSERT_EQ(netdev_upper_dev_link(low1.dev, upper.dev, nullptr), 0);
        ASSERT_EQ(netdev_upper_dev_link(low2.dev, upper.dev, nullptr), 0);
        // A lower device's own update keeps the bit off while the upper
        // device does not want it.
        low1->features |= NETIF_F_LRO;
        low2->netdev_ops = &keep_lro;
        rec.take();
        libtest::log_capture log;
        upper->features |= NETIF_F_LRO;
        netdev_update_features(upper.dev);
        EXPECT_FALSE(upper->features & NETIF_F_LRO);
        EXPECT_FALSE(low1->features & NETIF_F_LRO);
        EXPECT_FALSE(low1->wanted_features & NETIF_F_LRO);
        EXPECT_TRUE(low2->features & NETIF_F_LRO);
        EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_FEAT_CHANGE tnic1", "NETDEV_FEAT_CHANGE tnic0"}));
        EXPECT_NE(log.text().find("netdevice: tnic0: failed to disable 0x0000000000008000 on tnic2!"),
                  std::string::npos)
            << log.text();

        log.clear();
        dev_disable_lro(upper.dev);
        EXPECT_NE(log.text().find("netdevice: tnic2: failed to disable LRO!"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("tnic1: failed to disable LRO!"), std::string::npos);
        netdev_upper_dev_unlink(low1.dev, upper.dev);
        netdev_upper_dev_unlink(low2.dev, upper.dev);
        low2->netdev_ops = saved;
    }
}

TEST(netdev_increment_features, merge_table)
{
    const F all_csum = NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    struct row {
        F all, one, mask, expect;
    };
    const row rows[] = {
        // One-for-all bits are added when the lower device has them.
        {0, NETIF_F_SG, NETIF_F_SG, NETIF_F_SG},
        // ...but only within the mask (VLAN-challenged is always in it).
        {0, NETIF_F_SG | NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
        // All-for-all bits go when one lower device lacks them.
        {NETIF_F_NOCACHE_COPY | NETIF_F_FSO, NETIF_F_FSO, ~0ull, NETIF_F_FSO},
        // Bits of neither group are never added.
        {0, NETIF_F_LRO, ~0ull, 0},
        // A generic checksum in the mask admits the protocol checksums...
        {0, all_csum, NETIF_F_HW_CSUM, all_csum},
        // ...and a generic checksum in the result replaces them.
        {NETIF_F_HW_CSUM, NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
        {NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
    };
    for (const row& r : rows)
        EXPECT_EQ(netdev_increment_features(r.all, r.one, r.mask), r.expect) << std::hex << r.all << " " << r.one;
}

}  // namespace features_test
