// What a new namespace starts with: the fixed TCP settings, its connection
// tables sized by its creator's tcp_child_ehash_entries, the limits that
// follow from them, the buffer settings of the initial namespace and its
// default congestion control.
#include <orvek/inet_hashtables.h>
#include <orvek/list_nulls.h>
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

// Each test allocates a blank namespace record, runs tcp_sk_init() on it directly and reads back
// the fields, then hands it to release(). The record is never made the running namespace: whatever
// the init takes from a creator comes from init_net, so the tests steer it by changing init_net's
// settings first. Those settings are shared with the other tests, so each test saves the value it
// changes and puts it back.
class Namespace : public Tcp4Test {
protected:
    // A namespace record as creation hands it to the per-namespace init.
    struct net* fresh()
    {
        // Zeroed memory matters twice: the settings expected at 0 rely on it, and release() can
        // tell from a null hashinfo that no tables were attached.
        auto* n = static_cast<struct net*>(kzalloc(sizeof(struct net), GFP_KERNEL));
        EXPECT_NE(n, nullptr);
        return n;
    }
    void release(struct net* n)
    {
        inet_hashinfo* h = n->ipv4.tcp_death_row.hashinfo;
        // Only private tables are freed with the record; tcp_hashinfo belongs to the initial
        // namespace and must outlive it.
        if (h && h != &tcp_hashinfo)
            inet_pernet_hashinfo_free(h);
        kfree(n);
    }
};

TEST_F(Namespace, TheFixedDefaults)
{
    struct net* n = fresh();
    ASSERT_EQ(tcp_sk_init(n), 0);
    const auto& v4 = n->ipv4;
    EXPECT_EQ(v4.sysctl_tcp_ecn, 2);
    EXPECT_EQ(v4.sysctl_tcp_base_mss, 1024);
    EXPECT_EQ(v4.sysctl_tcp_min_snd_mss, 48);
    // Times are in jiffies, 100 to the second: 720000 is two hours, and the 7500 below is 75 s.
    EXPECT_EQ(v4.sysctl_tcp_keepalive_time, 720000);
    EXPECT_EQ(v4.sysctl_tcp_keepalive_intvl, 7500);
    EXPECT_EQ(v4.sysctl_tcp_keepalive_probes, 9);
    EXPECT_EQ(v4.sysctl_tcp_syn_retries, 6);
    EXPECT_EQ(v4.sysctl_tcp_synack_retries, 5);
    EXPECT_EQ(v4.sysctl_tcp_syncookies, 1);
    EXPECT_EQ(v4.sysctl_tcp_retries2, 15);
    EXPECT_EQ(v4.sysctl_tcp_tw_reuse, 2);
    EXPECT_EQ(v4.sysctl_tcp_fin_timeout, 6000);
    EXPECT_EQ(v4.sysctl_tcp_notsent_lowat, 0xffffffffu);
    EXPECT_EQ(v4.sysctl_tcp_early_retrans, 3);
    EXPECT_EQ(v4.sysctl_tcp_invalid_ratelimit, 50);
    EXPECT_EQ(v4.sysctl_tcp_challenge_ack_limit, 0x7fffffff);
    EXPECT_EQ(v4.sysctl_tcp_comp_sack_nr, 44);
    EXPECT_EQ(v4.sysctl_tcp_fastopen, 1);
    EXPECT_EQ(v4.sysctl_tcp_syn_linear_timeouts, 4);
    EXPECT_EQ(v4.sysctl_tcp_pingpong_thresh, 1);
    // Left at 0.
    EXPECT_EQ(v4.sysctl_tcp_rfc1337, 0);
    EXPECT_EQ(v4.sysctl_tcp_reflect_tos, 0);
    EXPECT_EQ(v4.sysctl_tcp_child_ehash_entries, 0u);
    EXPECT_EQ(refcount_read(&v4.tcp_death_row.tw_refcount), 1u);
    EXPECT_EQ(v4.tcp_fastopen_ctx, nullptr);
    release(n);
}

TEST_F(Namespace, ItsTablesComeFromItsCreatorsSetting)
{
    struct tables_case {
        unsigned child_entries;
        bool own;           // private tables
        unsigned buckets;   // established buckets used
    };
    const unsigned global = tcp_hashinfo.ehash_mask + 1;
    // A count is rounded up to a power of two, so 1000 gives 1024 buckets; 0 asks for no private
    // table, and 1 is the smallest, with a mask of 0.
    const tables_case cases[] = {
        {0, false, global},
        {1000, true, 1024},
        {1, true, 1},
        {65536, true, 65536},
    };
    const unsigned saved = init_net.ipv4.sysctl_tcp_child_ehash_entries;
    for (const tables_case& c : cases) {
        SCOPED_TRACE(c.child_entries);
        // Set before tcp_sk_init(), which reads it from the creator; the new record's own copy
        // plays no part.
        init_net.ipv4.sysctl_tcp_child_ehash_entries = c.child_entries;
        struct net* n = fresh();
        ASSERT_EQ(tcp_sk_init(n), 0);
        inet_hashinfo* h = n->ipv4.tcp_death_row.hashinfo;
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h != &tcp_hashinfo, c.own);
        EXPECT_EQ(h->ehash_mask + 1, c.buckets);
        // What "tcp_ehash_entries" reports.
        bool shared = !c.own;
        // shared goes in holding the wrong answer, so the next check passes only if the call
        // writes it.
        EXPECT_EQ(tcp_ehash_buckets(n, &shared), c.buckets);
        EXPECT_EQ(shared, !c.own);
        // Listeners and bound ports stay shared.
        EXPECT_EQ(h->lhash2, tcp_hashinfo.lhash2);
        // Integer division: 65536 buckets allow 32768 minisockets, a single bucket 0.
        EXPECT_EQ(n->ipv4.tcp_death_row.sysctl_max_tw_buckets, int(c.buckets / 2));
        // The backlog has a floor of 128: 65536 buckets give 512, while 1024 would give 8 and so
        // get 128.
        EXPECT_EQ(n->ipv4.sysctl_tcp_max_syn_backlog, int(c.buckets / 128 > 128 ? c.buckets / 128 : 128));
        // Every chain starts empty, ending in its own nulls marker.
        for (unsigned i = 0; i <= h->ehash_mask; i++)
            ASSERT_EQ(h->ehash[i].chain.first, hlist_nulls_marker(i)) << i;
        release(n);
    }
    init_net.ipv4.sysctl_tcp_child_ehash_entries = saved;
}

TEST_F(Namespace, BuffersAndCongestionControlFollowTheInitialNamespace)
{
    int saved_rmem = init_net.ipv4.sysctl_tcp_rmem[1];
    // A value set just for this test, so finding it in the new record shows it was copied from
    // init_net during init, not filled in from a constant.
    init_net.ipv4.sysctl_tcp_rmem[1] = 99999;
    struct net* n = fresh();
    ASSERT_EQ(tcp_sk_init(n), 0);
    EXPECT_EQ(n->ipv4.sysctl_tcp_rmem[1], 99999);
    EXPECT_EQ(std::memcmp(n->ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(n->ipv4.sysctl_tcp_wmem)), 0);
    // Without this, two null pointers would pass the comparison below.
    ASSERT_NE(init_net.ipv4.tcp_congestion_control, nullptr);
    EXPECT_EQ(n->ipv4.tcp_congestion_control, init_net.ipv4.tcp_congestion_control);
    init_net.ipv4.sysctl_tcp_rmem[1] = saved_rmem;
    release(n);
}

}  // namespace
}  // namespace tcp4test
