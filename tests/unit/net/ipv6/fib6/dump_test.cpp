// FIB6 dumps: the RTM_GETROUTE dump in one-message buffers while routes change (the per-route
// message is the test's own: one record per route, rt6_dump_route is wrapped), /proc/net/ipv6_route
// in reads of a few bytes, and the replay and notifications a FIB notifier listener sees.
#include <cstring>
#include <functional>
#include <string>

#include "fib6_fixture.h"
#include "proc/internal.h"
#include "kernel/bpf/iter_support.h"

#include <orvek/bpf.h>
#include <orvek/cred.h>
#include <orvek/fs.h>
#include <orvek/ip_fib.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace fib6test {
namespace {

// The messages the current dump buffer still takes; the routes written (by their first message)
// and every message written; the messages past the first that a route has (its exceptions, say).
int buffer_room = 0;
std::vector<fib6_info*> dumped;
std::vector<std::pair<fib6_info*, unsigned>> messages;
std::map<fib6_info*, unsigned> extra_messages;

}  // namespace
}  // namespace fib6test

// A route's messages from number skip on: the null route is passed over; a full buffer stops it
// and the number written in this call is returned, -1 once all are written.
extern "C" int __wrap__ZN5orvek14rt6_dump_routeEPNS_9fib6_infoEPvj(orvek::fib6_info* rt, void* p_arg, unsigned skip)
{
    using namespace fib6test;
    auto* arg = static_cast<orvek::rt6_rtnl_dump_arg*>(p_arg);
    if (rt == arg->net->ipv6.fib6_null_entry)
        return -1;
    unsigned total = 1 + (extra_messages.count(rt) ? extra_messages[rt] : 0);
    for (unsigned i = skip; i < total; i++) {
        if (!buffer_room)
            return int(i - skip);
        buffer_room--;
        if (i == 0)
            dumped.push_back(rt);
        messages.push_back({rt, i});
        orvek::skb_put(arg->skb, 4);
    }
    return -1;
}

namespace fib6test {
namespace {

std::string hex_addr(const in6_addr& a)
{
    char s[33];
    for (int i = 0; i < 16; i++)
        snprintf(s + 2 * i, 3, "%02x", a.s6_addr[i]);
    return s;
}

class Fib6DumpTest : public Fib6Test {
protected:
    struct sock* sk = nullptr;
    alignas(8) unsigned char req[NLMSG_HDRLEN + sizeof(rtmsg)] = {};

    void SetUp() override
    {
        Fib6Test::SetUp();
        sk = static_cast<struct sock*>(kzalloc(sizeof(struct sock), GFP_KERNEL));
        sk->sk_net = net;
    }
    void TearDown() override
    {
        kfree(sk);
        Fib6Test::TearDown();
    }

    nlmsghdr* request(u8 family, u32 table = 0)
    {
        auto* nlh = reinterpret_cast<nlmsghdr*>(req);
        nlh->nlmsg_len = sizeof(req);
        nlh->nlmsg_type = RTM_GETROUTE;
        auto* rtm = reinterpret_cast<rtmsg*>(req + NLMSG_HDRLEN);
        rtm->rtm_family = family;
        rtm->rtm_table = u8(table);
        return nlh;
    }

    // A whole dump in buffers of room messages; between two calls, between() runs.
    int dump(int room, std::function<void()> between = {}, bool strict = false, u8 family = AF_INET6, u32 table = 0,
             const char** msg = nullptr)
    {
        netlink_callback cb{};
        netlink_ext_ack ext{};
        cb.nlh = request(family, table);
        cb.extack = &ext;
        cb.strict_check = strict;
        dumped.clear();
        messages.clear();
        int res;
        for (int calls = 0;; calls++) {
            sk_buff* skb = alloc_skb(4096, GFP_KERNEL);
            skb->sk = sk;
            cb.skb = skb;
            buffer_room = room;
            if (strict)
                rtnl_lock();
            res = inet6_dump_fib(skb, &cb);
            if (strict)
                rtnl_unlock();
            skb->sk = nullptr;
            kfree_skb(skb);
            if (res <= 0)
                break;
            if (between)
                between();
            if (calls > 100000)
                return -1;
        }
        EXPECT_EQ(cb.args[2], 0) << "walker left behind";
        EXPECT_EQ(cb.done, nullptr);
        if (msg)
            *msg = ext._msg;
        return res;
    }

