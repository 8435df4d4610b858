// Route attributes: refused requests answer with their error and message
// and leave nothing linked; metrics are parsed with their caps; a route
// without metrics shares the default block; the FIB notifier counts every
// route change of the namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>

#include "attr_buf.h"
#include "fib_lookup.h"
#include "support/own_process.h"

namespace {

using namespace orvek;

using fibtest::attr_buf;

fib_config base_config()
{
    fib_config cfg = {};
    cfg.fc_nlinfo.nl_net = &init_net;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_nlflags = NLM_F_CREATE;
    return cfg;
}

struct refusal {
    const char* name;
    u8 type;
    u8 scope;
    u32 flags;
    bool with_oif;
    int mp_extra;  // stray bytes after one multipath entry, or -1 for none
    int err;
    const char* msg;
};

const refusal refusals[] = {
    {"TypeAboveTwelve", 13, 0, 0, false, -1, -EINVAL, nullptr},
    {"LocalWithUniverseScope", RTN_LOCAL, RT_SCOPE_UNIVERSE, 0, false, -1, -EINVAL, "Invalid scope"},
    {"MulticastWithScopeNowhere", RTN_MULTICAST, RT_SCOPE_NOWHERE, 0, true, -1, -EINVAL, "Invalid scope"},
    {"DeadFlag", RTN_UNICAST, RT_SCOPE_HOST, RTNH_F_DEAD, true, -1, -EINVAL,
     "Invalid rtm_flags - can not contain DEAD or LINKDOWN"},
    {"BlackholeWithDevice", RTN_BLACKHOLE, 0, 0, true, -1, -EINVAL,
     "Gateway, device and multipath can not be specified for this route type"},
    {"StrayBytesAfterNexthops", RTN_UNICAST, RT_SCOPE_HOST, 0, false, 3, -EINVAL,
     "Invalid nexthop configuration - extra data after nexthops"},
    {"HostScopeWithTwoNexthops", RTN_UNICAST, RT_SCOPE_HOST, 0, false, 0, -EINVAL,
     "Route with host scope can not have multiple nexthops"},
};

class FibInfoRefusals : public ::testing::TestWithParam<refusal> {};

TEST_P(FibInfoRefusals, AnswerWithErrorAndMessage)
{
    const refusal& c = GetParam();
    rtnl_lock();
    fib_config cfg = base_config();
    cfg.fc_type = c.type;
    cfg.fc_scope = c.scope;
    cfg.fc_flags = c.flags;
    int lo = init_net.loopback_dev->ifindex;
    if (c.with_oif)
        cfg.fc_oif = lo;
    std::vector<u8> mp;
    if (c.mp_extra >= 0) {
        // Two entries through the loopback device, then the stray bytes.
        for (int i = 0; i < (c.mp_extra ? 1 : 2); i++) {
            rtnexthop nh = {.rtnh_len = 8, .rtnh_flags = 0, .rtnh_hops = 0, .rtnh_ifindex = lo};
            const u8* p = reinterpret_cast<const u8*>(&nh);
            mp.insert(mp.end(), p, p + 8);
        }
        mp.insert(mp.end(), size_t(c.mp_extra), u8(0));
        cfg.fc_mp = reinterpret_cast<const rtnexthop*>(mp.data());
        cfg.fc_mp_len = int(mp.size());
    }
    netlink_ext_ack extack = {};
    fib_info* fi = fib_create_info(&cfg, &extack);
    ASSERT_TRUE(IS_ERR(fi));
    EXPECT_EQ(PTR_ERR(fi), c.err);
    if (c.msg) {
        EXPECT_STREQ(extack._msg, c.msg);
    }
    rtnl_unlock();
}

INSTANTIATE_TEST_SUITE_P(Requests, FibInfoRefusals, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal>& i) { return i.param.name; });

TEST(FibMetrics, CapsAndDefaults)
{
    EXPECT_EQ(ip_fib_metrics_init(nullptr, 0, nullptr), &default_metrics);
    attr_buf b;
    b.put_u32(RTAX_MTU, 70000);
    b.put_u32(RTAX_ADVMSS, 65535);
    b.put_u32(RTAX_HOPLIMIT, 300);
    b.put_u32(RTAX_WINDOW, 1000);
    b.put_u32(RTAX_WINDOW, 2000);  // a later one of the same type wins
    metrics_block* m = ip_fib_metrics_init(b.head(), b.len(), nullptr);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(m->metrics[RTAX_MTU - 1], 65520u);
    EXPECT_EQ(m->metrics[RTAX_ADVMSS - 1], 65495u);
    EXPECT_EQ(m->metrics[RTAX_HOPLIMIT - 1], 255u);
    EXPECT_EQ(m->metrics[RTAX_WINDOW - 1], 2000u);
    EXPECT_EQ(refcount_read(&m->refcnt), 1u);
    ip_fib_metrics_put(m);
}

