// Conduit hooks: what the set-up changes on the conduit and the teardown
// puts back, the CPU port's statistics, strings and registers beside the
// conduit's own, a set-up failure at each step leaving the conduit as it
// was, the "tagging" attribute read and written through sysfs, and the
// time-stamping guard.
#include <gtest/gtest.h>

#include "dsa_rig.h"
#include "lib/fault_inject.h"
#include "lib/sysfs_text.h"
#include "support/console_capture.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/if.h>
#include <orvek/net_tstamp.h>
#include <orvek/netlink.h>
#include <orvek/sysfs.h>

// The cases run dsa_master_setup and dsa_master_teardown on a rig's conduit, then look at the
// device fields, its ethtool table and its sysfs directory. conduit_rig puts master_ops on the
// switch. Those handlers are plain function pointers that cannot capture, so they talk to the
// tests through the file-level switch_calls and hwtstamp_answer. A case that sets the conduit up
// also tears it down before its rig is destroyed.
extern std::vector<std::string> module_requests;  // tag_test.cpp

// orvek::kmem_cache_alloc_node(kmem_cache*, gfp_t, int): frame heads
ORVEK_WRAP(void*, _ZN5orvek21kmem_cache_alloc_nodeEPNS_10kmem_cacheENS_5gfp_tEi,
           (orvek::kmem_cache * c, orvek::gfp_t f, int node), (c, f, node))
// orvek::__kmalloc_node(size_t, gfp_t, int): larger frame heads
ORVEK_WRAP(void*, _ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi, (unsigned size, orvek::gfp_t f, int node), (size, f, node))

namespace master_test {

using namespace orvek;
using namespace dsatest;

namespace {

// With the terminator this fills a 32-byte string slot exactly. The four characters of "p00_"
// therefore push the last three, "1_c", and the terminator out of it.
const char long_name[] = "a_statistic_with_a_name_of_31_c";  // 31 characters
static_assert(sizeof(long_name) == 32);

std::vector<std::string> switch_calls;
// The conduit_rig constructor does not reset this, so a case that changes it has to put it back.
int hwtstamp_answer = -EOPNOTSUPP;

// The count of 2, the two 32-byte strings and the two values describe the same statistics, so they
// must change together. Handlers not assigned here stay null.
const dsa_switch_ops master_ops = [] {
    dsa_switch_ops o{};
    o.get_sset_count = [](dsa_switch*, int, int sset) { return sset == ETH_SS_STATS ? 2 : 0; };
    o.get_strings = [](dsa_switch*, int, u32 set, u8* data) {
        if (set != ETH_SS_STATS)
            return;
        std::memcpy(data, long_name, 32);
        // The caller's buffer may hold garbage, and strcpy writes only nine bytes of this slot.
        std::memset(data + 32, 0, 32);
        std::strcpy(reinterpret_cast<char*>(data + 32), "rx_bytes");
    };
    o.get_ethtool_stats = [](dsa_switch*, int, u64* data) {
        data[0] = 11;
        data[1] = 22;
    };
    o.get_regs_len = [](dsa_switch*, int) { return 8; };
    // Writes exactly the 8 bytes that get_regs_len announces and leaves regs alone, so the length
    // found in the dump's header does not come from here.
    o.get_regs = [](dsa_switch*, int, ethtool_regs* regs, void* p) { std::memset(p, 0xab, 8); };
    o.change_tag_protocol = [](dsa_switch*, dsa_tag_protocol p) {
        switch_calls.push_back("change_tag_protocol " + std::to_string(p));
        return 0;
    };
    o.port_hwtstamp_get = [](dsa_switch*, int, ifreq*) { return hwtstamp_answer; };
    o.port_hwtstamp_set = [](dsa_switch*, int, ifreq*) { return 0; };
    return o;
}();

struct conduit_rig : rig {
    conduit_rig() : rig(false)
    {
        ds.ops = &master_ops;
        switch_calls.clear();
    }
    int setup()
    {
        // The lock is held only for this call, so a case can write to sysfs afterwards without
        // holding it.
        rtnl_held r;
        return dsa_master_setup(conduit, &ports[CPU_PORT]);
    }
    void teardown()
    {
        rtnl_held r;
        dsa_master_teardown(conduit);
    }
    std::string tagging_path() { return std::string("/sys/class/net/") + conduit->name + "/dsa/tagging"; }
};

// The conduit as a set-up failure must leave it.
void expect_untouched(net_device* dev, unsigned promiscuity, const ethtool_ops* own)
{
    // The MTU is compared with a fixed 1500, so this suits only a conduit that started there;
    // promiscuity and the ethtool table are compared with values saved before the set-up.
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->promiscuity, promiscuity);
    EXPECT_EQ(dev->dsa_ptr, nullptr);
    EXPECT_EQ(dev->ethtool_ops, own);
    EXPECT_FALSE(netdev_uses_dsa(dev));
}

}  // namespace