    std::map<fib6_info*, int> times_dumped()
    {
        std::map<fib6_info*, int> t;
        for (fib6_info* rt : dumped)
            t[rt]++;
        return t;
    }

    route_desc random_route(std::mt19937& rng)
    {
        route_desc s;
        s.dst = addr("2001:db8::");
        for (int b = 4; b < 8; b++)
            s.dst.s6_addr[b] = u8(rng() % 4);
        s.dlen = 32 + int(rng() % 33);
        s.metric = 1 + rng() % 3;
        s.gw = rng() % 3 ? 0 : 1 + int(rng() % 2);
        s.dev = 0;  // the listing prints device names
        return s;
    }
};

TEST_F(Fib6DumpTest, EveryRouteOnceInOneMessageBuffers)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 80; i++)
        add(random_route(rng));
    // Other tables' routes are dumped too; this table's routes exactly once each (a multipath
    // group as one message, through its first member).
    for (int room : {1, 3, 1000}) {
        ASSERT_EQ(dump(room), 0);
        auto t = times_dumped();
        for (fib6_info* rt : live) {
            bool later_sibling = false;
            if (rt->sibling_count) {
                fib6_info* first = rt;
                for (fib6_info* x = rt->node->leaf; x; x = x->next)
                    if (x->metric == rt->metric && qualifies_ecmp(x)) {
                        first = x;
                        break;
                    }
                later_sibling = first != rt;
            }
            EXPECT_EQ(t[rt], later_sibling ? 0 : 1) << "room " << room;
        }
    }
}

// A route of the same metric without gateway can stand between two members of a multipath ring:
// the group is one message and that route still gets its own.
TEST_F(Fib6DumpTest, RouteBetweenSiblingsIsDumped)
{
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .gw = 1, .dev = 0});
    fib6_info* a = live.back();
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .gw = 0, .dev = 0});
    fib6_info* n = live.back();
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .gw = 2, .dev = 0});
    ASSERT_EQ(a->next, n);
    ASSERT_EQ(a->sibling_count, 1u);
    for (int room : {1, 100}) {
        ASSERT_EQ(dump(room), 0);
        auto t = times_dumped();
        EXPECT_EQ(t[a], 1);
        EXPECT_EQ(t[n], 1);
        EXPECT_EQ(t[live.back()], 0);
    }
}

TEST_F(Fib6DumpTest, ChangesBetweenCalls)
{
    std::mt19937 rng(4);
    for (int i = 0; i < 60; i++)
        add(random_route(rng));
    // Multipath routes are dumped through their first member: they are kept out of the counts.
    std::set<fib6_info*> untouched;
    for (fib6_info* rt : live)
        if (!rt->sibling_count)
            untouched.insert(rt);
    // Deletions only: the walker is moved, nothing untouched is missed or repeated.
    ASSERT_EQ(dump(1,
                   [&] {
                       if (rng() % 3 == 0 && !live.empty()) {
                           fib6_info* v = live[rng() % live.size()];
                           untouched.erase(v);
                           ASSERT_EQ(del(v), 0);
                       }
                   }),
              0);
    auto t = times_dumped();
    for (fib6_info* rt : untouched)
        EXPECT_EQ(t[rt], 1) << hex_addr(rt->dst.addr) << "/" << rt->dst.plen << " m" << rt->metric;
    // Additions only: the table restarts past the completed nodes; nothing untouched is missed.
    untouched.clear();
    for (fib6_info* rt : live)
        if (!rt->sibling_count)
            untouched.insert(rt);
    ASSERT_EQ(dump(1,
                   [&] {
                       if (rng() % 3 == 0)
                           add(random_route(rng));
                   }),
              0);
    t = times_dumped();
    for (fib6_info* rt : untouched)
        if (rt->node && !rt->sibling_count) {
            EXPECT_GE(t[rt], 1);
        }
}

TEST_F(Fib6DumpTest, FilteredDumpOfAMissingTable)
{
    const char* msg = nullptr;
    EXPECT_EQ(dump(10, {}, true, AF_INET6, 77, &msg), -ENOENT);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, "ipv6: FIB table does not exist");
    EXPECT_EQ(dump(10, {}, true, AF_UNSPEC, 77, &msg), 0);
    EXPECT_TRUE(dumped.empty());
    // A filtered dump of a table that exists gives only its routes.
    fib6_table* t78 = fib6_new_table(net, 78);
    ASSERT_NE(t78, nullptr);
    fib6_table* mine = tb;
    tb = t78;
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32});
    fib6_info* in78 = live.back();
    EXPECT_EQ(dump(1, {}, true, AF_INET6, 78), 0);
    EXPECT_EQ(dumped, std::vector<fib6_info*>{in78});
    ASSERT_EQ(del(in78), 0);
    tb = mine;
}

