// IPv4 reassembly: datagrams cut by scapy come back whole in any order,
// the discard rules (a short last fragment, CE with Not-ECT, oversize),
// duplicates and overlaps, the runs of the queue engine, the memory limit,
// expiry with its ICMP error, the reorder distance, the sysctl bounds, the
// packet-socket entry point and a random model check.
#include <algorithm>
#include <random>

#include <orvek/net_sysctl.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/sysctl.h>

#include "frag_support.h"
#include "lib/test_support.h"

namespace fragtest {
namespace {

class Reasm : public FragTest {};

// The step of 13 is odd, so no byte value repeats within 256 bytes and a fragment put in the wrong
// place shows. Seed 1 gives 1, 14, 27.
bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 13 + seed);
    return b;
}

bytes slice(const bytes& b, size_t from, size_t to) { return bytes(b.begin() + long(from), b.begin() + long(to)); }

TEST_F(Reasm, TwoFragmentsMakeTheScapyDatagramInEitherOrder)
{
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "last first" : "in order");
        const bytes& a = frame(reversed ? "two.1" : "two.0");
        const bytes& b = frame(reversed ? "two.0" : "two.1");
        EXPECT_EQ(defrag(a), -EINPROGRESS);
        // A waiting fragment is charged to the directory until its datagram is delivered or
        // dropped.
        EXPECT_GT(fqdir_frag_mem(dir), 0);
        sk_buff* skb = nullptr;
        ASSERT_EQ(defrag(b, IP_DEFRAG_LOCAL_DELIVER, &skb), 0);
        // One header of 20 bytes and 2000 of payload. The larger fragment was 1500 bytes long, so
        // it brought 1480 of them and the other 520.
        EXPECT_EQ(skb->len, 2020u);
        EXPECT_EQ(skb_bytes(skb), frame("two.whole"));
        EXPECT_EQ(IPCB(skb)->max_frag_len, 1500);
        EXPECT_FALSE(IPCB(skb)->cb_flags & IP4CB_FRAG_PMTU);
        // The queue is gone; only the delivered packet is left.
        EXPECT_EQ(fqdir_frag_mem(dir), 0);
        rcu_read_guard g;
        EXPECT_TRUE(queues().empty());
    }
}

TEST_F(Reasm, DiscardedDatagrams)
{
    // Every fragment but the last one sent must be held; last_result is for the one with index
    // fragments - 1.
    struct Case {
        const char* name;
        int fragments;
        int last_result;
    };
    const Case cases[] = {
        {"short_last", 2, -EINVAL},  // a last fragment ending below bytes held
        {"ce_notect", 2, -EINVAL},   // CE with Not-ECT
        {"oversize", 45, -E2BIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libtest::log_capture log;
        for (int i = 0; i < c.fragments - 1; i++)
            ASSERT_EQ(defrag(frame(std::string(c.name) + "." + std::to_string(i))), -EINPROGRESS) << i;
        EXPECT_EQ(defrag(frame(std::string(c.name) + "." + std::to_string(c.fragments - 1))), c.last_result);
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(fqdir_frag_mem(dir), 0);
        {
            rcu_read_guard g;
            EXPECT_TRUE(queues().empty());
        }
        pr_info("\n");
        bool logged = log.text().find("IPv4: Oversized IP packet from 10.0.0.2") != std::string::npos;
        // Only the oversize case may log this; the other two are dropped without it.
        EXPECT_EQ(logged, c.last_result == -E2BIG) << log.text();
    }
}

TEST_F(Reasm, CeWithEctBecomesCe)
{
    EXPECT_EQ(defrag(frame("ce_ect.0")), -EINPROGRESS);
    sk_buff* skb = nullptr;
    ASSERT_EQ(defrag(frame("ce_ect.1"), IP_DEFRAG_LOCAL_DELIVER, &skb), 0);
    // The two low bits of tos are the ECN field and 3 is CE. Changing them alters the header, so
    // the checksum tested below must have been made again.
    EXPECT_EQ(ip_hdr(skb)->tos & 3, 3);
    EXPECT_EQ(ip_fast_csum(ip_hdr(skb), 5), 0);
}

TEST_F(Reasm, DfFragmentMarksTheDatagramForPathMtu)
{
    EXPECT_EQ(defrag(frame("df.1")), -EINPROGRESS);
    sk_buff* skb = nullptr;
    ASSERT_EQ(defrag(frame("df.0"), IP_DEFRAG_LOCAL_DELIVER, &skb), 0);
    EXPECT_TRUE(IPCB(skb)->cb_flags & IP4CB_FRAG_PMTU);
    EXPECT_EQ(IPCB(skb)->max_frag_len, 1500);
    EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->frag_off), IP_DF);
    EXPECT_EQ(skb_bytes(skb), frame("df.whole"));
}