TEST(DsaConduit, SetupHooksTheConduitAndTeardownPutsItBack)
{
    conduit_rig r;
    net_device* dev = r.conduit;
    unsigned promisc = dev->promiscuity;
    // A conduit without a table of its own gets one of the six hooks only.
    const ethtool_ops* core_default = dev->ethtool_ops;
    dev->ethtool_ops = nullptr;
    ASSERT_EQ(r.setup(), 0);
    // 1500 plus 2 bytes of tag overhead.
    EXPECT_EQ(dev->mtu, 1502u);
    EXPECT_EQ(dev->promiscuity, promisc + 1);
    EXPECT_EQ(dev->dsa_ptr, &r.ports[CPU_PORT]);
    EXPECT_TRUE(netdev_uses_dsa(dev));
    EXPECT_EQ(sysfs_text::read(r.tagging_path()), "qca\n");

    // Only the switch's statistics: its count, its strings prefixed p00_
    // and cut to 28 characters, its values.
    const ethtool_ops* ops = dev->ethtool_ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->get_sset_count(dev, ETH_SS_STATS), 2);
    u8 strings[64];
    ops->get_strings(dev, ETH_SS_STATS, strings);
    // The prefix and 28 characters fill all 32 bytes and leave no terminator, so the string is
    // built with an explicit length; a C-string compare would run on into the next slot.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(strings), 32), "p00_" + std::string(long_name, 28));
    EXPECT_STREQ(reinterpret_cast<char*>(strings + 32), "p00_rx_bytes");
    u64 stats[2] = {};
    ops->get_ethtool_stats(dev, nullptr, stats);
    EXPECT_EQ(stats[0], 11u);
    EXPECT_EQ(stats[1], 22u);
    // 208 bytes of headers, an ethtool_drvinfo followed by an ethtool_regs, then the switch's 8
    // bytes at offsets 208 to 215. The conduit has no table here, so no registers of its own come
    // first.
    ASSERT_EQ(ops->get_regs_len(dev), 208 + 8);
    std::vector<u8> dump(216, 0);
    ethtool_regs regs{};
    ops->get_regs(dev, &regs, dump.data());
    auto* drvinfo = reinterpret_cast<ethtool_drvinfo*>(dump.data());
    EXPECT_STREQ(drvinfo->driver, "dsa");
    auto* sw = reinterpret_cast<ethtool_regs*>(dump.data() + sizeof(ethtool_drvinfo));
    EXPECT_EQ(sw->len, 8u);
    EXPECT_EQ(dump[208], 0xab);
    EXPECT_EQ(dump[215], 0xab);

    r.teardown();
    expect_untouched(dev, promisc, nullptr);
    EXPECT_FALSE(sysfs_text::exists(std::string("/sys/class/net/") + dev->name + "/dsa"));
    // Put back before the rig is destroyed at the end of the scope.
    dev->ethtool_ops = core_default;
}

TEST(DsaConduit, AConduitWhoseMtuCannotGrowStillBecomesOne)
{
    conduit_rig r;
    // One below what is needed would do; 1500 rejects 1502, and the set-up logs the error and
    // carries on.
    r.conduit->max_mtu = 1500;
    test_support::console_capture con;
    ASSERT_EQ(r.setup(), 0);
    EXPECT_TRUE(con.has("error -22 setting MTU to 1502 to include DSA overhead"));
    EXPECT_EQ(r.conduit->mtu, 1500u);
    EXPECT_TRUE(netdev_uses_dsa(r.conduit));
    r.teardown();
}

TEST(DsaConduit, AFailedSetupLeavesTheConduitAsItWas)
{
    conduit_rig r;
    unsigned promisc = r.conduit->promiscuity;
    const ethtool_ops* own = r.conduit->ethtool_ops;
    {
        // The ethtool table.
        fault::scope fail;
        EXPECT_EQ(r.setup(), -ENOMEM);
    }
    expect_untouched(r.conduit, promisc, own);
    // The "dsa" group: one is there already.
    static attribute* none[] = {nullptr};
    // An empty group is enough, since only its name has to collide. The set-up then fails with
    // -EEXIST and must undo what it had already done.
    static const attribute_group squatter = {.name = "dsa", .attrs = none};
    ASSERT_EQ(sysfs_create_group(&r.conduit->dev.kobj, &squatter), 0);
    EXPECT_EQ(r.setup(), -EEXIST);
    expect_untouched(r.conduit, promisc, own);
    // Left in place, it would make the next set-up fail the same way.
    sysfs_remove_group(&r.conduit->dev.kobj, &squatter);
    // And a set-up after them works.
    ASSERT_EQ(r.setup(), 0);
    r.teardown();
}