// /proc/net/ipv6_route read chunk bytes at a time; between two reads, between() runs.
std::string read_routes(struct net* net, size_t chunk, std::function<void()> between = {})
{
    inode ino{};
    file f{};
    f.f_mode = FMODE_READ;
    f.f_inode = &ino;
    f.f_cred = current_cred();
    seq_file sf{};
    mutex_init(&sf.lock);
    sf.op = &ipv6_route_seq_ops;
    sf.file = &f;
    alignas(8) unsigned char state[128] = {};
    EXPECT_LE(ipv6_route_iter_size, sizeof(state));
    std::memcpy(state, &net, sizeof(net));
    sf.private_ = state;
    f.private_data = &sf;
    std::string text, buf(chunk, '\0');
    loff_t pos = 0;
    for (;;) {
        kvec v = {buf.data(), chunk};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &v, 1, chunk);
        kiocb io;
        init_sync_kiocb(&io, &f);
        io.ki_pos = pos;
        ssize_t n = seq_read_iter(&io, &iter);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        pos = io.ki_pos;
        text.append(buf.data(), size_t(n));
        if (between)
            between();
    }
    kvfree(sf.buf);
    return text;
}

TEST_F(Fib6DumpTest, ProcLines)
{
    auto* eth0 = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    std::memcpy(eth0->name, "eth0", 5);
    fib6_info* plain = make_route(tb, route_desc{.dst = addr("2001:db8:77::"), .dlen = 48, .metric = 0x400});
    plain->fib6_nh[0].nh_common.nhc_dev = eth0;
    ASSERT_EQ(add(plain), 0);
    fib6_info* via = make_route(tb, route_desc{.dst = addr("2001:db8:78::"),
                                         .dlen = 64,
                                         .src = addr("2001:db8:5000::"),
                                         .slen = 48,
                                         .metric = 5,
                                         .gw = 0x12});
    via->fib6_nh[0].nh_common.nhc_dev = eth0;
    ASSERT_EQ(add(via), 0);
    std::string text = read_routes(net, 4096);
    // The reference counts: the test's, the tree's, and one per node keyed on the route.
    char refs[2][9];
    snprintf(refs[0], 9, "%08x", unsigned(refcount_read(&plain->refcnt)));
    snprintf(refs[1], 9, "%08x", unsigned(refcount_read(&via->refcnt)));
    std::string l1 = std::string(
                         "20010db8007700000000000000000000 30 00000000000000000000000000000000 00 "
                         "00000000000000000000000000000000 00000400 ") +
                     refs[0] + " 00000000 00000001     eth0\n";
    std::string l2 = std::string(
                         "20010db8007800000000000000000000 40 20010db8500000000000000000000000 30 "
                         "fe800000000000000000000000000012 00000005 ") +
                     refs[1] + " 00000000 00000003     eth0\n";
    EXPECT_NE(text.find(l1), std::string::npos) << text;
    EXPECT_NE(text.find(l2), std::string::npos) << text;
    // Every table's routes once, however small the reads.
    for (size_t chunk : {1, 7, 100})
        EXPECT_EQ(read_routes(net, chunk), text) << chunk;
    for (fib6_info* rt : {plain, via})
        rt->fib6_nh[0].nh_common.nhc_dev = fake_dev(1);
    kfree(eth0);
}

// The routes an iterator program was run with (none: the end of the walk).
std::vector<fib6_info*> prog_saw;
unsigned iter_prog(const void* ctx, const bpf_insn*)
{
    struct iter_ctx {
        orvek::bpf_ctx_slot<bpf_iter_meta*> meta;
        orvek::bpf_ctx_slot<fib6_info*> rt;
    };
    prog_saw.push_back(static_cast<const iter_ctx*>(ctx)->rt.get());
    return 0;
}

