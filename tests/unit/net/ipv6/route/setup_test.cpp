// The namespace's route set-up as boot left it, and the "net/ipv6/route" table: its defaults,
// "flush" and its collections, the two views of the minimum interval, the range of
// skip_notify_on_dev_down and the single entry offered to other user namespaces.
#include "route_fixture.h"

#include <string>

#include <orvek/cred.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

using namespace orvek;
using namespace rt6test;

namespace {

// Reads and writes the namespace's route settings through the proc handlers of a sysctl table,
// then checks the route state that start-up left in the initial namespace. Each Rt6SysctlTest
// builds a fresh table for init_net; entry() finds a row by name, and read() and write() call that
// row's handler directly. The rows lead to live fields of init_net, so a written value outlasts
// the table and a test that changes one has to put it back. The user namespace test instead builds
// a table for a bare namespace of its own.
class Rt6SysctlTest : public Rt6Test {
protected:
    ctl_table* table = nullptr;

    void SetUp() override
    {
        Rt6Test::SetUp();
        table = ipv6_route_sysctl_init(net);
        ASSERT_NE(table, nullptr);
    }
    // Frees only the table. The namespace fields its rows point to keep whatever the test wrote.
    void TearDown() override
    {
        kfree(table);
        Rt6Test::TearDown();
    }
    // Scans up to the row with a null procname. A name that is not in the table fails the test and
    // returns null, and read() and write() use the result at once, so they must be given names
    // that exist.
    ctl_table* entry(const char* name)
    {
        for (size_t i = 0; table[i].procname; i++)
            if (std::string(table[i].procname) == name)
                return &table[i];
        ADD_FAILURE() << name;
        return nullptr;
    }
    // Returns the handler's own result. The text is copied because the handler takes a writable
    // buffer, and it is passed without a trailing newline.
    int write(const char* name, const char* text)
    {
        ctl_table* t = entry(name);
        std::string buf = text;
        size_t len = buf.size();
        loff_t pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }
    // The handler changes len from the room available (63) to the bytes it produced, so "1024\n"
    // comes back with len 5. An error gives an empty string, with the code in err when the caller
    // asks for it.
    std::string read(const char* name, int* err = nullptr)
    {
        ctl_table* t = entry(name);
        char buf[64] = {};
        size_t len = sizeof(buf) - 1;
        loff_t pos = 0;
        int r = t->proc_handler(t, 0, buf, &len, &pos);
        if (err)
            *err = r;
        return std::string(buf, r ? 0 : len);
    }
};

TEST_F(Rt6SysctlTest, TheTableShowsTheNamespacesDefaults)
{
    EXPECT_EQ(ipv6_route_sysctl_table_size(net), 12u);
    // The two interval rows show one field: 500 ms is less than a whole second, so gc_min_interval
    // reads 0.
    const struct {
        const char* name;
        const char* text;
        umode_t mode;
    } cases[] = {
        {"max_size", "2147483647\n", 0644},  {"gc_thresh", "1024\n", 0644},
        {"gc_min_interval", "0\n", 0644},    {"gc_timeout", "60\n", 0644},
        {"gc_interval", "30\n", 0644},       {"gc_elasticity", "9\n", 0644},
        {"mtu_expires", "600\n", 0644},      {"min_adv_mss", "1220\n", 0644},
        {"gc_min_interval_ms", "500\n", 0644}, {"skip_notify_on_dev_down", "0\n", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.name), c.text);
        EXPECT_EQ(entry(c.name)->mode, c.mode);
    }
    EXPECT_EQ(entry("flush")->mode, 0200);
    // The row points into the namespace's own entry operations, so a write changes the threshold
    // in use there.
    EXPECT_EQ(entry("gc_thresh")->data, &net->ipv6.ip6_dst_ops->gc_thresh);
}

TEST_F(Rt6SysctlTest, FlushRunsACollectionForcedFromOneUpAndCannotBeRead)
{
    const struct {
        const char* text;
        unsigned long expiry;
        bool forced;
    } cases[] = {{"0", 0, false}, {"5", 5, true}, {"1", 1, true}, {"-3", 0, false}};
    // The wrapped fib6_run_gc records each run, so the list is emptied on every pass to count this
    // write's run alone. Zero and negative values both become expiry 0, unforced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        st().gc_runs.clear();
        EXPECT_EQ(write("flush", c.text), 0);
        ASSERT_EQ(st().gc_runs.size(), 1u);
        EXPECT_EQ(st().gc_runs[0].first, c.expiry);
        EXPECT_EQ(st().gc_runs[0].second, c.forced);
    }
    st().gc_runs.clear();
    EXPECT_EQ(write("flush", "x"), -EINVAL);
    EXPECT_TRUE(st().gc_runs.empty()) << "no collection for a value that does not parse";
    int err = 0;
    read("flush", &err);
    EXPECT_EQ(err, -EINVAL);
}