struct metric_refusal {
    const char* name;
    u16 type;
    std::string payload;
    const char* msg;
};

TEST(FibMetrics, RefusedAttributes)
{
    const u32 features = 0x10;
    const metric_refusal cases[] = {
        {"UnknownFeature", RTAX_FEATURES, std::string(reinterpret_cast<const char*>(&features), 4),
         "Unknown flag set in feature mask in metrics attribute"},
        {"ShortWindow", RTAX_WINDOW, std::string("\x01\x02", 2), "Invalid attribute in metrics"},
        {"UnknownAlgorithm", RTAX_CC_ALGO, std::string("nosuch\0", 7), "Unknown tcp congestion algorithm"},
        {"TypeAboveSeventeen", 18, std::string(4, '\0'), "Invalid metric type"},
    };
    for (const metric_refusal& c : cases) {
        attr_buf b;
        b.put(c.type, c.payload.data(), u16(c.payload.size()));
        netlink_ext_ack extack = {};
        metrics_block* m = ip_fib_metrics_init(b.head(), b.len(), &extack);
        ASSERT_TRUE(IS_ERR(m)) << c.name;
        EXPECT_EQ(PTR_ERR(m), -EINVAL) << c.name;
        EXPECT_STREQ(extack._msg, c.msg) << c.name;
    }
}

TEST(FibMetrics, RouteQueryProtocols)
{
    struct {
        u8 proto;
        u8 family;
        int err;
    } cases[] = {{6, 2, 0}, {17, 10, 0}, {1, 2, 0}, {1, 10, -EOPNOTSUPP}, {58, 10, 0}, {58, 2, -EOPNOTSUPP}};
    for (auto& c : cases) {
        attr_buf b;
        b.put(RTA_IP_PROTO, &c.proto, 1);
        u8 out = 0;
        netlink_ext_ack extack = {};
        EXPECT_EQ(rtm_getroute_parse_ip_proto(b.head(), &out, c.family, &extack), c.err) << int(c.proto);
        EXPECT_EQ(out, c.proto);
        if (c.err) {
            EXPECT_STREQ(extack._msg, "Unsupported ip proto");
        }
    }
}

TEST(FibNotifier, EveryRouteChangeCountsOnce)
{
    rtnl_lock();
    fib_table* tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    ASSERT_NE(tb, nullptr);
    unsigned int before = fib4_seq_read(&init_net);
    fib_config cfg = base_config();
    cfg.fc_type = RTN_UNREACHABLE;
    cfg.fc_dst = cpu_to_be32(0xC6336400u);
    cfg.fc_dst_len = 24;
    ASSERT_EQ(fib_table_insert(&init_net, tb, &cfg, nullptr), 0);
    EXPECT_EQ(fib4_seq_read(&init_net), before + 1);
    // A route behind the first one of its prefix is not announced.
    fib_config second = cfg;
    second.fc_type = RTN_PROHIBIT;
    second.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    ASSERT_EQ(fib_table_insert(&init_net, tb, &second, nullptr), 0);
    EXPECT_EQ(fib4_seq_read(&init_net), before + 1);
    // Deleting the first announces its successor as a replacement.
    ASSERT_EQ(fib_table_delete(&init_net, tb, &cfg, nullptr), 0);
    EXPECT_EQ(fib4_seq_read(&init_net), before + 2);
    ASSERT_EQ(fib_table_delete(&init_net, tb, &second, nullptr), 0);
    EXPECT_EQ(fib4_seq_read(&init_net), before + 3);
    EXPECT_EQ(fib_table_delete(&init_net, tb, &second, nullptr), -ESRCH);
    rtnl_unlock();
}

// The tables as the boot made them (once separated, local and main stay
// apart; a table made stays): the case has a process of its own.
TEST(FibTables, LocalSharesMainUntilSeparatedAndTableZeroIsMain)
{
    if (test_support::ran_in_own_process())
        return;
    rtnl_lock();
    fib_table* local = fib_new_table(&init_net, RT_TABLE_LOCAL);
    fib_table* main_tb = fib_get_table(&init_net, 0);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(main_tb, nullptr);
    EXPECT_EQ(main_tb->tb_id, u32(RT_TABLE_MAIN));
    EXPECT_EQ(local->tb_data, main_tb->tb_data);
    EXPECT_EQ(fib_get_table(&init_net, 100), nullptr);
    EXPECT_EQ(inet_addr_type(&init_net, cpu_to_be32(0)), RTN_BROADCAST);
    EXPECT_EQ(inet_addr_type(&init_net, cpu_to_be32(0xE0000001u)), RTN_MULTICAST);
    EXPECT_EQ(inet_addr_type(&init_net, cpu_to_be32(0x0A090909u)), RTN_UNICAST);
    EXPECT_EQ(inet_addr_type_table(&init_net, cpu_to_be32(0x0A090909u), 100), RTN_BROADCAST);
    rtnl_unlock();
}

}  // namespace