TEST_F(Fib6DumpTest, AnIteratorLinkRunsItsProgramOverTheRoutes)
{
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .dev = 0});
    add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48, .dev = 0});
    bpf_prog* prog = iter_test::iter_prog("bpf_iter_ipv6_route", iter_prog);
    ASSERT_NE(prog, nullptr);
    int link_fd = iter_test::iter_link(prog);
    ASSERT_GE(link_fd, 0);
    int fd = iter_test::iter_fd(link_fd);
    ASSERT_GE(fd, 0);
    prog_saw.clear();
    // The program prints nothing itself: the file stays empty.
    EXPECT_EQ(iter_test::iter_read(fd, 0x10000000, 4096), 0);
    iter_test::close_fd(fd);
    iter_test::close_fd(link_fd);
    std::multiset<fib6_info*> saw(prog_saw.begin(), prog_saw.end());
    for (fib6_info* rt : live)
        EXPECT_EQ(saw.count(rt), 1u);
    // Once at the end, with no route.
    ASSERT_FALSE(prog_saw.empty());
    EXPECT_EQ(prog_saw.back(), nullptr);
    EXPECT_EQ(saw.count(nullptr), 1u);
}

TEST_F(Fib6DumpTest, ProcReadWhileRoutesAreAdded)
{
    std::mt19937 rng(8);
    for (int i = 0; i < 40; i++)
        add(random_route(rng));
    std::vector<std::string> want;
    for (fib6_info* rt : live)
        want.push_back(hex_addr(rt->dst.addr) + " " + (char)"0123456789abcdef"[rt->dst.plen >> 4] +
                       (char)"0123456789abcdef"[rt->dst.plen & 15] + " ");
    std::string text = read_routes(net, 9, [&] {
        if (rng() % 20 == 0)
            add(random_route(rng));
    });
    for (const std::string& w : want)
        EXPECT_NE(text.find(w), std::string::npos) << w;
}

// The FIB notifier events of the IPv6 family a listener sees.
struct listener {
    notifier_block nb{};
    struct event {
        unsigned long type;
        fib6_info* rt;
        unsigned nsiblings;
    };
    std::vector<event> events;
    bool refuse_rules = false;
    static int call(notifier_block* nb, unsigned long type, void* data)
    {
        auto* l = container_of(nb, listener, nb);
        auto* info = static_cast<fib_notifier_info*>(data);
        if (l->refuse_rules && info->family == AF_INET6 && type == FIB_EVENT_RULE_ADD)
            return notifier_from_errno(-ENOMEM);
        // Route entries only (rule events carry another record).
        if (info->family == AF_INET6 && type <= FIB_EVENT_ENTRY_DEL) {
            auto* e = reinterpret_cast<fib6_entry_notifier_info*>(info);
            l->events.push_back({type, e->rt, e->nsiblings});
        }
        return 0;
    }
};

TEST_F(Fib6DumpTest, NotifierReplayAndEvents)
{
    fib6_info* a = (add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .metric = 1}), live.back());
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .metric = 2});
    fib6_info* g1 = (add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48, .gw = 1}), live.back());
    add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48, .gw = 2});
    start_rules_once();
    listener l;
    l.nb.notifier_call = listener::call;
    ASSERT_EQ(register_fib_notifier(net, &l.nb, nullptr, nullptr), 0);
    // The replay: each node's first route, as replace, with its sibling count.
    std::map<fib6_info*, unsigned> replayed;
    for (auto& e : l.events) {
        EXPECT_EQ(e.type, FIB_EVENT_ENTRY_REPLACE);
        EXPECT_NE(e.rt, null_entry());
        replayed[e.rt] = e.nsiblings;
    }
    EXPECT_EQ(replayed.count(a), 1u);
    EXPECT_EQ(replayed.count(g1), 1u);
    EXPECT_EQ(replayed[g1], 1u);
    EXPECT_EQ(replayed.size() >= 2, true);
    for (fib6_info* rt : live)
        if (rt != a && rt != g1) {
            EXPECT_EQ(replayed.count(rt), 0u);
        }

    // A third sibling of the node's first route is an append; a route behind a lower metric is
    // not announced; deleting the node's only route is a delete.
    l.events.clear();
    add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48, .gw = 3});
    ASSERT_EQ(l.events.size(), 1u);
    EXPECT_EQ(l.events[0].type, FIB_EVENT_ENTRY_APPEND);
    l.events.clear();
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32, .metric = 3});
    EXPECT_TRUE(l.events.empty());
    add(route_desc{.dst = addr("2001:db8:2::"), .dlen = 48});
    fib6_info* lone = live.back();
    ASSERT_EQ(l.events.size(), 1u);
    EXPECT_EQ(l.events[0].type, FIB_EVENT_ENTRY_REPLACE);
    l.events.clear();
    ASSERT_EQ(del(lone), 0);
    ASSERT_EQ(l.events.size(), 1u);
    EXPECT_EQ(l.events[0].type, FIB_EVENT_ENTRY_DEL);
    // Deleting the first of several routes announces the next one as replace.
    l.events.clear();
    fib6_info* second = a->next;
    ASSERT_EQ(del(a), 0);
    ASSERT_EQ(l.events.size(), 1u);
    EXPECT_EQ(l.events[0].type, FIB_EVENT_ENTRY_REPLACE);
    EXPECT_EQ(l.events[0].rt, second);
    unregister_fib_notifier(net, &l.nb);
}