TEST(DsaConduit, TaggingStoreCases)
{
    conduit_rig r;
    ASSERT_EQ(r.setup(), 0);
    ASSERT_EQ(dsa_switch_register_notifier(&r.ds), 0);
    // Static, like the driver below, because registration links the driver itself into a list. The
    // protocol number 99 is what switch_calls later shows.
    static const dsa_device_ops test_tagger = {
        .xmit = [](sk_buff* skb, net_device*) { return skb; },
        .rcv = [](sk_buff*, net_device*) -> sk_buff* { return nullptr; },
        .flow_dissect = nullptr, .connect = nullptr, .disconnect = nullptr, .needed_headroom = 4,
        .needed_tailroom = 4, .name = "test4", .proto = dsa_tag_protocol(99), .promisc_on_master = false};
    static dsa_tag_driver drv = {.ops = &test_tagger, .list = {}, .owner = nullptr};
    dsa_tag_driver* drivers[] = {&drv};
    dsa_tag_drivers_register(drivers, 1, nullptr);
    std::string path = r.tagging_path();

    // A successful write returns the bytes consumed, newline included: 4 here, 6 for "test4\n" and
    // 3 for a bare "qca".
    EXPECT_EQ(sysfs_text::write(path, "qca\n"), 4);  // the same: nothing changes
    EXPECT_TRUE(switch_calls.empty());
    EXPECT_EQ(sysfs_text::write(path, "\n"), -ENOPROTOOPT);
    // Drops requests left by earlier writes or other tests, so the comparison below sees this name
    // alone.
    module_requests.clear();
    EXPECT_EQ(sysfs_text::write(path, "nope\n"), -ENOPROTOOPT);
    EXPECT_EQ(module_requests, std::vector<std::string>{"dsa_tag:nope"});
    // A user device is up: no change while traffic may flow.
    EXPECT_EQ(sysfs_text::write(path, "test4"), -EBUSY);
    EXPECT_EQ(r.dst.tag_ops, r.ports[CPU_PORT].tag_ops);
    {
        rtnl_held l;
        // The devices are still up, yet the answer is not -EBUSY: the store tries for the lock
        // first and, when it is taken, asks for a restart instead of waiting.
        EXPECT_EQ(sysfs_text::write(path, "test4"), -ERESTARTNOINTR);
    }
    {
        rtnl_held l;
        for (net_device* u : r.user)
            if (u)
                dev_close(u);
        dev_close(r.conduit);
    }
    const dsa_device_ops* qca = r.dst.tag_ops;
    EXPECT_EQ(sysfs_text::write(path, "test4\n"), 6);
    EXPECT_EQ(switch_calls, std::vector<std::string>{"change_tag_protocol 99"});
    EXPECT_EQ(r.dst.tag_ops, &test_tagger);
    // The port and each user device keep their own copies of the tagger's function pointers, so
    // changing the tree's tag_ops alone would leave packets going through the old tagger.
    EXPECT_EQ(r.ports[CPU_PORT].rcv, test_tagger.rcv);
    EXPECT_EQ(dsa_slave_priv_of(r.user[1])->xmit, test_tagger.xmit);
    EXPECT_EQ(sysfs_text::read(path), "test4\n");
    // And back: the tree holds one reference on its tagger throughout.
    EXPECT_EQ(sysfs_text::write(path, "qca"), 3);
    EXPECT_EQ(r.dst.tag_ops, qca);
    EXPECT_EQ(r.ports[CPU_PORT].rcv, qca->rcv);

    // Only after the tree has gone back to its first tagger, so nothing still points at
    // test_tagger.
    dsa_tag_drivers_unregister(drivers, 1);
    dsa_switch_unregister_notifier(&r.ds);
    r.teardown();
}

TEST(DsaConduit, TimeStampingIsRefusedWhenTheSwitchTimeStampsItself)
{
    conduit_rig r;
    kernel_hwtstamp_config cfg{};
    // Only -EOPNOTSUPP means the switch does not time-stamp; success and any other error, such as
    // -EIO, both count as support and give -EBUSY.
    for (int answer : {-EOPNOTSUPP, 0, -EIO}) {
        SCOPED_TRACE(answer);
        hwtstamp_answer = answer;
        netlink_ext_ack extack{};
        // The guard needs just this pointer, so it is set by hand without a set-up and cleared
        // before the checks.
        r.conduit->dsa_ptr = &r.ports[CPU_PORT];
        int err = __dsa_master_hwtstamp_validate(r.conduit, &cfg, &extack);
        r.conduit->dsa_ptr = nullptr;
        if (answer == -EOPNOTSUPP) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(extack._msg, nullptr);
        } else {
            EXPECT_EQ(err, -EBUSY);
            EXPECT_STREQ(extack._msg, "HW timestamping not allowed on DSA master when switch supports the operation");
        }
    }
    hwtstamp_answer = -EOPNOTSUPP;
}

}  // namespace master_test