TEST_F(Reasm, DuplicateIsDroppedAndOverlapKills)
{
    const bytes data = pattern(48, 1);
    // 0-16 twice: the second is a duplicate and the queue stays.
    EXPECT_EQ(defrag(make_frag(5, 0, slice(data, 0, 16), true)), -EINPROGRESS);
    // A dropped duplicate and a killed datagram both return -EINVAL, so the queue itself has to be
    // looked at to tell them apart.
    EXPECT_EQ(defrag(make_frag(5, 0, slice(data, 0, 16), true)), -EINVAL);
    {
        rcu_read_guard g;
        EXPECT_EQ(queues().size(), 1u);
    }
    // 8-24 reaches past the held run: the whole datagram goes.
    EXPECT_EQ(defrag(make_frag(5, 8, slice(data, 8, 24), true)), -EINVAL);
    // Bytes 8-16 were held already while 16-24 were new, so this was no duplicate.
    EXPECT_EQ(fqdir_frag_mem(dir), 0);
    {
        rcu_read_guard g;
        EXPECT_TRUE(queues().empty());
    }
    // A zero-length fragment is refused.
    EXPECT_EQ(defrag(make_frag(6, 8, {}, true)), -EINVAL);
}

// One node of the queue's tree: a run of fragments that follow on from each other, described by
// its first one.
struct RunView {
    int offset;
    int run_len;
    int members;
};

// Goes through the tree in offset order and counts each run along next_frag. The queue must stay
// put meanwhile: the caller holds the RCU read lock and sends no fragments.
std::vector<RunView> runs_of(inet_frag_queue* q)
{
    std::vector<RunView> v;
    for (rb_node* n = rb_first(&q->rb_fragments); n; n = rb_next(n)) {
        sk_buff* head = container_of(n, sk_buff, rbnode);
        int members = 0;
        for (sk_buff* s = head; s; s = FRAG_CB(s)->next_frag)
            members++;
        v.push_back({FRAG_CB(head)->offset, FRAG_CB(head)->frag_run_len, members});
    }
    return v;
}

TEST_F(Reasm, RunsOfTheQueue)
{
    const bytes data = pattern(64, 2);
    struct Step {
        unsigned off, end;
        int result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::tuple<int, int, int>> runs;  // offset, run length, members
    };
    // A fragment joins a run only at the end of the tail, the run furthest along. In "gap filled"
    // the tail is 16-24, so 8-16 touches a neighbour on both sides and still becomes a run of its
    // own; in "gap after the tail" 24-32 follows 16-24 directly and joins it, giving offset 16,
    // length 16, two members.
    const Case cases[] = {
        {"in order", {{0, 8, -EINPROGRESS}, {8, 16, -EINPROGRESS}, {16, 24, -EINPROGRESS}}, {{0, 24, 3}}},
        {"duplicate inside the run",
         {{0, 8, -EINPROGRESS}, {8, 16, -EINPROGRESS}, {16, 24, -EINPROGRESS}, {8, 16, -EINVAL}},
         {{0, 24, 3}}},
        // Wholly inside a held run counts as a duplicate as well.
        {"inside the run", {{0, 8, -EINPROGRESS}, {8, 16, -EINPROGRESS}, {16, 24, -EINPROGRESS}, {4, 12, -EINVAL}},
         {{0, 24, 3}}},
        {"gap filled", {{16, 24, -EINPROGRESS}, {0, 8, -EINPROGRESS}, {8, 16, -EINPROGRESS}},
         {{0, 8, 1}, {8, 8, 1}, {16, 8, 1}}},
        {"gap after the tail", {{0, 8, -EINPROGRESS}, {16, 24, -EINPROGRESS}, {24, 32, -EINPROGRESS}},
         {{0, 8, 1}, {16, 16, 2}}},
    };
    u16 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        id++;
        // MF is set throughout, so no datagram completes and the queue is left to be looked at.
        for (const Step& s : c.steps)
            EXPECT_EQ(defrag(make_frag(id, s.off, slice(data, s.off, s.end), true)), s.result) << s.off;
        std::vector<std::tuple<int, int, int>> got;
        size_t nqueues;
        {
            rcu_read_guard g;
            std::vector<inet_frag_queue*> qs = queues();
            nqueues = qs.size();
            if (nqueues == 1)
                for (const RunView& r : runs_of(qs[0]))
                    got.emplace_back(r.offset, r.run_len, r.members);
        }
        EXPECT_EQ(nqueues, 1u);
        EXPECT_EQ(got, c.runs);
        drain();
    }
    // Overlapping the tail's end, and reaching into a later run, kill.
    const std::vector<std::vector<Step>> killers = {
        {{0, 16, -EINPROGRESS}, {8, 24, -EINVAL}},
        {{24, 32, -EINPROGRESS}, {0, 8, -EINPROGRESS}, {16, 32, -EINVAL}},
    };
    // In the first, 8-24 starts inside the tail 0-16. In the second, 16-32 starts in the gap but
    // runs into 24-32.
    for (const auto& steps : killers) {
        id++;
        for (const Step& s : steps)
            EXPECT_EQ(defrag(make_frag(id, s.off, slice(data, s.off, s.end), true)), s.result) << s.off;
        rcu_read_guard g;
        EXPECT_TRUE(queues().empty());
    }
}