TEST_F(Rt6SysctlTest, TheMinimumIntervalHasTwoViews)
{
    // The field belongs to init_net, which the other tests share, and the defaults test expects
    // 500 ms in it.
    int saved = net->ipv6.ip6_rt_gc_min_interval;
    EXPECT_EQ(write("gc_min_interval", "2"), 0);
    EXPECT_EQ(read("gc_min_interval_ms"), "2000\n");
    EXPECT_EQ(write("gc_min_interval_ms", "1500"), 0);
    // The field counts ticks of 10 ms: 1500 ms is stored as 150. Read back in seconds, 150 / 100
    // gives 1 and the half second is dropped.
    EXPECT_EQ(net->ipv6.ip6_rt_gc_min_interval, 150);
    EXPECT_EQ(read("gc_min_interval"), "1\n");
    net->ipv6.ip6_rt_gc_min_interval = saved;
}

TEST_F(Rt6SysctlTest, SkipNotifyOnDevDownTakesZeroOrOne)
{
    EXPECT_EQ(write("skip_notify_on_dev_down", "1"), 0);
    EXPECT_EQ(net->ipv6.skip_notify_on_dev_down, 1);
    EXPECT_EQ(write("skip_notify_on_dev_down", "2"), -EINVAL);
    EXPECT_EQ(net->ipv6.skip_notify_on_dev_down, 1);
    // Besides testing zero, this puts back the default that the table test expects.
    EXPECT_EQ(write("skip_notify_on_dev_down", "0"), 0);
    EXPECT_EQ(net->ipv6.skip_notify_on_dev_down, 0);
}

TEST(Rt6SysctlUserNs, ANamespaceOfAnotherUserNamespaceSeesOnlyTheSizeLimit)
{
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(create_user_ns(c), 0);
    // Not a registered namespace, just an object with the owner and entry operations filled in.
    // The operations are borrowed from init_net.
    struct net other = {};
    other.user_ns = c->user_ns;
    other.ipv6.ip6_dst_ops = init_net.ipv6.ip6_dst_ops;
    EXPECT_EQ(ipv6_route_sysctl_table_size(&other), 1u);
    ctl_table* t = ipv6_route_sysctl_init(&other);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t[0].procname, "max_size");
    // The one row left has to lead to this namespace's own limit, not to init_net's.
    EXPECT_EQ(t[0].data, &other.ipv6.ip6_rt_max_size);
    EXPECT_EQ(t[1].procname, nullptr) << "the table ends after its first entry";
    kfree(t);
    put_cred(c);
}

TEST_F(Rt6Test, BootLeftTheInitialNamespacesRouteState)
{
    netns_ipv6& v6 = net->ipv6;
    ASSERT_NE(v6.ip6_dst_ops, nullptr);
    EXPECT_NE(v6.ip6_dst_ops, &ip6_dst_ops_template);
    EXPECT_EQ(v6.ip6_dst_ops->gc_thresh, 1024u);
    EXPECT_EQ(v6.ip6_dst_ops->gc, ip6_dst_ops_template.gc);
    EXPECT_NE(v6.ip6_dst_ops->cache, nullptr);
    EXPECT_EQ(ip6_dst_blackhole_ops.cache, v6.ip6_dst_ops->cache);
    EXPECT_NE(v6.peers, nullptr);
    fib6_info* f = v6.fib6_null_entry;
    EXPECT_EQ(f->type, RTN_UNREACHABLE);
    EXPECT_EQ(f->flags, RTF_REJECT | RTF_NONEXTHOP);
    EXPECT_EQ(f->protocol, RTPROT_KERNEL);
    EXPECT_EQ(f->metric, 0xffffffffu);
    EXPECT_EQ(f->fib6_nh[0].nh_common.nhc_dev, net->loopback_dev);
    EXPECT_EQ(v6.fib6_main_tbl->root.leaf, f) << "an empty table answers with the null entry";
    // Prohibit and policy-failed share -EACCES, so only the input handler tells those two entries
    // apart.
    const struct {
        rt6_info* rt;
        int error;
        int (*input)(sk_buff*);
    } entries[] = {
        {v6.ip6_null_entry, -ENETUNREACH, ip6_pkt_discard},
        {v6.ip6_prohibit_entry, -EACCES, ip6_pkt_prohibit},
        {v6.ip6_policy_failed_entry, -EACCES, ip6_pkt_policy_failed},
        {v6.ip6_blackhole_entry, -EINVAL, dst_discard},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.error);
        ASSERT_NE(e.rt, nullptr);
        EXPECT_EQ(e.rt->dst.route_error, e.error);
        EXPECT_EQ(e.rt->dst.input_fn, e.input);
        EXPECT_EQ(e.rt->flags, RTF_REJECT | RTF_NONEXTHOP);
        EXPECT_EQ(e.rt->dst.validity, DST_OBSOLETE_FORCE_CHK);
        EXPECT_EQ(e.rt->dst.family_ops, v6.ip6_dst_ops);
        EXPECT_TRUE(dst_metrics_read_only(&e.rt->dst));
        EXPECT_EQ(e.rt->dst.device, net->loopback_dev);
        // Holds because start_once() gave the loopback device its IPv6 state before setting up the
        // special entries again.
        EXPECT_EQ(e.rt->idev, __in6_dev_get(net->loopback_dev));
    }
}

}  // namespace