// A listener that refuses the rules' replay is not registered, and no route is replayed to it.
TEST_F(Fib6DumpTest, RefusedRuleReplayStopsTheReplay)
{
    start_rules_once();
    add(route_desc{.dst = addr("2001:db8::"), .dlen = 32});
    listener l;
    l.nb.notifier_call = listener::call;
    l.refuse_rules = true;
    EXPECT_EQ(register_fib_notifier(net, &l.nb, nullptr, nullptr), -ENOMEM);
    EXPECT_TRUE(l.events.empty());
    add(route_desc{.dst = addr("2001:db8:1::"), .dlen = 48});
    EXPECT_TRUE(l.events.empty());
}

// A change that lands while a new listener's replay runs makes the replay run again, so the
// listener ends with the table as it is; the sequence read is the tables' and the rules' sum.
TEST_F(Fib6DumpTest, AReplayRacingAChangeIsRepeated)
{
    start_rules_once();
    fib6_info* a = (add(route_desc{.dst = addr("2001:db8::"), .dlen = 32}), live.back());
    fib_notifier_ops* ops = net->ipv6.notifier_ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->family, AF_INET6);
    EXPECT_EQ(ops->fib_seq_read(net), fib6_tables_seq_read(net) + fib6_rules_seq_read(net));

    struct racing : listener {
        fib6_table* tb = nullptr;
        int changes = 1;
        static int call(notifier_block* nb, unsigned long type, void* data)
        {
            auto* r = static_cast<racing*>(container_of(nb, listener, nb));
            int ret = listener::call(nb, type, data);
            // A change to the table: its notifier sequence moves on.
            if (r->changes > 0 && static_cast<fib_notifier_info*>(data)->family == AF_INET6 &&
                type == FIB_EVENT_ENTRY_REPLACE) {
                r->changes--;
                WRITE_ONCE(r->tb->fib_seq, r->tb->fib_seq + 1);
            }
            return ret;
        }
    } l;
    l.tb = a->table;
    l.nb.notifier_call = racing::call;
    ASSERT_EQ(register_fib_notifier(net, &l.nb, nullptr, nullptr), 0);
    unsigned replays = 0;
    for (auto& e : l.events)
        if (e.rt == a)
            replays++;
    EXPECT_EQ(replays, 2u) << "the first replay raced a change";
    unregister_fib_notifier(net, &l.nb);

    // A namespace registers the family once.
    EXPECT_EQ(fib6_notifier_init(net), -EEXIST);
    EXPECT_EQ(net->ipv6.notifier_ops, ops) << "the refused registration stores nothing";
}

// A buffer that fills inside one route's messages: the next call goes on with that route past the
// messages already written.
TEST_F(Fib6DumpTest, ResumesInsideARoutesMessages)
{
    std::mt19937 rng(6);
    for (int i = 0; i < 30; i++)
        add(random_route(rng));
    extra_messages.clear();
    for (fib6_info* rt : live)
        extra_messages[rt] = unsigned(rng() % 4);
    for (int room : {1, 2, 3}) {
        ASSERT_EQ(dump(room), 0);
        std::map<std::pair<fib6_info*, unsigned>, int> times;
        for (auto& m : messages)
            times[m]++;
        for (fib6_info* rt : live) {
            if (rt->sibling_count)
                continue;
            for (unsigned i = 0; i <= extra_messages[rt]; i++)
                EXPECT_EQ((times[{rt, i}]), 1) << "room " << room << " message " << i;
        }
    }
    extra_messages.clear();
}

}  // namespace
}  // namespace fib6test