TEST_F(Reasm, CompletingFragmentNotFirstCarriesTheFirstHeader)
{
    const bytes data = pattern(24, 3);
    EXPECT_EQ(defrag(make_frag(7, 0, slice(data, 0, 8), true, 0, false)), -EINPROGRESS);
    EXPECT_EQ(defrag(make_frag(7, 16, slice(data, 16, 24), false)), -EINPROGRESS);
    sk_buff* skb = nullptr;
    // The middle fragment completes it; the packet handed in is the datagram.
    ASSERT_EQ(defrag(make_frag(7, 8, slice(data, 8, 16), true), IP_DEFRAG_LOCAL_DELIVER, &skb), 0);
    bytes whole = skb_bytes(skb);
    ASSERT_EQ(whole.size(), 44u);
    EXPECT_EQ(slice(whole, 20, 44), data);
    EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->tot_len), 44);
    // The fragment handed in last carried MF and offset 8; none of that may remain in the header.
    EXPECT_EQ(ip_hdr(skb)->frag_off, be16(0));
    EXPECT_EQ(ip_fast_csum(ip_hdr(skb), 5), 0);
}

TEST_F(Reasm, MemoryLimitRefusesNewQueues)
{
    // A limit of 0 refuses even the first queue, with nothing held yet.
    dir->mem_high = 0;
    EXPECT_EQ(defrag(frame("two.0")), -ENOMEM);
    dir->mem_high = 8000;
    int refused = 0, queued = 0;
    // Twenty datagrams that never complete, each needing a queue. How many fit under 8000 depends
    // on the memory charged for a buffer, not just its 1500 bytes, so the checks ask for some of
    // both results and not for a number.
    for (u16 id = 1; id <= 20; id++) {
        int r = defrag(make_frag(id, 0, pattern(1480, id), true));
        if (r == -ENOMEM)
            refused++;
        else if (r == -EINPROGRESS)
            queued++;
    }
    EXPECT_GT(queued, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(queued + refused, 20);
    // Above the limit lookups stop as well, until the queues expire.
    EXPECT_EQ(defrag(make_frag(1, 1480, pattern(8, 1), false)), -ENOMEM);
    drain();
    EXPECT_EQ(fqdir_frag_mem(dir), 0);
}

TEST_F(Reasm, KillingTwiceDropsTheTableReferenceOnce)
{
    EXPECT_EQ(defrag(frame("two.0")), -EINPROGRESS);
    rcu_read_guard g;
    std::vector<inet_frag_queue*> qs = queues();
    ASSERT_EQ(qs.size(), 1u);
    inet_frag_queue* q = qs[0];
    // With no fragment being handled two references remain, the timer's and the table's.
    EXPECT_EQ(refcount_read(&q->refcnt), 2u);
    int refs = 0;
    // The queue's lock is also taken in softirq context, by the timer and the receive path, so
    // bottom halves are off while it is held.
    local_bh_disable();
    spin_lock(&q->lock);
    inet_frag_kill(q, &refs);
    inet_frag_kill(q, &refs);
    spin_unlock(&q->lock);
    local_bh_enable();
    EXPECT_EQ(refs, 2);  // the timer's and the table's, once each
    EXPECT_TRUE(queues().empty());
    // Killing only counts the references; this gives them up and may free q, so it comes after the
    // unlock.
    inet_frag_putn(q, refs);
}

TEST_F(Reasm, ExpirySendsTimeExceededOnlyWithTheFirstFragment)
{
    // Ticks, at 100 a second (SysctlBounds writes 2 seconds and reads 200), so a queue lives about
    // 20 ms.
    dir->timeout = 2;
    struct Case {
        const char* name;
        const char* fragment;
        u32 user;
        u16 route_type;
        bool icmp;
    };
    // The error quotes the first fragment, so without it there is none. For a packet socket it is
    // not sent; for connection tracking it depends on the route being local. The user value of
    // CONNTRACK_IN + 5 checks that the rule holds beyond the one constant.
    const Case cases[] = {
        {"first fragment, local delivery", "two.0", IP_DEFRAG_LOCAL_DELIVER, RTN_LOCAL, true},
        {"last fragment only", "two.1", IP_DEFRAG_LOCAL_DELIVER, RTN_LOCAL, false},
        {"packet socket", "two.0", IP_DEFRAG_AF_PACKET, RTN_LOCAL, false},
        {"connection tracking, forwarded", "two.0", IP_DEFRAG_CONNTRACK_IN + 5, RTN_UNICAST, false},
        {"connection tracking, local", "two.0", IP_DEFRAG_CONNTRACK_IN + 5, RTN_LOCAL, true},
        {"router alert, forwarded", "two.0", IP_DEFRAG_CALL_RA_CHAIN, RTN_UNICAST, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        routes().type = c.route_type;
        EXPECT_EQ(defrag(frame(c.fragment), c.user), -EINPROGRESS);
        // Waits up to 50 times 20 ms for the timer. drain() would not do, as it throws away the
        // ICMP records checked next.
        for (int i = 0; i < 50 && fqdir_frag_mem(dir); i++)
            msleep(20);
        EXPECT_EQ(fqdir_frag_mem(dir), 0);
        std::vector<icmp_record> errs = icmp_errors();
        ASSERT_EQ(errs.size(), c.icmp ? 1u : 0u);
        if (c.icmp) {
            // Type 11 is time exceeded, and code 1 says it was reassembly that ran out of time.
            EXPECT_EQ(errs[0].type, 11);
            EXPECT_EQ(errs[0].code, 1);
            // The quoted header is the first fragment's.
            EXPECT_EQ(std::memcmp(errs[0].quoted, frame("two.0").data(), 20), 0);
        }
    }
    // A failed route lookup sends nothing.
    routes().err = -EINVAL;
    // err stays set when the test ends; SetUp clears it for the next one.
    EXPECT_EQ(defrag(frame("two.0")), -EINPROGRESS);
    for (int i = 0; i < 50 && fqdir_frag_mem(dir); i++)
        msleep(20);
    EXPECT_TRUE(icmp_errors().empty());
}

TEST_F(Reasm, ReorderDistanceRestartsAQueueLeftBehind)
{
    // Each fragment from a source moves its peer's counter on by one. With 63 others between, the
    // last fragment is 64 after the first, which the limit of 64 still allows; with 64 others it
    // is 65 after and the queue starts over.
    for (int between : {63, 64}) {
        SCOPED_TRACE(between);
        // A source of its own, so that its peer's counter starts afresh.
        be32 src = ip4(10, 7, 0, u8(between));
        const bytes data = pattern(32, 4);
        u16 id = u16(1000 + between);
        EXPECT_EQ(defrag(make_frag(id, 0, slice(data, 0, 16), true, 0, false, src)), -EINPROGRESS);
        // Each of these opens a queue of its own and never completes, having no first or last
        // fragment.
        for (int i = 0; i < between; i++)
            EXPECT_EQ(defrag(make_frag(u16(2000 + i), 8, pattern(8, 5), true, 0, false, src)), -EINPROGRESS);
        int r = defrag(make_frag(id, 16, slice(data, 16, 32), false, 0, false, src));
        if (between == 63) {
            EXPECT_EQ(r, 0);
        } else {
            // The first fragment was forgotten: the datagram waits again.
            EXPECT_EQ(r, -EINPROGRESS);
        }
        drain();
        delivered.clear();
    }
}

TEST_F(Reasm, NamespaceExitFreesAPendingQueueOnce)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(net));
    fqdir* ndir = net->ipv4.fqdir;
    ASSERT_NE(ndir, nullptr);
    ASSERT_NE(ndir, dir);
    EXPECT_EQ(ndir->mem_high, IPFRAG_HIGH_THRESH_DEFAULT);
    // Its sysctl table is a copy bound to its own directory.
    const ctl_table* t = net->ipv4.frags_hdr->ctl_table_arg;
    EXPECT_NE(t, init_net.ipv4.frags_hdr->ctl_table_arg);
    EXPECT_EQ(t[0].data, &ndir->mem_high);
    sk_buff* skb = to_skb(frame("two.0"), net->loopback_dev);
    local_bh_disable();
    EXPECT_EQ(ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    local_bh_enable();
    inet_frag_queue* q;
    {
        rcu_read_guard g;
        std::vector<inet_frag_queue*> qs;
        rhashtable_iter it;
        rhashtable_walk_enter(&ndir->table, &it);
        rhashtable_walk_start(&it);
        for (void* p; (p = rhashtable_walk_next(&it));)
            if (!IS_ERR(p))
                qs.push_back(static_cast<inet_frag_queue*>(p));
        rhashtable_walk_stop(&it);
        rhashtable_walk_exit(&it);
        ASSERT_EQ(qs.size(), 1u);
        q = qs[0];
    }
    EXPECT_TRUE(timer_pending(&q->timer));
    // Read before put_net, as the queue that holds the pointer is freed with the namespace.
    inet_peer* peer = container_of(q, ip4_frag_queue, q)->src_peer;
    ASSERT_NE(peer, nullptr);
    routes().putpeer_calls.clear();
    put_net(net);
    // The namespace is taken down in the background, hence the polling, for 2 s at most. The
    // further 100 ms give a second release time to show, so a count of 1 means once.
    for (int i = 0; i < 100 && !routes().putpeer_calls.count(peer); i++)
        msleep(20);
    msleep(100);
    EXPECT_EQ(routes().putpeer_calls[peer], 1);
    // Nothing of it reached the initial namespace.
    EXPECT_EQ(fqdir_frag_mem(dir), 0);
}

// Looks through the four entries of init_net's table; null for any other name. The const goes
// because proc_handler takes a plain pointer.
ctl_table* frag_sysctl(const char* name)
{
    const ctl_table* t = init_net.ipv4.frags_hdr->ctl_table_arg;
    for (int i = 0; i < 4; i++)
        if (std::strcmp(t[i].procname, name) == 0)
            return const_cast<ctl_table*>(&t[i]);
    return nullptr;
}

int write_sysctl(const char* name, const char* text)
{
    ctl_table* t = frag_sysctl(name);
    EXPECT_NE(t, nullptr) << name;
    if (!t)
        return -ENOENT;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    int r = t->proc_handler(t, 1, buf, &len, &pos);
    return r;
}

TEST_F(Reasm, SysctlBounds)
{
    EXPECT_EQ(dir->mem_high, IPFRAG_HIGH_THRESH_DEFAULT);
    EXPECT_EQ(dir->mem_low, IPFRAG_LOW_THRESH_DEFAULT);
    EXPECT_EQ(dir->timeout, 3000);
    EXPECT_EQ(dir->max_distance, 64);
    struct Case {
        const char* name;
        const char* value;
        bool ok;
    };
    // Run in this order: each accepted value stays in force for the next case, and the checks
    // after the loop read what is left.
    const Case cases[] = {
        {"ipfrag_high_thresh", "3000000", false},  // below the low threshold
        {"ipfrag_low_thresh", "5000000", false},   // above the high threshold
        {"ipfrag_max_dist", "-1", false},
        {"ipfrag_high_thresh", "3145728", true},
        {"ipfrag_low_thresh", "1000", true},
        {"ipfrag_time", "2", true},
        {"ipfrag_max_dist", "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        long high = dir->mem_high, low = dir->mem_low;
        int r = write_sysctl(c.name, c.value);
        if (c.ok) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(r, -EINVAL);
            EXPECT_EQ(dir->mem_high, high);
            EXPECT_EQ(dir->mem_low, low);
        }
    }
    EXPECT_EQ(dir->mem_high, 3145728);
    EXPECT_EQ(dir->mem_low, 1000);
    EXPECT_EQ(dir->timeout, 200);
    EXPECT_EQ(dir->max_distance, 0);
    // Both thresholds at 0: every fragment is lost.
    EXPECT_EQ(write_sysctl("ipfrag_low_thresh", "0"), 0);
    // The low threshold went to 0 first, because a high one below it is refused.
    EXPECT_EQ(write_sysctl("ipfrag_high_thresh", "0"), 0);
    EXPECT_EQ(defrag(frame("two.0")), -ENOMEM);
    EXPECT_EQ(defrag(frame("two.1")), -ENOMEM);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(Reasm, PacketSocketEntryPoint)
{
    // Not IPv4, and IPv4 that is not a fragment: returned as they are.
    sk_buff* arp = to_skb(frame("two.whole"));
    arp->protocol = cpu_to_be16(0x0806);
    local_bh_disable();
    EXPECT_EQ(ip_check_defrag(&init_net, arp, IP_DEFRAG_AF_PACKET), arp);
    sk_buff* whole = to_skb(frame("two.whole"));
    EXPECT_EQ(ip_check_defrag(&init_net, whole, IP_DEFRAG_AF_PACKET), whole);
    // A truncated IPv4 packet too.
    bytes cut = frame("two.0");
    // The header still gives the old length, so it promises more than the 600 bytes present.
    cut.resize(600);
    sk_buff* truncated = to_skb(cut);
    EXPECT_EQ(ip_check_defrag(&init_net, truncated, IP_DEFRAG_AF_PACKET), truncated);
    EXPECT_EQ(ip_check_defrag(&init_net, to_skb(frame("two.0")), IP_DEFRAG_AF_PACKET), nullptr);
    sk_buff* out = ip_check_defrag(&init_net, to_skb(frame("two.1")), IP_DEFRAG_AF_PACKET);
    local_bh_enable();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(skb_bytes(out), frame("two.whole"));
    // Whatever ip_check_defrag hands back belongs to the caller. These never pass through
    // defrag(), so TearDown doesn't free them.
    kfree_skb(arp);
    kfree_skb(whole);
    kfree_skb(truncated);
    kfree_skb(out);
}

// The model: per datagram the bytes held, the fragments held, the known
// length and whether the last fragment is in. An exact duplicate is
// dropped; a fragment touching held bytes otherwise kills the datagram (the
// generator makes no other overlap); a kill forgets everything held.
struct ModelQueue {
    std::vector<bool> held;
    std::vector<std::pair<unsigned, unsigned>> frags;
    unsigned len = 0;
    bool last_in = false;
    bool first_in = false;
    // Payload bytes held. Held fragments never overlap, so meat equal to len means there is no
    // gap.
    unsigned meat = 0;
};

TEST_F(Reasm, RandomFragmentsAgainstAModel)
{
    // 0 turns the reorder check off; the model has no such rule and could not foresee a restarted
    // queue.
    dir->max_distance = 0;
    std::mt19937 rng(20260101);
    for (int run = 0; run < 150; run++) {
        SCOPED_TRACE(run);
        struct Datagram {
            u16 id;
            bytes data;
        };
        std::vector<Datagram> dgs;
        struct Piece {
            int dg;
            unsigned off, end;
            bool mf;
        };
        std::vector<Piece> pieces;
        int n = 1 + int(rng() % 3);
        for (int d = 0; d < n; d++) {
            unsigned len = 1 + rng() % 3000;
            // At most three datagrams a run and a step of 4 keep the ids apart: 1 to 3 in run 0, 5
            // to 7 in run 1.
            dgs.push_back({u16(run * 4 + d + 1), pattern(len, unsigned(rng()))});
            std::vector<Piece> mine;
            for (unsigned off = 0; off < len;) {
                // 8 to 800 bytes in steps of 8, the unit offsets are counted in; only a datagram's
                // last fragment may be cut shorter.
                unsigned sz = 8 * (1 + rng() % 100);
                unsigned end = std::min(len, off + sz);
                mine.push_back({d, off, end, end < len});
                off = end;
            }
            if (rng() % 4 == 0 && mine.size() > 1)  // a gap: the datagram never completes
                mine.erase(mine.begin() + long(rng() % mine.size()));
            // The count is taken first, so copies appended in the loop aren't copied again.
            size_t base = mine.size();
            for (size_t i = 0; i < base; i++)
                if (rng() % 5 == 0)  // exact duplicates
                    mine.push_back(mine[i]);
            if (rng() % 6 == 0 && len > 16) {
                // A fragment across the datagram's end: the datagram dies.
                unsigned lo = (len - 1) & ~7u;
                mine.push_back({d, lo, lo + 16, true});
            }
            pieces.insert(pieces.end(), mine.begin(), mine.end());
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        std::vector<ModelQueue> model(dgs.size());
        std::vector<int> expected_deliveries(dgs.size(), 0);
        std::vector<int> got(dgs.size(), 0);
        for (const Piece& p : pieces) {
            Datagram& dg = dgs[size_t(p.dg)];
            bytes data(p.end - p.off);
            for (unsigned i = p.off; i < p.end; i++)
                data[i - p.off] = i < dg.data.size() ? dg.data[i] : u8(0xee);
            // The model's verdict.
            ModelQueue& m = model[size_t(p.dg)];
            bool kill = false, dup = false;
            // The last fragment may not end below bytes held, nor move an end already known. Once
            // the end is known no other may pass it: with 800-1000 in as the last, 992-1008 kills.
            if (!p.mf) {
                if (p.end < m.len || (m.last_in && p.end != m.len))
                    kill = true;
            } else if (p.end > m.len && m.last_in) {
                kill = true;
            }
            if (!kill) {
                // An exact duplicate has to be found before the overlap loop, which would take its
                // bytes for an overlap and kill.
                if (std::find(m.frags.begin(), m.frags.end(), std::make_pair(p.off, p.end)) != m.frags.end()) {
                    dup = true;
                } else {
                    if (m.held.size() < p.end)
                        m.held.resize(p.end, false);
                    for (unsigned i = p.off; i < p.end; i++)
                        kill = kill || m.held[i];
                }
            }
            int want;
            if (kill) {
                // The queue is gone, so a later fragment with this id opens a new one.
                m = ModelQueue{};
                want = -EINVAL;
            } else if (dup) {
                want = -EINVAL;
            } else {
                if (!p.mf) {
                    m.last_in = true;
                    m.len = p.end;
                } else if (p.end > m.len) {
                    m.len = p.end;
                }
                for (unsigned i = p.off; i < p.end; i++)
                    m.held[i] = true;
                m.frags.emplace_back(p.off, p.end);
                m.meat += p.end - p.off;
                m.first_in = m.first_in || p.off == 0;
                if (m.first_in && m.last_in && m.meat == m.len) {
                    want = 0;
                    expected_deliveries[size_t(p.dg)]++;
                    // Delivery ends the queue as well. Duplicates that come later start afresh,
                    // and if every fragment was doubled the datagram can be delivered twice; hence
                    // counts and not flags.
                    m = ModelQueue{};
                } else {
                    want = -EINPROGRESS;
                }
            }
            sk_buff* skb = nullptr;
            int r = defrag(make_frag(dg.id, p.off, data, p.mf), IP_DEFRAG_LOCAL_DELIVER, &skb);
            // After one wrong result model and queue would drift apart, so the test stops here.
            ASSERT_EQ(r, want) << "datagram " << p.dg << " piece " << p.off << "-" << p.end << (p.mf ? " MF" : "");
            if (r == 0) {
                got[size_t(p.dg)]++;
                bytes whole = skb_bytes(skb);
                ASSERT_EQ(whole.size(), dg.data.size() + 20);
                EXPECT_EQ(slice(whole, 20, whole.size()), dg.data);
            }
        }
        EXPECT_EQ(got, expected_deliveries);
        // Freed here and cleared, so the packets of 150 runs don't pile up and TearDown doesn't
        // free them again.
        for (sk_buff* s : delivered)
            kfree_skb(s);
        delivered.clear();
        drain();
        ASSERT_EQ(fqdir_frag_mem(dir), 0);
    }
}

}  // namespace
}  // namespace fragtest
